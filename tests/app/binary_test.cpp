// The `morvane` program itself, headless: one process per case, talking JSON lines on standard input and output.
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "app_harness.hpp"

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
        fmt::format("'{}' --headless < '{}' > '{}' 2> '{}'", MORVANE_BINARY, (io.path() / "in").string(),
                    (io.path() / "out").string(), (io.path() / "err").string());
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

} // namespace
} // namespace morvane::app::testing
