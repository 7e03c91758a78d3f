// A chat's context-window state: the round trip through its table, and the recomputation from the stored
// conversation (checkpoint choice, what is counted, stored ratio and model, thresholds, long chains).

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/context_window_state.hpp"
#include "tree/tree_test_support.hpp"

namespace {

using namespace morvane::commands::agent::context_window;
namespace direct = morvane::commands::agent::context_window::direct;
using morvane::tree_test::TempDatabase;
using nlohmann::json;

// Exercises a chat's context-window figures in three steps: saving and reading the row, computing
// the figures from stored messages, and recalculating, which computes and then saves. Tests fill a
// temporary database through insert_message, call the direct functions and compare whole JSON
// objects. sample_stats() is the input of the round trip and kSampleState below is the same data
// as it is read back, so the two have to change together. Failure is provoked by renaming a column
// that the path query needs.
WindowStats sample_stats() {
  WindowStats stats;
  stats.summary_preview = "so far";
  stats.active_turn_count = 7;
  stats.total_uncached_tokens = 1200;
  stats.total_tokens = 1500;
  stats.calibrated_total_tokens = 1900;
  stats.calibration_ratio = 1.25;
  stats.trigger_reason = "safety_net";
  stats.evicted_turn_count = 3;
  stats.model_name = "gpt-5";
  stats.safety_net_threshold = 117760;
  stats.hard_limit_threshold = 120320;
  stats.payload_cap = 121600;
  stats.system_prompt_token_count = 250;
  stats.tools_schema_token_count = 150;
  return stats;
}

// The keys are camelCase and do not follow from the field names by rule: total_uncached_tokens
// becomes totalUnCachedTokens, with a capital C.
const json kSampleState = {
    {"summaryPreview", "so far"},    {"activeTurnCount", 7},          {"totalUnCachedTokens", 1200},
    {"totalTokens", 1500},           {"calibratedTotalTokens", 1900}, {"calibrationRatio", 1.25},
    {"triggerReason", "safety_net"}, {"evictedTurnCount", 3},         {"modelName", "gpt-5"},
    {"safetyNetThreshold", 117760},  {"hardLimitThreshold", 120320},  {"payloadCap", 121600},
    {"systemPromptTokenCount", 250}, {"toolsSchemaTokenCount", 150},
};

TEST(ContextWindowState, RoundTripThroughTheTable) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture. Each one edits a fresh
    // copy of the sample.
    void (*change)(WindowStats&);
    bool zero_live_counts;
    json expected_changes; // keys to set; null removes the key
  };
  // The zero_live_counts flag clears the four live counts and nothing else: the thresholds and the
  // 3 evicted turns stay. NaN and infinity end up as NULL, which reads back as a missing key. The
  // last case uses 2^64 - 1, which does not fit a signed 64-bit column, and 0 is stored in its
  // place.
  const std::vector<Case> cases = {
      {"as the window had it", [](WindowStats&) {}, false, json::object()},
      {"run completed: live counts zero",
       [](WindowStats&) {},
       true,
       {{"activeTurnCount", 0}, {"totalUnCachedTokens", 0}, {"totalTokens", 0}, {"calibratedTotalTokens", 0}}},
      {"NaN ratio stored as NULL",
       [](WindowStats& s) { s.calibration_ratio = std::nan(""); },
       false,
       {{"calibrationRatio", nullptr}}},
      {"infinite ratio stored as NULL",
       [](WindowStats& s) { s.calibration_ratio = std::numeric_limits<double>::infinity(); },
       false,
       {{"calibrationRatio", nullptr}}},
      {"no ratio, no trigger",
       [](WindowStats& s) {
         s.calibration_ratio.reset();
         s.trigger_reason.reset();
       },
       false,
       {{"calibrationRatio", nullptr}, {"triggerReason", nullptr}}},
      {"a count beyond the signed range is stored as 0",
       [](WindowStats& s) { s.payload_cap = std::numeric_limits<std::uint64_t>::max(); },
       false,
       {{"payloadCap", 0}}},
  };
  TempDatabase db;
  // The chat row has to exist first, because the state row refers to it; the write for
  // no-such-chat below fails for lack of one.
  db.insert_chat("chat");
  for (const auto& test : cases) {
    WindowStats stats = sample_stats();
    test.change(stats);
    // The cases write to the same chat in turn, so each write also has to clear what the one
    // before left. The ratio 1.25 from the first case, for example, must be gone once NaN is
    // stored.
    EXPECT_TRUE(direct::persist_cw_state(db.connection(), "chat", stats, test.zero_live_counts)) << test.name;
    json expected = kSampleState;
    for (const auto& [key, value] : test.expected_changes.items()) {
      // A missing key and a null value are different results here, so null in the table removes
      // the key from the expectation instead of setting it.
      if (value.is_null())
        expected.erase(key);
      else
        expected[key] = value;
    }
    EXPECT_EQ(direct::get_cw_state_from_db(db.connection(), "chat"), expected) << test.name;
  }
  // Rows are replaced whole, one per chat.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM context_window_state WHERE chat_id = ?", "chat"), 1);
  // A chat without a row gives no value at all, not an object of zeros.
  EXPECT_EQ(direct::get_cw_state_from_db(db.connection(), "other"), std::nullopt);

  // A write that fails (no chat row to reference) leaves nothing and is no error, but says it wrote nothing.
  EXPECT_FALSE(direct::persist_cw_state(db.connection(), "no-such-chat", sample_stats(), false));
  EXPECT_EQ(direct::get_cw_state_from_db(db.connection(), "no-such-chat"), std::nullopt);
  // The row goes with its chat.
  db.exec("DELETE FROM chats WHERE id = 'chat'");
  EXPECT_EQ(direct::get_cw_state_from_db(db.connection(), "chat"), std::nullopt);
}

// A message row with a data object; the text and thought text go to their promoted columns as the writer puts them.
void insert_message(TempDatabase& db, const std::string& chat, const std::string& id, const std::string& role,
                    std::optional<std::string> parent, std::int64_t timestamp, const json& data, int is_deleted = 0,
                    int is_summary = 0, std::optional<std::string> content = std::nullopt) {
  std::optional<std::string> text;
  std::optional<std::string> thought_text;
  // A copy, because the promoted keys are taken out of it below while the caller's object stays as
  // it was.
  json rest = data;
  // The value is read before the key is erased, and the comma keeps that order. The text is then
  // stored in its column alone, not a second time in data.
  if (rest.contains("text"))
    text = rest["text"].get<std::string>(), rest.erase("text");
  if (rest.contains("thoughtText"))
    thought_text = rest["thoughtText"].get<std::string>(), rest.erase("thoughtText");
  // The content is passed as its own argument for summary rows. A key of that name inside data is
  // dropped, so the column is the single source.
  if (content)
    rest.erase("content");
  auto done = db.connection().execute(
      "INSERT INTO messages (id, chat_id, role, parentId, timestamp, is_deleted, is_summary, data, text, "
      "thought_text, content) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, chat, role, parent, timestamp, is_deleted, is_summary, rest.dump(), text, thought_text, content);
  // A fatal assertion leaves just this helper, not the test that called it, so a failed insert is
  // reported and the caller goes on.
  ASSERT_TRUE(done) << done.error().message;
}

TEST(ContextWindowState, RecomputesFromTheStoredConversation) {
  TempDatabase db;
  // Names the newest message, a2. Following parent ids back from it gives v, u2, d, a1 and u1,
  // which is the path the figures come from.
  db.insert_chat("chat", "a2");
  // 60000 times six characters is 360000, a tool response long enough to be shortened before it is
  // counted.
  const std::string big_response = [] {
    std::string text;
    for (int i = 0; i < 60000; ++i)
      text += " hello";
    return text;
  }();
  // u1 - a1 - [deleted d] - u2 - [visible summary v] - a2, with a checkpoint under a1 and a newer one on another
  // branch.
  insert_message(db, "chat", "u1", "user", std::nullopt, 1, {{"text", "first question"}});
  insert_message(db, "chat", "a1", "model", "u1", 2, {{"text", "first answer"}});
  // Deleted, but still the link between a1 and u2. The path has to run through it while its words
  // stay out of the total.
  insert_message(db, "chat", "d", "user", "a1", 3, {{"text", "deleted words"}}, 1);
  // The thoughtText on this user message must not be counted: the expected total takes in "second
  // question" alone.
  insert_message(db, "chat", "u2", "user", "d", 4, {{"text", "second question"}, {"thoughtText", "not mine"}});
  // Marked as a summarization event, so it lies on the path but adds nothing to the total.
  insert_message(db, "chat", "v", "model", "u2", 5, {{"text", "visible summary"}, {"summarizationEvent", true}});
  // Mixes the accepted shapes: functionCall with args inside, function_call with arguments beside
  // it, and a response that is cut. The plain text part is there to be left out, since it does not
  // appear in the expected text of a2.
  const json parts = json::array({
      {{"id", "c1"}, {"functionCall", {{"name", "read_file"}, {"args", {{"path", "a.txt"}}}}}},
      {{"id", "c2"}, {"function_call", {{"name", "grep"}}}, {"arguments", "needle"}},
      {{"id", "c1"}, {"functionResponse", {{"id", "c1"}, {"response", big_response}}}},
      {{"text", "plain part"}},
  });
  insert_message(
      db, "chat", "a2", "model", "v", 6,
      {{"text", "second answer"}, {"thoughts", json::array({{{"text", "t1"}}, {{"text", "t2"}}})}, {"parts", parts}});
  // The checkpoint that has to be chosen. It hangs off a1, so u1 and a1 are covered by its summary
  // and are not counted. Its data supplies the trigger reason and the cumulative 9.
  insert_message(db, "chat", "s-old", "system", "a1", 10,
                 {{"cumulative_evicted_turn_count", 9}, {"trigger_reason", "milestone:GitCommit"}}, 0, 1,
                 "summary of the first exchange");
  // Newer than s-old, but its parent is not on the path, so being the latest is not enough to be
  // chosen.
  insert_message(db, "chat", "s-branch", "system", "elsewhere", 20, json::object(), 0, 1, "other branch");
  // The newest of the three and attached to the path at u2, yet passed over because it is deleted.
  insert_message(db, "chat", "s-gone", "system", "u2", 30, json::object(), 1, 1, "deleted checkpoint");

  // What the window would hold: the summary, u2 and a2 (its text, thoughts, calls and the cut response).
  const std::string a2_text = std::string("second answer") + "t1\nt2" + "read_file" + R"({"path":"a.txt"})" + "grep" +
                              "needle" + SlidingWindow::truncate_tool_output(big_response);
  // The three texts are counted one by one and then added. The pieces of a2 are joined first,
  // because a tokenizer can give a different sum when a text is counted in parts.
  const std::uint64_t total =
      count_tokens("summary of the first exchange") + count_tokens("second question") + count_tokens(a2_text);

  struct Case {
    const char* name;
    const char* model;
    std::optional<std::uint64_t> max_context;
    // Empty means no row is stored before the computation. A given object sets just the fields it
    // names, and the loop below leaves the others at their defaults.
    std::optional<json> stored; // the stored row's differences from none
    json expected_changes;
  };
  // The result for an unknown model with no length and no stored row. Without a ratio the
  // calibrated total equals the plain one, and calibrationRatio is present as null, whereas a row
  // read from the table leaves the key out.
  const json base = {
      {"summaryPreview", "summary of the first exchange"},
      {"activeTurnCount", 2 + 3},
      {"totalUnCachedTokens", total},
      {"totalTokens", total},
      {"calibratedTotalTokens", total},
      {"calibrationRatio", nullptr},
      {"triggerReason", "milestone:GitCommit"},
      {"evictedTurnCount", 0},
      {"modelName", "unknown-model"},
      {"safetyNetThreshold", 24000},
      {"hardLimitThreshold", 28000},
      {"payloadCap", 30000},
      {"checkpointCount", 1},
      {"cumulativeEvictedTurnCount", 9},
      {"systemPromptTokenCount", 0},
      {"toolsSchemaTokenCount", 0},
  };
  // With a length of 100000 the thresholds are 92, 94 and 95 percent of it: 92000, 94000 and
  // 95000. For gpt-5 they are the same shares of 128000, so the smaller given length loses, while
  // a given 200000 wins and yields 184000, 188000 and 190000. The ratio applies to the messages
  // and not to the prompt and schema sizes: 250 + 150 + 2 * total. A ratio of 0.005 is reported
  // but leaves the calibrated total alone.
  const std::vector<Case> cases = {
      {"no stored row, unknown model", "unknown-model", std::nullopt, std::nullopt, json::object()},
      {"no stored row, the given length",
       "unknown-model",
       100000,
       std::nullopt,
       {{"safetyNetThreshold", 92000}, {"hardLimitThreshold", 94000}, {"payloadCap", 95000}}},
      {"registry length beats a smaller given one",
       "openai/gpt-5",
       100000,
       std::nullopt,
       {{"modelName", "openai/gpt-5"},
        {"safetyNetThreshold", 117760},
        {"hardLimitThreshold", 120320},
        {"payloadCap", 121600}}},
      {"stored model wins over the argument",
       "unknown-model",
       200000,
       json{{"modelName", "gpt-5"},
            {"calibrationRatio", 2.0},
            {"systemPromptTokenCount", 250},
            {"toolsSchemaTokenCount", 150}},
       {{"modelName", "gpt-5"},
        {"calibrationRatio", 2.0},
        {"calibratedTotalTokens", 400 + 2 * total},
        {"systemPromptTokenCount", 250},
        {"toolsSchemaTokenCount", 150},
        {"safetyNetThreshold", 184000},
        {"hardLimitThreshold", 188000},
        {"payloadCap", 190000}}},
      {"a tiny ratio is not applied",
       "unknown-model",
       std::nullopt,
       json{{"calibrationRatio", 0.005}},
       {{"calibrationRatio", 0.005}, {"modelName", ""}}},
  };
  for (const auto& test : cases) {
    // Clears the row of the previous case; otherwise its stored model and ratio would carry over
    // into a case that expects none.
    db.exec("DELETE FROM context_window_state");
    if (test.stored) {
      WindowStats stats;
      stats.model_name = test.stored->value("modelName", "");
      // Set just when the case names it, so that "no ratio" stays apart from a ratio of zero.
      if (test.stored->contains("calibrationRatio"))
        stats.calibration_ratio = (*test.stored)["calibrationRatio"].get<double>();
      stats.system_prompt_token_count = test.stored->value("systemPromptTokenCount", 0);
      stats.tools_schema_token_count = test.stored->value("toolsSchemaTokenCount", 0);
      direct::persist_cw_state(db.connection(), "chat", stats, false);
    }
    json expected = base;
    // Here null would be set as a value, unlike in the round trip, where it removes the key.
    for (const auto& [key, value] : test.expected_changes.items())
      expected[key] = value;
    EXPECT_EQ(direct::compute_cw_state_for_chat(db.connection(), "chat", test.model, test.max_context), expected)
        << test.name;
  }
  // The recomputation writes nothing.
  db.exec("DELETE FROM context_window_state");
  // The result is dropped on purpose; what matters is the table afterwards, which was emptied just
  // before.
  direct::compute_cw_state_for_chat(db.connection(), "chat", "m", std::nullopt);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM context_window_state WHERE chat_id = ?", "chat"), 0);
}

TEST(ContextWindowState, WithoutACheckpointEveryMessageOfTheWholePathCounts) {
  TempDatabase db;
  db.insert_chat("long", "m599");
  // A chain of 600 messages, each the child of the one before, with m0 as the root without a
  // parent. A walk that stopped early would give a smaller count below.
  for (int i = 0; i < 600; ++i)
    insert_message(db, "long", "m" + std::to_string(i), i % 2 ? "model" : "user",
                   i == 0 ? std::nullopt : std::optional<std::string>("m" + std::to_string(i - 1)), i,
                   {{"text", "word"}});
  // A checkpoint that hangs off another chat's message is not this chat's.
  insert_message(db, "long", "s", "system", "nowhere", 1000, json::object(), 0, 1, "elsewhere");
  json state = direct::compute_cw_state_for_chat(db.connection(), "long", "m", std::nullopt);
  EXPECT_EQ(state["activeTurnCount"], 600);
  // Counted per message and then added, so the expected total is 600 times the count of one word,
  // not the count of one long text.
  EXPECT_EQ(state["totalTokens"], 600 * count_tokens("word"));
  EXPECT_EQ(state["checkpointCount"], 0);
  EXPECT_EQ(state["summaryPreview"], "");
  // With no checkpoint there is no trigger to report, and the key is there with a null value.
  EXPECT_EQ(state["triggerReason"], nullptr);
  EXPECT_EQ(state["cumulativeEvictedTurnCount"], 0);

  // A chat with neither messages nor a newest one has to give zero turns, not an error.
  db.insert_chat("empty");
  EXPECT_EQ(direct::compute_cw_state_for_chat(db.connection(), "empty", "m", std::nullopt)["activeTurnCount"], 0);

  // Breaks the query that reads the path, because the column it names is gone. This is how a
  // database failure is staged without touching the rows.
  db.exec("ALTER TABLE messages RENAME COLUMN elapsed_time TO elapsed");
  json failed = direct::compute_cw_state_for_chat(db.connection(), "long", "m", std::nullopt);
  ASSERT_EQ(failed.size(), 1u);
  // rfind with position 0 tests for a prefix. The text after it comes from the database and is
  // left open.
  EXPECT_EQ(failed["error"].get<std::string>().rfind("Conversation path failed: ", 0), 0u) << failed.dump();
}

TEST(ContextWindowHelpers, PartTextJsonValuesAndSummaryRows) {
  EXPECT_EQ(part_text(json{{"text", "hi"}}), "hi");
  // A part gives text just when it is an object whose text is a string. A number, null, a nested
  // object and a bare string all give no value.
  for (const json& part : {json{{"text", 5}}, json{{"text", nullptr}}, json{{"text", json::object()}}, json("bare")})
    EXPECT_EQ(part_text(part), std::nullopt) << part.dump();

  // With exceptions turned off, a failed parse gives a discarded value, and the second argument is
  // returned in its place. In the next line the parse succeeds, so the object wins over its raw
  // text.
  EXPECT_EQ(take_json_value(json::parse("plain words", nullptr, false), json("plain words")), json("plain words"));
  EXPECT_EQ(take_json_value(json::parse(R"({"a":1})", nullptr, false), json("{\"a\":1}")), (json{{"a", 1}}));

  TempDatabase db;
  db.insert_chat("c");
  insert_message(db, "c", "s1", "system", std::nullopt, 1, {{"k", 1}}, 0, 1, std::nullopt);
  // The helper always writes an object into data, so NULL has to be set afterwards.
  db.exec("UPDATE messages SET data = NULL WHERE id = 's1'");
  insert_message(db, "c", "s2", "system", "p", 2, json::object(), 0, 1, "text");
  // Sorted by timestamp, so s1 with the NULL data is stepped to first and s2 second.
  auto statement = db.connection().prepare("SELECT id, parentId, data, content FROM messages ORDER BY timestamp");
  ASSERT_TRUE(statement);
  // A failed step and the end of the rows both turn into false here, so either one stops the test.
  ASSERT_TRUE(statement->step().value_or(false));
  EXPECT_FALSE(read_summary_row(*statement)); // NULL data
  // The statement can still be stepped after the unreadable row: one bad row does not block the
  // next.
  ASSERT_TRUE(statement->step().value_or(false));
  auto row = read_summary_row(*statement);
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->id, "s2");
  EXPECT_EQ(row->parent_id, "p");
  // The data comes back as raw text, not as a parsed value.
  EXPECT_EQ(row->data, "{}");
  EXPECT_EQ(row->content, "text");
}

} // namespace

// Recalculating stores the recount as the chat's row, so the figures shown from the row are the real ones: the live
// counts replace a finished run's zeros, what only a run knows (the turns its summary evicted, the prompt and tool
// schema sizes, its model) stays, and a failed recount leaves the row alone.
TEST(ContextWindowState, RecalculationStoresTheRecount) {
  TempDatabase db;
  db.insert_chat("chat", "a1");
  insert_message(db, "chat", "u1", "user", std::nullopt, 1, {{"text", "hello there"}});
  insert_message(db, "chat", "a1", "model", "u1", 2, {{"text", "general kenobi"}});
  // Counted apart and then added, as the computation does per message.
  const auto tokens = count_tokens("hello there") + count_tokens("general kenobi");

  // No row yet, no model given: the recount is stored without a model name, which would override a later one.
  json first = direct::recalculate_cw_state(db.connection(), "chat", "", std::nullopt);
  auto stored = direct::get_cw_state_from_db(db.connection(), "chat");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["totalTokens"], tokens);
  EXPECT_EQ((*stored)["activeTurnCount"], 2);
  // A NULL column reads back as a missing key, so the absence shows that no name was stored.
  EXPECT_FALSE(stored->contains("modelName"));
  EXPECT_EQ((*stored)["safetyNetThreshold"], first["safetyNetThreshold"]);

  WindowStats stats = sample_stats();
  stats.calibration_ratio.reset();
  // Stores the row of a finished run: the four live counts are zero, the other figures are kept.
  // The recount then has something to replace and something to keep.
  direct::persist_cw_state(db.connection(), "chat", stats, true);
  // The model passed in is "other", but the row already names gpt-5, and the row wins in the check
  // below.
  json recount = direct::recalculate_cw_state(db.connection(), "chat", "other", std::nullopt);
  stored = direct::get_cw_state_from_db(db.connection(), "chat");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["totalTokens"], tokens);
  EXPECT_EQ((*stored)["totalUnCachedTokens"], tokens);
  EXPECT_EQ((*stored)["activeTurnCount"], 2);
  // The messages cannot supply this 3; it has to be carried over from the stored row, as do the
  // 250 and 150 below.
  EXPECT_EQ((*stored)["evictedTurnCount"], 3);
  EXPECT_EQ((*stored)["modelName"], "gpt-5");
  EXPECT_EQ((*stored)["systemPromptTokenCount"], 250);
  EXPECT_EQ((*stored)["toolsSchemaTokenCount"], 150);
  // The stored threshold has to be the one just returned, so a caller showing the result and one
  // reading the row see the same figure.
  EXPECT_EQ((*stored)["hardLimitThreshold"], recount["hardLimitThreshold"]);

  db.exec("ALTER TABLE messages RENAME COLUMN elapsed_time TO elapsed");
  EXPECT_TRUE(direct::recalculate_cw_state(db.connection(), "chat", "other", std::nullopt).contains("error"));
  // Compares the whole row with the copy read before the failure, so a partial overwrite would
  // show as well.
  EXPECT_EQ(direct::get_cw_state_from_db(db.connection(), "chat"), stored);
}
