// The arms of the developer and system tools in an application: the keys read leniently and their defaults, the
// typed records, the workspace folder as the default, and the routing of an SSH workspace to its executor (with no
// run on this machine when the executor cannot be had).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/workspace_profiles.hpp"
#include "shell/harness.hpp"
#include "storage/database.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_folder.hpp"
#include "system/tool_rows.hpp"
#include "tools/execute_tool.hpp"
#include "tools/tool_table.hpp"
#include "workspace/pool.hpp"
#include "workspace/remote_router.hpp"

namespace {

namespace profiles = morvane::user_settings::workspace_profiles;
namespace te = morvane::commands::tool_executor;
using morvane::test_support::ScopedEnv;
using morvane::test_support::SshServer;
using morvane::test_support::TempFolder;
using morvane::test_support::write_file;
using nlohmann::json;

// This path serves as the key of the stored profile; the folder it stands for on the host is the
// server's own workspace.
constexpr const char* kRemoteWorkspace = "/projects/remote-dev";

// Runs tools through the real table and executor against two workspaces: a plain local folder, and
// a path whose profile points to an SSH server started for the test. The members depend on their
// order: the server exists before HOME is pointed at its home, and both variables are set before
// the harness is built.
class DevToolArms : public ::testing::Test {
protected:
  SshServer server;
  ScopedEnv home{"HOME", server.home().c_str()};
  TempFolder data{"morvane-dev-arms"};
  ScopedEnv data_home{"XDG_DATA_HOME", data.path().c_str()};
  TempFolder local{"morvane-dev-local"};
  morvane::shell::testing::Harness harness;
  te::ToolTable table;

  void SetUp() override {
    harness.start(morvane::shell::Builder());
    // The pool must be registered as application state before any call, since TearDown and the
    // tests fetch it from there by type.
    harness.handle().manage<morvane::workspace_executor::ExecutorPool>();
    ASSERT_TRUE(morvane::database::initialize_database().has_value());
    profiles::WorkspaceProfile profile;
    profile.path = kRemoteWorkspace;
    profile.name = "remote";
    profile.type = "remote";
    profile.remote_host = "127.0.0.1";
    profile.remote_port = server.port();
    profile.remote_user = server.user();
    profile.remote_working_dir = server.workspace().string();
    // The profile goes into the data folder of the running application, so the harness must have
    // started and the database must be initialized first.
    ASSERT_TRUE(profiles::insert_profile(morvane::user_settings::AppData{harness.handle().data_folder()}, profile));
    morvane::system::add_tools(table);
  }
  void TearDown() override {
    // Closes the pooled connections while the server and the harness still exist, as members are
    // destroyed only after TearDown.
    morvane::workspace_executor::pool::close_all(harness.handle().state<morvane::workspace_executor::ExecutorPool>());
  }

  // The workspace path alone decides where a tool runs: the arguments have the same form for a
  // local folder and for the remote one.
  morvane::Result<json> call(const std::string& workspace, const std::string& name, const json& args) {
    const te::ToolContext context{harness.handle(), workspace, 1, "", nullptr};
    return te::execute_tool(table, context, name, args, morvane::CancellationToken());
  }
  morvane::Result<json> here(const std::string& name, const json& args) {
    return call(local.path().string(), name, args);
  }
  // Counts successful key logins in the server's log, which shows whether a call opened a
  // connection at all.
  int logins() const { return server.log_count("Accepted publickey"); }
};

TEST_F(DevToolArms, KeysTheirDefaultsAndTheWorkspaceFolder) {
  // An integer keeps its low 16 bits, so 70000 - 65536 = 4464. Text, a float and a negative number
  // read as 0, and so does the last case, where the arguments are one JSON text and not an object.
  // None of these is an error.
  for (const auto& [args, port] : std::vector<std::pair<json, int>>{{{{"port", 70000}}, 4464},
                                                                    {{{"port", "3000"}}, 0},
                                                                    {{{"port", 3000.0}}, 0},
                                                                    {{{"port", -1}}, 0},
                                                                    {"{\"port\": 80}", 0}}) {
    auto checked = here("port_check", args);
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    EXPECT_EQ(checked->at("port"), port) << args;
  }

  write_file(local.path() / ".env", "TOKEN=abcdefgh\n");
  write_file(local.path() / "src/a.py", "# one\nx = 1\n");
  write_file(local.path() / "node_modules/dep-x/package.json", R"({"name":"dep-x","version":"1.2.3"})");
  write_file(local.path() / "package.json", R"({"name":"ws","version":"1.0.0"})");
  // A cwd that is not a text means the workspace folder.
  auto env = here("list_env_vars", {{"cwd", 7}});
  ASSERT_TRUE(env.has_value()) << env.error().message;
  // The dump has its keys in sorted order, so comparing the whole text is stable. A secret value
  // shows just its first and last two characters.
  EXPECT_EQ(env->dump(), R"({"count":1,"variables":[{"isSecret":true,"key":"TOKEN","value":"ab...gh"}]})");
  auto metrics = here("code_metrics", {{"path", 5}});
  ASSERT_TRUE(metrics.has_value()) << metrics.error().message;
  // The one comment line is "# one" in src/a.py, which shows that the number given as path was
  // replaced by the workspace folder.
  EXPECT_EQ(metrics->at("commentLines"), 1);
  auto packages = here("npm_list", {{"cwd", false}});
  ASSERT_TRUE(packages.has_value()) << packages.error().message;
  // The workspace's package.json declares no dependencies, so this entry comes from the installed
  // folder under node_modules.
  EXPECT_EQ(packages->dump(), R"([{"dev":false,"name":"dep-x","version":"1.2.3"}])");
  // A filter that is not a text is dropped and does not fail the call, so processes are still
  // listed.
  EXPECT_TRUE(here("process_list", {{"filter", 5}})->size() > 0);

  // Typed records fail in the reader and run nothing.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{{"run_tests", {{"framework", 5}}},
                                                                            {"get_env_var", json::object()},
                                                                            {"lint", {{"files", "a.js"}}},
                                                                            {"npm_install", {{"dev", "yes"}}}})
    EXPECT_FALSE(here(name, args).has_value()) << name;
  // The lookup ignores case, and the answer carries the key as the .env file spells it.
  EXPECT_EQ(here("get_env_var", {{"key", "token"}})->at("key"), "TOKEN");
}

TEST_F(DevToolArms, KillSignalsOnlyAProcessAskedFor) {
  // Unlike a port, a pid is not converted. 4294967296 is 2^32, which cut to 32 bits would be 0,
  // and kill() takes 0 or a negative number to mean a process group.
  for (const json& args :
       {json::object(), json{{"pid", -5}}, json{{"pid", 4294967296ULL}}, json{{"pid", "42"}}, json{{"pid", 42.0}}}) {
    auto refused = here("kill_process", args);
    ASSERT_FALSE(refused.has_value()) << args;
    EXPECT_EQ(refused.error().message,
              "Refusing to signal a process: 'pid' must be a process id between 1 and 2147483647");
  }
  // Zero is a proper integer and gets its own message; passed to kill(), it would signal the
  // caller's whole group, this test included.
  EXPECT_EQ(here("kill_process", {{"pid", 0}}).error().message,
            "Refusing to signal process 0: a process id lies between 1 and 2147483647");

  // The test signals a process of its own. If exec fails, _exit ends the child without running the
  // test program's exit handlers a second time.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // "true" as a text is not the boolean: the graceful signal.
  auto killed = here("kill_process", {{"pid", child}, {"force", "true"}});
  ASSERT_TRUE(killed.has_value()) << killed.error().message;
  EXPECT_EQ(killed->dump(), R"({"message":"Killed process )" + std::to_string(child) + R"(","success":true})");
  int status = 0;
  ::waitpid(child, &status, 0);
  // Ending by SIGTERM and not SIGKILL proves that the text "true" did not count as force.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(DevToolArms, AnSshWorkspaceRunsOnItsHostOrNowhere) {
  // code_metrics stays on this machine, where the remote folder does not exist, and opens no connection.
  EXPECT_EQ(call(kRemoteWorkspace, "code_metrics", json::object()).error().message,
            std::string("Path not found: ") + kRemoteWorkspace);
  // Must be checked before the next call, which has to reach the host and may log in.
  EXPECT_EQ(logins(), 0);

  // The file exists on the host's side only, so finding the value proves that the tool ran there.
  // The key is again matched without regard to case.
  write_file(server.workspace() / ".env", "HOST_ONLY=yes\n");
  auto env = call(kRemoteWorkspace, "get_env_var", {{"key", "host_only"}});
  ASSERT_TRUE(env.has_value()) << env.error().message;
  EXPECT_EQ(env->at("value"), "yes");

  server.stop();
  // With the server stopped, dropping the pooled connections makes the next call connect anew,
  // which must fail.
  morvane::workspace_executor::pool::close_all(harness.handle().state<morvane::workspace_executor::ExecutorPool>());
  // Taking the error from the router itself lets the checks below compare messages without fixing
  // their wording.
  const auto failure = morvane::commands::remote_router::executor_for_path(harness.handle(), kRemoteWorkspace);
  ASSERT_FALSE(failure.has_value());
  // A project that would lint here: nothing runs on this machine instead.
  write_file(local.path() / "package.json", "{}");
  // The cwd is an existing local folder, so a tool that fell back to this machine would give a
  // result or a different error.
  for (const char* name : {"lint", "run_tests", "npm_list", "list_env_vars", "port_check", "process_list"})
    EXPECT_EQ(call(kRemoteWorkspace, name, {{"cwd", local.path().string()}}).error().message, failure.error().message)
        << name;
  // An npm install on this machine would have left this folder behind.
  EXPECT_FALSE(std::filesystem::exists(local.path() / "node_modules"));
  // A request is routed to the host too: sent from here, it would fail with a connection error of
  // its own and not with the router's message.
  EXPECT_EQ(call(kRemoteWorkspace, "http_request", {{"method", "GET"}, {"url", "http://127.0.0.1:9/"}}).error().message,
            failure.error().message);
}

} // namespace
