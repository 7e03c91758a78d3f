// The arms of the runner tools through a tool table, as the executor calls them: what each arm hands its body (the
// call's workspace as the memory scope and as the folder of relative paths), the reader's failures, and which
// tools follow the workspace to its SSH host and which stay on this machine.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runners_support.hpp"
#include "settings/workspace_profiles.hpp"
#include "shell/harness.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_folder.hpp"
#include "system/saved_python.hpp"
#include "system/tool_rows.hpp"
#include "tools/execute_tool.hpp"
#include "workspace/pool.hpp"

namespace morvane::commands::system {
namespace {

namespace profiles = user_settings::workspace_profiles;
using nlohmann::json;
using tool_executor::ToolContext;
using tool_executor::ToolTable;

// Calls the tools by name through a filled table, with the workspace given per call, so a test can
// send the same tool to a local folder or to an SSH profile.
class RunnerArms : public ::testing::Test {
protected:
  morvane::shell::testing::Harness harness;
  test_support::TempFolder temp{"morvane-arms"};
  ToolTable table;
  std::string ws;

  void SetUp() override {
    runners_test::clear_runner_tables();
    harness.start(morvane::shell::Builder());
    // The pool has to be in the application's state before a tool looks up a workspace, and
    // TearDown fetches it from there.
    harness.handle().manage<workspace_executor::ExecutorPool>();
    morvane::system::add_tools(table);
    ws = std::filesystem::canonical(temp.path()).string();
  }
  void TearDown() override {
    // Closes the pooled connections while the harness that owns the pool is still running.
    workspace_executor::pool::close_all(harness.handle().state<workspace_executor::ExecutorPool>());
  }
  // Adds an SSH workspace profile for `path`.
  void add_remote(const std::string& path, std::uint16_t port, const std::string& user, const std::string& folder) {
    profiles::WorkspaceProfile profile;
    profile.path = path;
    profile.name = path;
    profile.type = "remote";
    profile.remote_host = "127.0.0.1";
    profile.remote_port = port;
    profile.remote_user = user;
    profile.remote_working_dir = folder;
    auto id = profiles::insert_profile(user_settings::AppData{harness.handle().data_folder()}, profile);
    // A fatal assertion leaves just this helper, not the calling test, which goes on and fails at
    // its first call to that workspace.
    ASSERT_TRUE(id.has_value()) << id.error().message;
  }
  // Returns the result as JSON text, so an answer that is a string comes back in quotes and with
  // its line breaks escaped, while an error is plain text after "ERR:".
  std::string call(const std::string& name, const json& args, const std::string& workspace) {
    const ToolContext context{harness.handle(), workspace, 1, "chat", nullptr};
    auto result = tool_executor::execute_tool(table, context, name, args, CancellationToken());
    return result ? result->dump() : "ERR:" + result.error().message;
  }
};

TEST_F(RunnerArms, MemoryScopesComeFromTheCall) {
  EXPECT_EQ(call("save_memory", {{"key", "k"}, {"value", "scoped"}}, "/w/call"),
            R"({"message":"Memory saved: 'k'","success":true})");
  // An empty path differs from a missing one: it asks for the global memory. The same key
  // therefore yields two rows, one under the call's workspace and one with NULL.
  EXPECT_EQ(call("save_memory", {{"key", "k"}, {"value", "global"}, {"workspace_path", ""}}, "/w/call"),
            R"({"message":"Memory saved: 'k'","success":true})");
  EXPECT_EQ(runners_test::query_int("SELECT count(*) FROM agent_memory WHERE workspace_path = '/w/call'"), 1);
  EXPECT_EQ(runners_test::query_int("SELECT count(*) FROM agent_memory WHERE workspace_path IS NULL"), 1);
  // Recall searches every scope whatever the path says; listing takes only text filters.
  EXPECT_NE(call("recall_memory", {{"query", "glob"}, {"workspace_path", "/w/other"}}, "/w/x").find("\"global\""),
            std::string::npos);
  // A number as the path and a null category are ignored instead of refused, so both memories are
  // listed.
  EXPECT_NE(call("list_memory", {{"workspace_path", 5}, {"category", nullptr}}, "/w/x").find("\"count\":2"),
            std::string::npos);
  EXPECT_NE(call("list_memory", {{"workspace_path", "/w/call"}}, "/w/x").find("\"count\":1"), std::string::npos);
  // Deleting takes no default: without a path it is the global memory, the call's workspace notwithstanding.
  EXPECT_EQ(call("delete_memory", {{"key", "k"}}, "/w/call"), R"({"message":"Memory deleted: 'k'","success":true})");
  // The second delete fails because the global memory is gone, although the one saved for /w/call
  // under the same key still exists.
  EXPECT_EQ(call("delete_memory", {{"key", "k"}}, "/w/call"), "ERR:Memory 'k' not found");
  // The value is missing, so the arguments are refused.
  EXPECT_EQ(call("save_memory", {{"key", "k"}}, "/w/call").substr(0, 4), "ERR:");
}

TEST_F(RunnerArms, LocalFilesAreTakenFromTheCallsWorkspace) {
  std::ofstream(temp.path() / "a.txt") << "one\n";
  std::ofstream(temp.path() / "b.txt") << "two\n";
  // Both headers carry the name of the first file, also on the +++ side.
  EXPECT_EQ(call("diff_files", {{"file_a", "a.txt"}, {"file_b", "b.txt"}}, ws),
            R"({"addedLines":1,"diff":"--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n","removedLines":1,)"
            R"("unchangedLines":0})");
  EXPECT_EQ(call("sql_query", {{"db_path", "data.db"}, {"query", "CREATE TABLE t (x)"}}, ws),
            R"({"columns":[],"rows":[],"rowsAffected":0})");
  // The database is created by the query itself, and finding it here shows that the relative path
  // was taken from the workspace.
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "data.db"));
  EXPECT_EQ(call("execute_python", {{"code", "print(open('a.txt').read().strip())"}}, ws), R"("one")");
  EXPECT_EQ(call("execute_python", json::object(), ws), "ERR:Either 'code' or 'saved_python_name' must be provided.");
}

TEST_F(RunnerArms, SavedScriptsStayOnThisMachineEvenForAnUnreachableHost) {
  // Nothing listens on port 1: any tool that followed the workspace there would fail.
  add_remote("/remote/dead", 1, "nobody", "/srv");
  // Stored directly, not through a tool, so the steps below start from a script known to be on
  // this machine.
  ASSERT_TRUE(save_python_code("s", std::nullopt, "x = 1\n").has_value());
  EXPECT_TRUE(call("list_saved_python", json::object(), "/remote/dead").starts_with(R"("Saved Python scripts (1):\n)"));
  EXPECT_EQ(call("list_saved_python", {{"filter", "zz"}}, "/remote/dead"),
            R"("No saved Python scripts found matching the filter.")");
  // The diff is named after the script; the read that follows shows that the change was stored and
  // not merely displayed.
  EXPECT_EQ(call("patch_saved_python", {{"name", "s"}, {"search_text", "1"}, {"replace_text", "2"}}, "/remote/dead"),
            R"("--- a/s\n+++ b/s\n@@ -1 +1 @@\n-x = 1\n+x = 2\n")");
  EXPECT_NE(call("read_saved_python", {{"name", "s"}}, "/remote/dead").find("x = 2"), std::string::npos);
  // Leaving out search_text is refused, and the message has to name the missing field.
  const std::string reader = call("patch_saved_python", {{"name", "s"}, {"replace_text", "3"}}, "/remote/dead");
  EXPECT_TRUE(reader.starts_with("ERR:") && reader.find("search_text") != std::string::npos) << reader;
  EXPECT_EQ(call("delete_saved_python", {{"name", "s"}}, "/remote/dead"),
            R"("Successfully deleted saved Python 's'.")");
  // The Python runner follows the workspace and fails with the executor's text; nothing runs here instead.
  const std::string python = call("execute_python", {{"code", "open('ran-here', 'w')"}}, "/remote/dead");
  EXPECT_TRUE(python.starts_with("ERR:")) << python;
  // The relative path is looked up in the test process's own current folder.
  EXPECT_FALSE(std::filesystem::exists("ran-here"));
}

TEST_F(RunnerArms, SshWorkspacesRunOnTheHost) {
  test_support::SshServer server;
  test_support::ScopedEnv home{"HOME", server.home().c_str()};
  add_remote("/remote/live", server.port(), server.user(), server.workspace().string());
  // These files exist in the server's folder but not in the local one, so a tool that stayed on
  // this machine could not find them.
  std::ofstream(server.workspace() / "a.txt") << "one\n";
  std::ofstream(server.workspace() / "b.txt") << "one\n";
  // Identical files give an empty diff with all counts at 0, unchangedLines included, although
  // they share a line.
  EXPECT_EQ(call("diff_files", {{"file_a", "a.txt"}, {"file_b", "b.txt"}}, "/remote/live"),
            R"({"addedLines":0,"diff":"","removedLines":0,"unchangedLines":0})");
  // Column b comes before a, which shows that the order of the query is kept and not sorted by
  // name.
  EXPECT_EQ(call("sql_query", {{"db_path", "h.db"}, {"query", "SELECT 2 AS b, 1 AS a"}}, "/remote/live"),
            R"({"columns":["b","a"],"rows":[[2,1]],"rowsAffected":0})");
  // Passing the path through json adds the quotes and escapes that call() returns for a string.
  EXPECT_EQ(call("execute_python", {{"code", "print(os.getcwd())"}}, "/remote/live"),
            json(server.workspace().string()).dump());
  // The server is local to this test and stops before TearDown runs, so the connections are closed
  // here while it still answers.
  workspace_executor::pool::close_all(harness.handle().state<workspace_executor::ExecutorPool>());
}

} // namespace
} // namespace morvane::commands::system
