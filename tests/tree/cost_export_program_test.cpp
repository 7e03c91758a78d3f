// Cost snapshots, per-step diagnostics and chat export through the `morvane --headless` program: the command rows,
// the built-in catalog's prices and the process's own connection pool, with the database file checked by the sqlite3
// shell.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/temp_folder.hpp"

namespace {

using json = nlohmann::json;
using morvane::test_support::HeadlessProgram;
using morvane::test_support::sqlite3_query;
using morvane::test_support::TempFolder;

// The text of the answer line to call `id`, as the program wrote it.
std::string answer_text(const HeadlessProgram& program, int id) {
  auto lines = program.lines();
  auto texts = program.texts();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].value("id", json()) == json(id))
      return texts[i];
  }
  return "";
}

// u1 > a1 > u2 > a2. a1: a catalog model at list price 1.50 $ per million input tokens, one million of them, in the
// "PRIORITY" tier (1.8): 2.70 $. a2: a "gemma" model, free.
const json kChat = json::parse(R"({"id":"trip","title":"Trip","updatedAt":5,"currentLeafId":"a2","messages":[
    {"id":"u1","role":"user","timestamp":1,"text":"Plan a trip."},
    {"id":"a1","role":"model","parentId":"u1","timestamp":2,"status":"complete","model":"gemini-3.6-flash",
     "serviceTier":"PRIORITY","text":"Go north.","usage":{"promptTokenCount":1000000}},
    {"id":"u2","role":"user","parentId":"a1","timestamp":3,"text":"And then?"},
    {"id":"a2","role":"model","parentId":"u2","timestamp":4,"status":"complete","model":"gemma-3",
     "text":"Rest.","usage":{"promptTokenCount":1000000}}]})");

TEST(CostAndExportProgram, SnapshotsAndDocumentsThroughTheCommandTable) {
  TempFolder root("morvane-tree-program");
  std::filesystem::path database;
  {
    HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
    database = program.database();
    ASSERT_EQ(program.call("put_chat", {{"chat", kChat}}), (json{{"id", 1}, {"ok", nullptr}}));

    int backfill = program.send("backfill_cost_snapshots", {{"currency", "EUR"}, {"rate", 2}});
    auto answered = program.wait_for([&](const json& line) { return line.value("id", json()) == json(backfill); },
                                     std::chrono::seconds(30));
    ASSERT_TRUE(answered) << program.errors();
    EXPECT_EQ(answer_text(program, backfill),
              R"({"id":2,"ok":{"totalChats":1,"totalMessages":2,"updated":1,"skipped":1}})");
    EXPECT_EQ(program.events("backfill_progress"),
              (std::vector<json>{
                  {{"chatIndex", 1}, {"chatName", "Trip"}, {"skipped", 0}, {"totalChats", 1}, {"updated", 0}}}));

    json snapshot = program.ok("recalculate_cost_snapshot",
                               {{"chatId", "trip"}, {"messageId", "a1"}, {"currency", "EUR"}, {"rate", 3}});
    EXPECT_NEAR(snapshot.value("total", 0.0), 8.1, 1e-9) << snapshot.dump();
    EXPECT_EQ(program
                  .call("recalculate_cost_snapshot",
                        {{"chatId", "trip"}, {"messageId", "a2"}, {"currency", "EUR"}, {"rate", 3}})
                  .value("err", ""),
              "No cost data found for this message");

    json exported = json::parse(program.ok("export_chat_as_json", {{"chatId", "trip"}}).get<std::string>());
    EXPECT_EQ(exported["messageCount"], 4);
    EXPECT_EQ(exported["messages"][1]["model"], "gemini-3.6-flash");
    std::string markdown = program.ok("export_chat_as_markdown", {{"chatId", "trip"}}).get<std::string>();
    EXPECT_EQ(markdown.rfind("# Trip\n\n*Exported: ", 0), 0u) << markdown;
    EXPECT_NE(markdown.find("## 🤖 Assistant\n\nGo north.\n\n---\n\n"), std::string::npos) << markdown;
    EXPECT_EQ(program.finish(), 0) << program.errors();
  }
  // The snapshot went into the stored JSON of the row, beside what was there.
  std::string stored =
      sqlite3_query(database, "SELECT json_extract(data, '$.cost_snapshots.EUR.rate'), "
                              "json_extract(data, '$.usage.promptTokenCount') FROM messages WHERE id = 'a1'");
  EXPECT_EQ(stored, "3.0|1000000");
}

// A provider answers a request for "kimi-k2.7-code" (0.95 $ input, 4.00 $ output per million tokens) under the id
// it gives that model that day. Each answer is one step of a million tokens in and out at the standard tier.
TEST(CostAndExportProgram, AStepIsPricedByTheModelTheRequestNamedWhenTheReportedIdIsNotInTheCatalog) {
  struct Case {
    std::string name;
    json request; // the step's request payload, null when the message was stored without one
    std::string reported;
    double total;
  };
  const Case cases[] = {
      {"dated", {{"model", "kimi-k2.7-code"}}, "kimi-k2.7-code-20261201", 4.95},
      {"dated with dashes", {{"model", "kimi-k2.7-code"}}, "kimi-k2.7-code-2026-12-01", 4.95},
      {"unknown to the catalog", {{"model", "kimi-k2.7-code"}}, "kimi-preview-0917", 4.95},
      // Without the request, the message's own model is the one named.
      {"no request stored", nullptr, "kimi-k2.7-code-20261201", 4.95},
      // Another model of the catalog answered: its own prices.
      {"another catalog model", {{"model", "kimi-k2.7-code"}}, "kimi-k2.7-code-highspeed", 9.9},
  };
  TempFolder root("morvane-dated-model");
  HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  json messages = json::array({{{"id", "u1"}, {"role", "user"}, {"timestamp", 1}, {"text", "Refactor it."}}});
  int n = 0;
  for (const auto& c : cases) {
    json step = {{"step", 0},
                 {"timing",
                  {{"model", c.reported},
                   {"service_tier", "default"},
                   {"usage", {{"prompt_tokens", 1000000}, {"completion_tokens", 1000000}}}}}};
    if (!c.request.is_null())
      step["requestPayload"] = c.request;
    messages.push_back({{"id", "a" + std::to_string(++n)},
                        {"role", "model"},
                        {"parentId", "u1"},
                        {"timestamp", 1 + n},
                        {"status", "complete"},
                        {"model", "moonshot/kimi-k2.7-code"},
                        {"diagnostics", json::array({step})}});
  }
  const json chat = {
      {"id", "code"}, {"title", "Code"}, {"updatedAt", 9}, {"currentLeafId", "a1"}, {"messages", messages}};
  ASSERT_EQ(program.call("put_chat", {{"chat", chat}}).value("ok", json("failed")), json(nullptr)) << program.errors();
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json snapshot =
        program.ok("recalculate_cost_snapshot",
                   {{"chatId", "code"}, {"messageId", "a" + std::to_string(++n)}, {"currency", "EUR"}, {"rate", 1}});
    EXPECT_NEAR(snapshot.value("total", 0.0), c.total, 1e-9) << snapshot.dump();
  }
  EXPECT_EQ(program.finish(), 0) << program.errors();
}

// Two requests of one answer under one step number (a rate-limited attempt and the one that answered): each entry
// comes back with its own timing, and each one's request and headers can still be read.
TEST(CostAndExportProgram, DiagnosticsEntriesSharingAStepNumberKeepTheirOwnParts) {
  TempFolder root("morvane-step-entries");
  HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  const json entries = json::parse(R"([
      {"step":0,"requestPayload":{"model":"m","attempt":1},"responseHeaders":{"retry-after":"2"},
       "rawChunks":[],"timing":{"totalMs":40,"error":"rate limited"}},
      {"step":0,"requestPayload":{"model":"m","attempt":2},"responseHeaders":{"x-request-id":"r2"},
       "rawChunks":[{"text":"Hi"}],"timing":{"totalMs":900}},
      {"step":1,"requestPayload":{"model":"m","attempt":3},"timing":{"totalMs":700}}])");
  const json chat = {{"id", "talk"},
                     {"title", "Talk"},
                     {"updatedAt", 3},
                     {"currentLeafId", "a1"},
                     {"messages",
                      {{{"id", "u1"}, {"role", "user"}, {"timestamp", 1}, {"text", "Hello"}},
                       {{"id", "a1"},
                        {"role", "model"},
                        {"parentId", "u1"},
                        {"timestamp", 2},
                        {"status", "complete"},
                        {"diagnostics", entries}}}}};
  ASSERT_EQ(program.call("put_chat", {{"chat", chat}}).value("ok", json("failed")), json(nullptr)) << program.errors();
  // Saved again as the interface does after a load: the entries it got back reach the same rows.
  json message = chat["messages"][1];
  message["diagnostics"] = program.ok("get_message_data", {{"chatId", "talk"}, {"messageId", "a1"}})["diagnostics"];
  ASSERT_EQ(program.call("put_message", {{"chat", chat}, {"message", message}}).value("ok", json("failed")),
            json(nullptr));
  const json loaded = program.ok("get_message_data", {{"chatId", "talk"}, {"messageId", "a1"}});
  const json& steps = loaded["diagnostics"];
  ASSERT_EQ(steps.size(), 3u) << loaded.dump();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i]["timing"].value("totalMs", 0), entries[i]["timing"]["totalMs"]) << steps.dump();
    const json payload =
        program.ok("get_diagnostic_payload", {{"chatId", "talk"}, {"messageId", "a1"}, {"step", steps[i]["step"]}});
    EXPECT_EQ(payload["requestPayload"], entries[i]["requestPayload"]) << payload.dump();
    EXPECT_EQ(payload["responseHeaders"], entries[i].value("responseHeaders", json())) << payload.dump();
  }
  EXPECT_EQ(program.ok("get_diagnostic_chunks", {{"chatId", "talk"}, {"messageId", "a1"}, {"step", steps[1]["step"]}}),
            json::parse(R"([{"text":"Hi"}])"));
  // The first keeps its number; the number given to the second stays when the message is saved again.
  EXPECT_EQ(steps[0]["step"], 0);
  EXPECT_NE(steps[1]["step"], steps[0]["step"]);
  EXPECT_EQ(steps[2]["step"], 1);
  EXPECT_EQ(program.finish(), 0) << program.errors();
}

} // namespace
