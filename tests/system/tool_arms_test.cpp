// The system tools' arms through the tool executor: the command tool registered as the agent loop registers its
// calls, and the desktop and statistics tools, which act on this machine whatever the workspace.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/workspace_profiles.hpp"
#include "shell/harness.hpp"
#include "storage/database.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_folder.hpp"
#include "system/tool_rows.hpp"
#include "tools/execute_tool.hpp"
#include "workspace/pool.hpp"

namespace {

namespace profiles = morvane::user_settings::workspace_profiles;
namespace tool_executor = morvane::commands::tool_executor;
using morvane::CancellationToken;
using morvane::Result;
using morvane::test_support::ScopedEnv;
using morvane::test_support::SshServer;
using morvane::test_support::TempFolder;
using nlohmann::json;

constexpr const char* kRemote = "/projects/remote-app";

std::string text_of(const Result<json>& result) {
  if (!result)
    return "ERR:" + result.error().message;
  return result->is_string() ? result->get<std::string>() : result->dump();
}

class SystemToolArms : public ::testing::Test {
protected:
  SshServer server;
  ScopedEnv home{"HOME", server.home().c_str()};
  TempFolder data{"morvane-system-arms"};
  TempFolder local{"morvane-system-arms-local"};
  ScopedEnv data_home{"XDG_DATA_HOME", data.path().c_str()};
  morvane::shell::testing::Harness harness;
  tool_executor::ToolTable table;
  std::shared_ptr<tool_executor::ToolState> state = std::make_shared<tool_executor::ToolState>();

  void SetUp() override {
    tool_executor::add_tools(table);
    morvane::system::add_tools(table);
    harness.start(morvane::shell::Builder());
    harness.handle().manage<morvane::workspace_executor::ExecutorPool>();
    ASSERT_TRUE(morvane::database::initialize_database().has_value());
    profiles::WorkspaceProfile profile;
    profile.path = kRemote;
    profile.name = "remote";
    profile.type = "remote";
    profile.remote_host = "127.0.0.1";
    profile.remote_port = server.port();
    profile.remote_user = server.user();
    profile.remote_working_dir = server.workspace().string();
    ASSERT_TRUE(profiles::insert_profile(morvane::user_settings::AppData{harness.handle().data_folder()}, profile));
  }
  void TearDown() override {
    morvane::workspace_executor::pool::close_all(harness.handle().state<morvane::workspace_executor::ExecutorPool>());
  }

  Result<json> call(const std::string& workspace, const std::string& name, const json& args,
                    const CancellationToken& token = CancellationToken()) {
    const tool_executor::ToolContext context{harness.handle(), workspace, 1, "chat-1", state};
    return tool_executor::execute_tool(table, context, name, args, token);
  }
};

// The loop registers every call under its id before running it; the command tool registers its own run under the
// same id, which must release the loop's entry, not cancel the call that is about to answer.
TEST_F(SystemToolArms, ACommandRunAnswersItsOutputUnderTheLoopsRegistration) {
  for (const std::string& workspace : {local.path().string(), std::string(kRemote)}) {
    SCOPED_TRACE(workspace);
    const CancellationToken loop_entry;
    state->calls->insert("call-1", loop_entry, "chat-1");
    auto ran = call(workspace, "execute_command", {{"command", "echo hi"}, {"call_id", "call-1"}}, loop_entry);
    EXPECT_EQ(text_of(ran), "hi");
    EXPECT_FALSE(loop_entry.cancelled());
    EXPECT_FALSE(state->calls->contains("call-1"));
  }
  EXPECT_EQ(text_of(call(local.path().string(), "execute_command", json::object()))
                .rfind("ERR:Invalid arguments for tool 'execute_command': ", 0),
            0u);
}

TEST_F(SystemToolArms, DesktopAndStatisticsToolsActOnThisMachine) {
  // An SSH workspace changes nothing for them, and no connection is made.
  for (const std::string& workspace : {local.path().string(), std::string(kRemote)}) {
    EXPECT_NE(text_of(call(workspace, "get_system_info", json::object())).find("CPU"), std::string::npos);
    EXPECT_FALSE(text_of(call(workspace, "get_app_memory_stats", json::object())).starts_with("ERR:"));
  }
  EXPECT_EQ(server.log_count("Accepted publickey"), 0);

  struct Case {
    const char* tool;
    json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"open", json::object(), "ERR:Target path or URL is required"},
      {"open", {{"target", 7}}, "ERR:Target path or URL is required"},
      {"notify", {{"title", "Done"}}, "ERR:Invalid arguments for tool 'notify': Missing required field: 'body'."},
      {"get_system_info", "not an object", "ERR:Invalid arguments for tool 'get_system_info': "},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(text_of(call(local.path().string(), c.tool, c.args)).starts_with(c.expected))
        << c.tool << " " << c.args << ": " << text_of(call(local.path().string(), c.tool, c.args));

  EXPECT_EQ(text_of(call(kRemote, "notify", {{"title", "Build"}, {"body", "finished"}})),
            R"({"message":"Notification sent: 'Build'","success":true})");
  ASSERT_EQ(harness.shell->notifications().size(), 1u);
  // A relative target is looked up on this machine, where the remote folder does not exist.
  EXPECT_EQ(text_of(call(kRemote, "open", {{"target", "notes.txt"}})),
            "ERR:Path does not exist: /projects/remote-app/notes.txt");
}

} // namespace
