// The system tools that have always taken what they could from their arguments and refused nothing for them:
// through the tool executor, a key that is missing, of another kind, spelled otherwise, or inside arguments that are
// not an object is the absent key (the body's default), and extra keys change nothing. Each row shows its key in its
// answer: a value of the key's kind gives another answer than the absent key.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runners_support.hpp"
#include "shell/harness.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "system/tool_rows.hpp"
#include "tools/execute_tool.hpp"
#include "tools/tool_table.hpp"
#include "workspace/pool.hpp"

namespace morvane::commands::system {
namespace {

using nlohmann::json;
using test_support::write_file;

constexpr const char* kRefusedPid =
    "ERR:Refusing to signal a process: 'pid' must be a process id between 1 and 2147483647";

std::string text_of(const Result<json>& result) {
  if (!result)
    return "ERR:" + result.error().message;
  return result->is_string() ? result->get<std::string>() : result->dump();
}

// What an answer shows of the key its row reads.
std::string whole(const Result<json>& result) {
  return text_of(result);
}
std::string comment_lines(const Result<json>& result) {
  return result ? "comment lines " + result->at("commentLines").dump() : text_of(result);
}
std::string port(const Result<json>& result) {
  return result ? "port " + result->at("port").dump() : text_of(result);
}
std::string any_listed(const Result<json>& result) {
  return result ? (result->empty() ? "none listed" : "some listed") : text_of(result);
}
std::string count(const Result<json>& result) {
  return result ? "count " + result->at("count").dump() : text_of(result);
}
std::string memory_text(const Result<json>& result) {
  return text_of(result).starts_with("MEMORY BREAKDOWN\n") ? "memory breakdown" : text_of(result);
}

enum class Kind { text, whole_number };

struct Row {
  const char* tool;
  // The key the row reads.
  const char* key;
  Kind kind;
  // A value of the key's kind.
  json given;
  // What the answer shows without the key, and with `given`.
  std::string absent;
  std::string taken;
  std::string (*shown)(const Result<json>&);
};

// Arguments in which the row's key is missing or of another kind.
std::vector<json> without_the_key(const Row& row) {
  const std::string key = row.key;
  std::string capital = key;
  capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
  const json given_object = {{key, row.given}};
  std::vector<json> cases = {
      json::object(),
      json::array(),
      nullptr,
      // A text holding the JSON of good arguments is not read as them, nor is the positional form.
      json(given_object.dump()),
      json::array({row.given}),
      {{capital, row.given}},
      {{"other", row.given}},
      {{key, nullptr}},
      {{key, true}},
      {{key, json::array({row.given})}},
      {{key, given_object}},
  };
  if (row.kind == Kind::text) {
    cases.push_back({{key, 7}});
    cases.push_back({{key, 2.5}});
  } else {
    cases.push_back({{key, row.given.dump()}});
    cases.push_back({{key, row.given.get<double>()}});
    cases.push_back({{key, -1}});
  }
  return cases;
}

class LenientRows : public ::testing::Test {
protected:
  morvane::shell::testing::Harness harness;
  test_support::TempFolder home_folder{"morvane-lenient-home"};
  test_support::ScopedEnv home{"HOME", home_folder.path().c_str()};
  test_support::TempFolder temp{"morvane-lenient"};
  tool_executor::ToolTable table;
  std::string ws;

  void SetUp() override {
    runners_test::clear_runner_tables();
    harness.start(morvane::shell::Builder());
    harness.handle().manage<workspace_executor::ExecutorPool>();
    morvane::system::add_tools(table);
    ws = std::filesystem::canonical(temp.path()).string();
  }
  void TearDown() override {
    workspace_executor::pool::close_all(harness.handle().state<workspace_executor::ExecutorPool>());
  }
  Result<json> call(const std::string& name, const json& args) {
    const tool_executor::ToolContext context{harness.handle(), ws, 1, "chat", nullptr};
    return tool_executor::execute_tool(table, context, name, args, CancellationToken());
  }
};

TEST_F(LenientRows, AKeyOfAnotherKindIsTheAbsentKey) {
  // The workspace and its folder "sub" differ in everything the rows read.
  write_file(temp.path() / "package.json", R"({"name":"ws","version":"1.0.0"})");
  write_file(temp.path() / "node_modules/dep-x/package.json", R"({"name":"dep-x","version":"1.2.3"})");
  write_file(temp.path() / ".env", "TOKEN=abcdefgh\n");
  write_file(temp.path() / "a.py", "# one\nx = 1\n");
  write_file(temp.path() / "sub/package.json", R"({"name":"sub","version":"1.0.0"})");
  write_file(temp.path() / "sub/node_modules/dep-y/package.json", R"({"name":"dep-y","version":"2.0.0"})");
  write_file(temp.path() / "sub/.env", "PLAIN=1\n");
  write_file(temp.path() / "sub/b.py", "# two\n# three\nx = 1\n");
  for (const json& memory : {json{{"key", "a"}, {"value", "1"}, {"category", "pref"}, {"workspace_path", "/w/a"}},
                             json{{"key", "b"}, {"value", "2"}, {"category", "note"}, {"workspace_path", ""}},
                             json{{"key", "c"}, {"value", "3"}, {"category", "pref"}, {"workspace_path", ""}}})
    ASSERT_TRUE(call("save_memory", memory).has_value()) << memory;

  const std::vector<Row> rows = {
      {"npm_list", "cwd", Kind::text, "sub", R"([{"dev":false,"name":"dep-x","version":"1.2.3"}])",
       R"([{"dev":false,"name":"dep-y","version":"2.0.0"}])", whole},
      {"list_env_vars", "cwd", Kind::text, "sub",
       R"({"count":1,"variables":[{"isSecret":true,"key":"TOKEN","value":"ab...gh"}]})",
       R"({"count":1,"variables":[{"isSecret":false,"key":"PLAIN","value":"1"}]})", whole},
      {"code_metrics", "path", Kind::text, "sub", "comment lines 3", "comment lines 2", comment_lines},
      // A port past 16 bits keeps its low 16.
      {"port_check", "port", Kind::whole_number, 70000, "port 0", "port 4464", port},
      {"process_list", "filter", Kind::text, "no-such-process-8c1f", "some listed", "none listed", any_listed},
      {"open", "target", Kind::text, "missing.txt", "ERR:Target path or URL is required",
       "ERR:Path does not exist: " + ws + "/missing.txt", whole},
      // It reads no key at all.
      {"get_app_memory_stats", "detail", Kind::text, "full", "memory breakdown", "memory breakdown", memory_text},
      {"list_memory", "category", Kind::text, "pref", "count 3", "count 2", count},
      {"list_memory", "workspace_path", Kind::text, "/w/a", "count 3", "count 1", count},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.tool) + " " + row.key);
    EXPECT_EQ(row.shown(call(row.tool, {{row.key, row.given}, {"other", 1}})), row.taken);
    for (const json& args : without_the_key(row))
      EXPECT_EQ(row.shown(call(row.tool, args)), row.absent) << args;
  }
}

TEST_F(LenientRows, KillSignalsOnlyAProcessAskedForAndForcesOnlyOnTrue) {
  const Row pid{"kill_process", "pid", Kind::whole_number, 4242, kRefusedPid, kRefusedPid, whole};
  for (const json& args : without_the_key(pid))
    EXPECT_EQ(text_of(call("kill_process", args)), kRefusedPid) << args;
  EXPECT_EQ(text_of(call("kill_process", {{"pid", 4294967296ULL}})), kRefusedPid);

  struct Force {
    json value;
    int signal;
  };
  const std::vector<Force> forces = {{true, SIGKILL}, {false, SIGTERM},   {"true", SIGTERM},
                                     {1, SIGTERM},    {nullptr, SIGTERM}, {json::array({true}), SIGTERM}};
  for (const Force& force : forces) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    EXPECT_EQ(text_of(call("kill_process", {{"pid", child}, {"force", force.value}})),
              R"({"message":"Killed process )" + std::to_string(child) + R"(","success":true})");
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == force.signal) << force.value;
  }
}

} // namespace
} // namespace morvane::commands::system
