// The `morvane` program itself, headless: one process per case, talking JSON lines on standard input and output.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>

#include <sqlite3.h>

#include "app_harness.hpp"
#include "llm/tokenizer.hpp"
#include "storage/sqlite.hpp"
#include "support/build_paths.hpp"

namespace morvane::app::testing {
namespace {

using nlohmann::json;

struct ProcessRun {
  int exit_code = -1;
  std::vector<json> lines;
  std::vector<std::string> texts; // the same lines as written
  std::string errors;
};

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class BinaryTest : public AppTest {
protected:
  ProcessRun run_headless(const std::string& input) {
    TempFolder io;
    write_text(io.path() / "in", input);
    std::string command =
        fmt::format("'{}' --headless < '{}' > '{}' 2> '{}'", morvane::test_support::kMorvaneBinary,
                    (io.path() / "in").string(), (io.path() / "out").string(), (io.path() / "err").string());
    ProcessRun run;
    int status = std::system(command.c_str());
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream out(read_all(io.path() / "out"));
    for (std::string line; std::getline(out, line);) {
      json parsed = json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line on standard output: " << line;
      run.lines.push_back(parsed);
      run.texts.push_back(line);
    }
    run.errors = read_all(io.path() / "err");
    return run;
  }

  static std::optional<json> answer_to(const ProcessRun& run, int id) {
    for (const auto& line : run.lines) {
      if (line.value("id", json()) == json(id))
        return line;
    }
    return std::nullopt;
  }

  // The line as written of the answer to `id`, or of the first event named `event`.
  static std::string text_of(const ProcessRun& run, const json& id, std::string_view event = "") {
    for (std::size_t i = 0; i < run.lines.size(); ++i) {
      const json& line = run.lines[i];
      if (event.empty() ? line.value("id", json()) == id : line.value("event", "") == event)
        return run.texts[i];
    }
    return "";
  }
};

// The keys of a JSON object text in the order they were written.
std::vector<std::string> written_keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items())
    keys.push_back(key);
  return keys;
}

TEST_F(BinaryTest, AnswersCallsOnStandardOutputAndLogsOnStandardError) {
  auto run = run_headless(R"({"id":1,"cmd":"get_connectivity_status","args":{}}
{"id":2,"cmd":"no_such_command","args":{}}
{"id":3,"cmd":"get_tasks","args":{}}
)");
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(answer_to(run, 1), (json{{"id", 1}, {"ok", true}}));
  EXPECT_EQ(answer_to(run, 2), (json{{"id", 2}, {"err", "Command no_such_command not found"}}));
  EXPECT_EQ(answer_to(run, 3),
            (json{{"id", 3},
                  {"err", "invalid args `chatId` for command `get_tasks`: command get_tasks missing required key "
                          "chatId"}}));
  // At the end of input the main window closes and says so.
  bool closing = false;
  for (const auto& line : run.lines)
    closing = closing || (line.value("event", "") == "main-window-closing" && line["payload"].is_null());
  EXPECT_TRUE(closing);
}

// Records travel as the record writer wrote them: fields in declaration order, in answers and in events alike.
TEST_F(BinaryTest, RecordAnswersAndEventsKeepTheirFieldOrder) {
  // Calls run concurrently: the chat is stored by a run of its own first.
  auto stored = run_headless(R"({"id":1,"cmd":"put_chat","args":{"chat":{"id":"c1","title":"T","updatedAt":1}}}
)");
  EXPECT_EQ(text_of(stored, 1), R"({"id":1,"ok":null})");
  auto run = run_headless(R"({"id":2,"cmd":"send_message","args":{"params":{"chatId":"c1","text":"hi"}}}
)");
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  auto sent = nlohmann::ordered_json::parse(text_of(run, 2), nullptr, false);
  ASSERT_TRUE(sent.is_object()) << text_of(run, 2);
  EXPECT_EQ(written_keys(sent["ok"]), (std::vector<std::string>{"userMsgId", "aiMsgId"}));

  auto update = nlohmann::ordered_json::parse(text_of(run, nullptr, "tree-update"), nullptr, false);
  ASSERT_TRUE(update.is_object()) << "no tree-update line";
  const auto& snapshot = update["payload"];
  EXPECT_EQ(written_keys(snapshot), (std::vector<std::string>{"chatId", "messages", "activePath", "currentLeafId",
                                                              "deletedMessages", "siblingMap", "checkpointCount"}));
  ASSERT_EQ(snapshot["messages"].size(), 2u);
  auto message_keys = written_keys(snapshot["messages"][0]);
  message_keys.resize(8);
  EXPECT_EQ(message_keys, (std::vector<std::string>{"id", "role", "parentId", "timestamp", "status", "model",
                                                    "is_deleted", "isSummary"}));
}

std::string call_line(int id, std::string_view command, const json& args = json::object()) {
  return json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
}

// The settings, skill and provider commands through the program, against the data folder and home folder of the
// test. Calls of one run go concurrently, so a call that reads what another wrote comes in a later run.
TEST_F(BinaryTest, SettingsSkillAndProviderCommandsAnswer) {
  TempFolder workspace;
  const std::string folder = workspace.path().string();
  write_text(workspace.path() / ".agents" / "skills" / "demo" / "SKILL.md",
             "---\nname: demo\ndescription: A demo skill\n---\nDo the demo.\n");
  const json skills_of_workspace = json::array({{{"name", "demo"},
                                                 {"description", "A demo skill"},
                                                 {"location", folder + "/.agents/skills/demo/SKILL.md"},
                                                 {"base_dir", folder + "/.agents/skills/demo"},
                                                 {"source", "project.agents"}}});
  const std::string secret = "sk-never-shown-0123";

  auto first = run_headless(
      call_line(1, "get_workspace_settings") +
      call_line(2, "get_model_cost", {{"modelId", "ollama/llama3"}, {"promptTokens", 100}, {"candidateTokens", 50}}) +
      call_line(3, "get_provider_api_key", {{"providerId", "openrouter"}}) + call_line(4, "get_providers") +
      call_line(5, "list_skills", {{"workspacePath", folder}}) +
      call_line(6, "reload_skills", {{"workspacePath", folder}}) +
      call_line(7, "activate_skill_command", {{"name", "demo"}, {"workspacePath", folder}}) +
      call_line(8, "get_provider_api_key", {{"providerId", "no-such-provider"}}));
  EXPECT_EQ(first.exit_code, 0) << first.errors;
  // Records come out as written: fields in declaration order.
  EXPECT_EQ(text_of(first, 1),
            R"({"id":1,"ok":{"thinkingLevel":"default","thinkingSummaries":"auto","temperature":0.8,)"
            R"("maxOutputTokens":8192,"serviceTier":"flex","stream":true,"toolsConfig":{"codeExecution":false,)"
            R"("urlContext":false,"googleSearch":{"searchTypes":["web_search"]},"googleMaps":{"enabled":false,)"
            R"("useOverride":false,"latitude":0.0,"longitude":0.0}},"ollamaSettings":null,)"
            R"("openaiResponsesSettings":null,"titleGenerationProvider":null,"titleGenerationModel":null,)"
            R"("titleGenerationEnabled":true,"summarizationProvider":null,"summarizationModel":null}})");
  EXPECT_EQ(text_of(first, 2), R"({"id":2,"ok":{"input":0.0,"cache":0.0,"output":0.0,"total":0.0}})");
  EXPECT_EQ(text_of(first, 3), R"({"id":3,"ok":null})");
  auto providers = answer_to(first, 4).value_or(json())["ok"];
  ASSERT_TRUE(providers.is_array() && !providers.empty()) << text_of(first, 4);
  EXPECT_EQ(written_keys(nlohmann::ordered_json::parse(text_of(first, 4))["ok"][0]),
            (std::vector<std::string>{"id", "display_name", "description", "icon", "has_api_key", "requires_api_key",
                                      "kind", "supported_service_tiers", "key_url", "popular"}));
  EXPECT_EQ(answer_to(first, 5), (json{{"id", 5}, {"ok", skills_of_workspace}}));
  EXPECT_EQ(answer_to(first, 6), (json{{"id", 6}, {"ok", skills_of_workspace}}));
  auto activation = answer_to(first, 7).value_or(json())["ok"];
  EXPECT_TRUE(activation.is_string() && activation.get<std::string>().starts_with("<skill_content name=\"demo\">"))
      << text_of(first, 7);
  EXPECT_EQ(answer_to(first, 8), (json{{"id", 8}, {"err", "Unknown provider: no-such-provider"}}));

  auto writes = run_headless(call_line(1, "add_workspace_profile", {{"path", folder}, {"name", "Work"}}) +
                             call_line(2, "set_workspace_settings", {{"settings", {{"temperature", 0.25}}}}) +
                             call_line(3, "set_provider_api_key", {{"providerId", "openrouter"}, {"key", secret}}));
  EXPECT_EQ(answer_to(writes, 1), (json{{"id", 1}, {"ok", 1}}));
  EXPECT_EQ(answer_to(writes, 2), (json{{"id", 2}, {"ok", nullptr}}));
  EXPECT_EQ(answer_to(writes, 3), (json{{"id", 3}, {"ok", nullptr}}));
  // The key change is told by the provider's id alone; the key never shows, on either stream.
  EXPECT_EQ(text_of(writes, nullptr, "provider-api-key-changed"),
            R"({"event":"provider-api-key-changed","window":"main","payload":"openrouter"})");
  for (const auto& text : writes.texts)
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(writes.errors.find(secret), std::string::npos);

  auto second = run_headless(
      call_line(1, "get_workspace_profiles") + call_line(2, "get_provider_api_key", {{"providerId", "openrouter"}}) +
      call_line(3, "get_workspace_settings", {{"workspaceProfileId", nullptr}}) + call_line(4, "get_providers"));
  EXPECT_EQ(second.exit_code, 0) << second.errors;
  auto profiles = answer_to(second, 1).value_or(json())["ok"];
  ASSERT_EQ(profiles.size(), 1u) << text_of(second, 1);
  EXPECT_EQ(profiles[0]["id"], 1);
  EXPECT_EQ(profiles[0]["name"], "Work");
  EXPECT_EQ(profiles[0]["type"], "local");
  EXPECT_EQ(answer_to(second, 2), (json{{"id", 2}, {"ok", secret}}));
  EXPECT_EQ(answer_to(second, 3).value_or(json())["ok"]["temperature"], 0.25);
  bool listed_with_key = false;
  auto listed = answer_to(second, 4).value_or(json())["ok"];
  for (const auto& provider : listed)
    listed_with_key = listed_with_key || (provider["id"] == "openrouter" && provider["has_api_key"] == true);
  EXPECT_TRUE(listed_with_key) << text_of(second, 4);

  // One call per run from here: each reads what the one before changed.
  auto only = [&](const std::string& command, const json& args) {
    return answer_to(run_headless(call_line(1, command, args)), 1).value_or(json());
  };
  EXPECT_EQ(only("update_workspace_profile", {{"id", 1}, {"path", folder}, {"name", "Renamed"}}),
            (json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(only("get_workspace_profiles", json::object())["ok"][0]["name"], "Renamed");
  EXPECT_EQ(only("delete_workspace_profile", {{"id", 1}}), (json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(only("get_workspace_profiles", json::object()), (json{{"id", 1}, {"ok", json::array()}}));
}

TEST_F(BinaryTest, ASetUpFailureEndsTheProcessWithAFatalErrorInThePanicLog) {
  std::filesystem::create_directories(data_folder() / "app.db" / "in-the-way");
  auto run = run_headless(R"({"id":1,"cmd":"get_connectivity_status","args":{}}
)");
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_NE(run.errors.find("[PANIC] panicked at "), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("Failed to setup app: "), std::string::npos) << run.errors;
  EXPECT_FALSE(answer_to(run, 1)) << "no call is answered when start-up fails";
  auto panic_log = std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "com.calderwyn.velvet" / "panic.log";
  EXPECT_NE(read_all(panic_log).find("Failed to setup app: "), std::string::npos);
}

// No display is a user's setup, not a crash: one line saying what to do, status 1, and no fatal-error report.
TEST_F(BinaryTest, WithoutADisplayTheWindowedProgramSaysWhatToDoAndEndsWithStatusOne) {
  auto panic_log = std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "com.calderwyn.velvet" / "panic.log";
  const std::string panics_before = read_all(panic_log);
  TempFolder io;
  std::string command =
      fmt::format("env -u DISPLAY -u WAYLAND_DISPLAY -u GDK_BACKEND '{}' < /dev/null > '{}' 2> '{}'",
                  morvane::test_support::kMorvaneBinary, (io.path() / "out").string(), (io.path() / "err").string());
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_all(io.path() / "err"), "morvane: no display found: set DISPLAY or use --headless\n");
  EXPECT_EQ(read_all(io.path() / "out"), "");
  EXPECT_EQ(read_all(panic_log), panics_before);
}

// `morvane` becomes the program beside its own file (not beside the folder it was started from, nor found on the
// search path) that its arguments name; a copy standing alone names the one it cannot start and ends with status 1.
TEST_F(BinaryTest, TheLauncherStartsTheProgramItsArgumentsNameFromBesideItself) {
  TempFolder folder;
  const auto alone = std::filesystem::canonical(folder.path());
  std::filesystem::copy_file(morvane::test_support::kMorvaneBinary, alone / "morvane");
  const struct {
    const char* arguments;
    const char* program;
  } cases[] = {
      {"", "morvane-window"},
      {"--headless", "morvane-core"},
      {"--other --headless", "morvane-core"},
      {"--describe-commands types.ts", "morvane-core"},
      {"--describe-commands", "morvane-window"},
  };
  for (const auto& one : cases) {
    std::string command =
        fmt::format("cd '{}' && env -u DISPLAY PATH='{}' ./morvane {} < /dev/null 2> err", alone.string(),
                    std::filesystem::path(morvane::test_support::kMorvaneBinary).parent_path().string(), one.arguments);
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << one.arguments;
    EXPECT_EQ(WEXITSTATUS(status), 1) << one.arguments;
    EXPECT_EQ(read_all(alone / "err"),
              fmt::format("morvane: cannot start {}: {}\n", (alone / one.program).string(), std::strerror(ENOENT)))
        << one.arguments;
  }
}

// The launcher asks the allocator for huge pages through its tunables, marked so the program can take them back,
// and only when the user set no tunables of their own.
TEST_F(BinaryTest, TheLauncherAddsTheHugePageTunableOnlyWhenTheUserSetNone) {
  TempFolder folder;
  const auto alone = std::filesystem::canonical(folder.path());
  std::filesystem::copy_file(morvane::test_support::kMorvaneBinary, alone / "morvane");
  write_text(alone / "morvane-core",
             "#!/bin/sh\necho \"${GLIBC_TUNABLES-unset} ${MORVANE_LAUNCHER_TUNABLES-unset}\" > seen\n");
  std::filesystem::permissions(alone / "morvane-core", std::filesystem::perms::owner_all);
  const struct {
    const char* environment;
    const char* seen;
  } cases[] = {
      {"-u GLIBC_TUNABLES", "glibc.malloc.hugetlb=1 1\n"},
      {"GLIBC_TUNABLES=glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2 unset\n"},
  };
  for (const auto& one : cases) {
    std::string command = fmt::format("cd '{}' && env -u MORVANE_LAUNCHER_TUNABLES {} ./morvane --headless < /dev/null",
                                      alone.string(), one.environment);
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << one.environment;
    EXPECT_EQ(read_all(alone / "seen"), one.seen) << one.environment;
  }
}

// The context-window commands through the program: the recomputation of a chat stored by put_chat, and the stored
// state as a running agent leaves it (written here straight into the database the program uses).
TEST_F(BinaryTest, ContextWindowStateCommandsAnswer) {
  const json chat = {
      {"id", "c1"},
      {"title", "t"},
      {"currentLeafId", "a1"},
      {"updatedAt", 1},
      {"messages",
       {{{"id", "u1"}, {"role", "user"}, {"timestamp", 1}, {"text", "hello there"}},
        {{"id", "a1"}, {"role", "model"}, {"parentId", "u1"}, {"timestamp", 2}, {"text", "general kenobi"}}}}};
  auto stored = run_headless(call_line(1, "put_chat", {{"chat", chat}}));
  ASSERT_EQ(answer_to(stored, 1), (json{{"id", 1}, {"ok", nullptr}})) << stored.errors;

  // The calls of one run are answered at once, each on a thread of its own, and a recount stores what it counted:
  // a call that must not see another's write goes in an earlier run.
  auto read =
      run_headless(call_line(1, "get_cw_state", {{"chatId", "c1"}}) + call_line(4, "get_cw_state", json::object()));
  EXPECT_EQ(read.exit_code, 0) << read.errors;
  EXPECT_EQ(text_of(read, 1), R"({"id":1,"ok":null})");
  EXPECT_TRUE(answer_to(read, 4).value_or(json()).contains("err")) << text_of(read, 4);

  auto bare = run_headless(call_line(3, "recalculate_cw_state", {{"chatId", "c1"}}));
  auto without_model = answer_to(bare, 3).value_or(json())["ok"];
  EXPECT_EQ(without_model["modelName"], "");
  EXPECT_EQ(without_model["safetyNetThreshold"], 24000);

  auto first = run_headless(call_line(2, "recalculate_cw_state",
                                      {{"chatId", "c1"}, {"model", "openai/gpt-5"}, {"maxContextTokens", 200000}}));
  EXPECT_EQ(first.exit_code, 0) << first.errors;
  const auto tokens = context_window::count_tokens("hello there") + context_window::count_tokens("general kenobi");
  EXPECT_EQ(
      text_of(first, 2),
      fmt::format(R"({{"id":2,"ok":{{"activeTurnCount":2,"calibratedTotalTokens":{0},"calibrationRatio":null,)"
                  R"("checkpointCount":0,"cumulativeEvictedTurnCount":0,"evictedTurnCount":0,"hardLimitThreshold":)"
                  R"(188000,"modelName":"openai/gpt-5","payloadCap":190000,"safetyNetThreshold":184000,)"
                  R"("summaryPreview":"","systemPromptTokenCount":0,"toolsSchemaTokenCount":0,"totalTokens":{0},)"
                  R"("totalUnCachedTokens":{0},"triggerReason":null}}}})",
                  tokens));

  // A run of an agent stored its window; the stored model and ratio now steer the recomputation.
  {
    auto connection = database::Connection::open(data_folder() / "app.db");
    ASSERT_TRUE(connection) << connection.error().message;
    ASSERT_TRUE(
        connection->execute("INSERT OR REPLACE INTO context_window_state (chat_id, summary_preview, active_turn_count, "
                            "calibration_ratio, model_name, payload_cap) VALUES ('c1', '', 2, 1.5, "
                            "'openai/gpt-5', 121600)"));
  }
  auto stored_read = run_headless(call_line(1, "get_cw_state", {{"chatId", "c1"}}));
  EXPECT_EQ(
      text_of(stored_read, 1),
      R"({"id":1,"ok":{"activeTurnCount":2,"calibratedTotalTokens":0,"calibrationRatio":1.5,"evictedTurnCount":0,)"
      R"("modelName":"openai/gpt-5","payloadCap":121600,"summaryPreview":"","totalTokens":0,)"
      R"("totalUnCachedTokens":0}})");
  auto second = run_headless(call_line(2, "recalculate_cw_state", {{"chatId", "c1"}, {"model", "other"}}));
  auto recalculated = answer_to(second, 2).value_or(json())["ok"];
  EXPECT_EQ(recalculated["modelName"], "openai/gpt-5");
  EXPECT_EQ(recalculated["safetyNetThreshold"], 117760);
  EXPECT_EQ(recalculated["calibratedTotalTokens"], static_cast<std::uint64_t>(std::ceil(1.5 * tokens)));
}

// Lines an attacker can write: each is answered once, with a null id since none can be read, and the program
// goes on to answer the next call and end normally.
TEST_F(BinaryTest, HostileLinesAreAnsweredAndTheProgramLivesOn) {
  struct Case {
    std::string name;
    std::string line;
    std::string answer_starts; // after "malformed line: "
  };
  const std::string deep(100000, '[');
  const std::string huge_text(100u << 20, 'a');
  const std::vector<Case> cases = {
      {"huge number as id", R"({"id":1e999,"cmd":"get_providers"})", "number out of range"},
      {"huge number in args", R"({"id":2,"cmd":"set_db_key","args":{"key":"k","value":-1e999}})",
       "number out of range"},
      {"deep args", R"({"id":3,"cmd":"set_db_key","args":{"key":"k","value":)" + deep + "}}",
       "recursion limit exceeded"},
      {"deep id", R"({"id":)" + deep + R"(,"cmd":"get_providers"})", "recursion limit exceeded"},
      {"100 MB unterminated text", R"({"id":5,"cmd":"get_providers","args":{"x":")" + huge_text,
       "EOF while parsing a string"},
      {"NUL byte", std::string(R"({"id":6,"cmd":"get_pro)") + '\0' + R"(viders"})", "control character"},
      {"lone surrogate", R"({"id":7,"cmd":"set_db_key","args":{"key":"\ud800","value":1}})",
       "unexpected end of hex escape"},
      {"invalid UTF-8", "{\"id\":8,\"cmd\":\"get_providers\",\"args\":{\"k\":\"\xff\xfe\"}}", "invalid unicode"},
  };
  std::string input;
  for (const auto& c : cases)
    input += c.line + "\n";
  input += call_line(99, "get_connectivity_status");
  auto run = run_headless(input);
  EXPECT_EQ(run.exit_code, 0) << run.errors.substr(0, 2000);
  EXPECT_TRUE(answer_to(run, 99).value_or(json()).contains("ok")) << text_of(run, 99);

  // Failures of unreadable lines are written as each line is read, so they come in input order.
  std::vector<std::string> failures;
  for (const auto& line : run.lines) {
    if (line.contains("err") && line["id"].is_null())
      failures.push_back(line["err"].get<std::string>());
  }
  ASSERT_EQ(failures.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(failures[i].starts_with("malformed line: " + cases[i].answer_starts))
        << cases[i].name << ": " << failures[i];
  }
}

// A chat saved without a `messages` key is a save of its row: the stored messages stay. An explicit list, even an
// empty one, still names every live message the chat keeps.
TEST_F(BinaryTest, PutChatWithoutMessagesKeepsTheStoredMessages) {
  const json message = {{"id", "u1"}, {"role", "user"}, {"timestamp", 1}, {"text", "keep me"}};
  const json chat = {{"id", "c1"}, {"title", "t"}, {"updatedAt", 1}, {"messages", {message}}};
  auto stored = run_headless(call_line(1, "put_chat", {{"chat", chat}}));
  ASSERT_EQ(answer_to(stored, 1), (json{{"id", 1}, {"ok", nullptr}})) << stored.errors;

  auto live_ids = [&](const std::string& when) {
    auto run = run_headless(call_line(1, "get_messages_for_chat", {{"chatId", "c1"}}));
    auto listed = answer_to(run, 1).value_or(json())["ok"]["messages"];
    std::vector<std::string> ids;
    if (!listed.is_array()) {
      ADD_FAILURE() << when << ": " << text_of(run, 1);
      return ids;
    }
    for (const auto& each : listed)
      ids.push_back(each.value("id", ""));
    return ids;
  };

  json renamed = {{"id", "c1"}, {"title", "renamed"}, {"updatedAt", 2}};
  auto row_only = run_headless(call_line(1, "put_chat", {{"chat", renamed}}));
  ASSERT_EQ(answer_to(row_only, 1), (json{{"id", 1}, {"ok", nullptr}})) << row_only.errors;
  EXPECT_EQ(live_ids("after a save without messages"), (std::vector<std::string>{"u1"}));

  renamed["messages"] = json::array();
  auto emptied = run_headless(call_line(1, "put_chat", {{"chat", renamed}}));
  ASSERT_EQ(answer_to(emptied, 1), (json{{"id", 1}, {"ok", nullptr}})) << emptied.errors;
  EXPECT_EQ(live_ids("after a save with an empty list"), std::vector<std::string>{});
}

// A small tmpfs on the data folder, unmounted with the object; `mounted()` is false where mounting is not allowed.
class SmallVolume {
public:
  SmallVolume(const std::filesystem::path& at, std::string_view size) : at_(at) {
    std::string options = fmt::format("size={},mode=0700", size);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0)
      mounted_ = true;
    else
      failure_ = std::strerror(errno);
  }
  ~SmallVolume() {
    if (mounted_)
      ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& failure() const { return failure_; }
  // Mounts the volume again, read-only or writable. Made read-only just after a program closed its files, the
  // volume may still count them as being written for a moment (EBUSY).
  bool remount(bool read_only) const {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | (read_only ? MS_RDONLY : 0), nullptr) == 0)
        return true;
      if (errno != EBUSY)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Writes zeros into a file of the volume until no byte more fits.
  void fill(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary);
    const std::string block(4096, '\0');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }

private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string failure_;
};

// A full disk: the program still starts (also when start-up itself would write: an older chat index to rebuild),
// serves what is stored, fails each write with SQLite's text, logs one line and tells the interface; once space
// is freed, writes work again and nothing was lost.
TEST_F(BinaryTest, OnAFullDiskStoredDataStaysReadableAndWritesFailClearly) {
  SmallVolume volume(data_folder().parent_path(), "2m");
  if (!volume.mounted())
    GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << volume.failure();
  const json message = {{"id", "u1"}, {"role", "user"}, {"timestamp", 1}, {"text", "keep me"}};
  const json chat = {{"id", "c1"}, {"title", "t"}, {"updatedAt", 1}, {"messages", {message}}};
  auto stored = run_headless(call_line(1, "put_chat", {{"chat", chat}}) +
                             call_line(2, "set_db_key", {{"key", "kept"}, {"value", "old"}}));
  ASSERT_EQ(answer_to(stored, 2), (json{{"id", 2}, {"ok", nullptr}})) << stored.errors;
  {
    // As the program leaves them: its write-ahead log and shared-memory files stay when this connection closes.
    auto connection = database::Connection::open(data_folder() / "app.db");
    ASSERT_TRUE(connection) << connection.error().message;
    int persist = 1;
    sqlite3_file_control(connection->handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    ASSERT_TRUE(connection->execute_batch(
        "DROP INDEX idx_messages_chat_id; CREATE INDEX idx_messages_chat_id ON messages(chat_id)"));
  }
  const auto filler = data_folder().parent_path() / "filler";
  volume.fill(filler);

  const std::string big(512 * 1024, 'x');
  auto full = run_headless(call_line(1, "get_db_key", {{"key", "kept"}}) +
                           call_line(2, "get_messages_for_chat", {{"chatId", "c1"}}) +
                           call_line(3, "set_db_key", {{"key", "new"}, {"value", big}}) +
                           call_line(4, "put_chat", {{"chat", {{"id", "c2"}, {"title", big}, {"updatedAt", 2}}}}) +
                           call_line(5, "get_db_key", {{"key", "kept"}}));
  EXPECT_EQ(full.exit_code, 0) << full.errors.substr(0, 2000);
  EXPECT_EQ(answer_to(full, 1), (json{{"id", 1}, {"ok", "old"}})) << full.errors.substr(0, 2000);
  EXPECT_EQ(answer_to(full, 2).value_or(json())["ok"]["messages"][0]["text"], "keep me") << text_of(full, 2);
  EXPECT_EQ(answer_to(full, 3), (json{{"id", 3}, {"err", "database or disk is full"}}));
  EXPECT_EQ(answer_to(full, 4), (json{{"id", 4}, {"err", "database or disk is full"}}));
  EXPECT_EQ(answer_to(full, 5), (json{{"id", 5}, {"ok", "old"}}));
  std::size_t warnings = 0;
  for (const auto& line : full.lines) {
    if (line.value("event", "") == "disk-full") {
      ++warnings;
      EXPECT_EQ(line["payload"], (json{{"message", kDiskFullWarning}}));
    }
  }
  EXPECT_EQ(warnings, 1u) << "one warning within 30 seconds";
  std::size_t logged = 0;
  for (std::size_t at = 0; (at = full.errors.find(kDiskFullWarning, at)) != std::string::npos; ++at)
    ++logged;
  EXPECT_EQ(logged, 1u) << full.errors.substr(0, 2000);

  std::filesystem::remove(filler);
  auto freed = run_headless(call_line(1, "set_db_key", {{"key", "new"}, {"value", "fits"}}) +
                            call_line(2, "get_messages_for_chat", {{"chatId", "c1"}}));
  EXPECT_EQ(answer_to(freed, 1), (json{{"id", 1}, {"ok", nullptr}})) << freed.errors.substr(0, 2000);
  EXPECT_EQ(answer_to(freed, 2).value_or(json())["ok"]["messages"][0]["text"], "keep me") << text_of(freed, 2);
}

// A data folder on a file system mounted read-only: the program starts and answers, stored chats stay readable as on
// a full disk, and every write says plainly that the data folder at its path cannot be written, and why; the log and
// the interface hear it too. With no database there at all, every use of it says so.
TEST_F(BinaryTest, OnAReadOnlyDataFolderTheProgramStartsAndSaysWhyNothingIsSaved) {
  SmallVolume volume(data_folder().parent_path(), "8m");
  if (!volume.mounted())
    GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << volume.failure();
  const json message = {{"id", "u1"}, {"role", "user"}, {"timestamp", 1}, {"text", "keep me"}};
  const json chat = {{"id", "c1"}, {"title", "t"}, {"updatedAt", 1}, {"messages", {message}}};
  auto stored = run_headless(call_line(1, "put_chat", {{"chat", chat}}));
  ASSERT_EQ(answer_to(stored, 1), (json{{"id", 1}, {"ok", nullptr}})) << stored.errors;
  ASSERT_TRUE(volume.remount(true)) << std::strerror(errno);

  const std::string unwritable =
      fmt::format("The data folder at {} cannot be written (Read-only file system): saved chats can still be read, "
                  "but nothing new is saved until it can be written.",
                  data_folder().string());
  auto read_only = run_headless(call_line(1, "get_messages_for_chat", {{"chatId", "c1"}}) +
                                call_line(2, "put_chat", {{"chat", {{"id", "c2"}, {"title", "t"}, {"updatedAt", 2}}}}) +
                                call_line(3, "set_db_key", {{"key", "k"}, {"value", "v"}}) +
                                call_line(4, "get_chat_summaries", json::object()));
  EXPECT_EQ(read_only.exit_code, 0) << read_only.errors.substr(0, 2000);
  EXPECT_EQ(answer_to(read_only, 1).value_or(json())["ok"]["messages"][0]["text"], "keep me")
      << text_of(read_only, 1) << read_only.errors.substr(0, 2000);
  EXPECT_EQ(answer_to(read_only, 2), (json{{"id", 2}, {"err", unwritable}}));
  EXPECT_EQ(answer_to(read_only, 3), (json{{"id", 3}, {"err", unwritable}}));
  EXPECT_EQ(answer_to(read_only, 4).value_or(json())["ok"].size(), 1u) << text_of(read_only, 4);
  const auto told = std::find_if(read_only.lines.begin(), read_only.lines.end(),
                                 [](const json& line) { return line.value("event", "") == "data-folder-problem"; });
  ASSERT_NE(told, read_only.lines.end()) << "the interface was not told";
  EXPECT_EQ((*told)["payload"], (json{{"message", unwritable}}));
  EXPECT_NE(read_only.errors.find(unwritable), std::string::npos) << read_only.errors.substr(0, 2000);

  // Without the write-ahead log beside it (a start copied it into the file), the file is read as it is.
  ASSERT_TRUE(volume.remount(false));
  auto checkpointed = run_headless(call_line(1, "get_chat_summaries", json::object()));
  ASSERT_EQ(checkpointed.exit_code, 0) << checkpointed.errors.substr(0, 2000);
  for (const char* name : {"app.db-wal", "app.db-shm"})
    std::filesystem::remove(data_folder() / name);
  ASSERT_TRUE(volume.remount(true));
  auto without_log = run_headless(call_line(1, "get_messages_for_chat", {{"chatId", "c1"}}) +
                                  call_line(2, "set_db_key", {{"key", "k"}, {"value", "v"}}));
  EXPECT_EQ(answer_to(without_log, 1).value_or(json())["ok"]["messages"][0]["text"], "keep me")
      << text_of(without_log, 1) << without_log.errors.substr(0, 2000);
  EXPECT_EQ(answer_to(without_log, 2), (json{{"id", 2}, {"err", unwritable}}));

  // No database file at all on the read-only folder.
  ASSERT_TRUE(volume.remount(false));
  for (const char* name : {"app.db", "app.db-wal", "app.db-shm"})
    std::filesystem::remove(data_folder() / name);
  ASSERT_TRUE(volume.remount(true));
  auto empty = run_headless(call_line(1, "get_chat_summaries", json::object()));
  EXPECT_EQ(empty.exit_code, 0) << empty.errors.substr(0, 2000);
  EXPECT_EQ(answer_to(empty, 1),
            (json{{"id", 1},
                  {"err", fmt::format("The data folder at {} cannot be written (Read-only file system): nothing can be "
                                      "saved until it can be written.",
                                      data_folder().string())}}))
      << empty.errors.substr(0, 2000);
  ASSERT_TRUE(volume.remount(false));
}

} // namespace
} // namespace morvane::app::testing
