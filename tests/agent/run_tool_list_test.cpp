// The MCP tools a run is offered: the connected servers the run's workspace profile has switched on, behind the
// built-in catalogue; none when the stored server list cannot be read.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/log_target.hpp"
#include "agent/system_prompt_tools.hpp"
#include "agent/tool_catalogue.hpp"
#include "files/tool_rows.hpp"
#include "llm/event_recorder.hpp"
#include "loop_fixture.hpp"
#include "mcp/client_state.hpp"
#include "mcp/mcp_peers.hpp"
#include "mcp/servers_file.hpp"
#include "settings/workspace_settings.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "system/connectivity.hpp"
#include "tools/execute_tool.hpp"

namespace {

using namespace morvane;
using namespace morvane::commands::agent::orchestrator;
namespace servers = user_settings::mcp_servers;

// An executor over the web tools' rows, whose traits say which tools a plain chat is offered.
std::shared_ptr<commands::tool_executor::AgentToolExecutor> web_tools() {
  // The lambda runs on the first call only; later fixtures reuse the finished table, which stays
  // const.
  static const commands::tool_executor::ToolTable table = [] {
    commands::tool_executor::ToolTable built;
    files::add_tools(built);
    return built;
  }();
  return std::make_shared<commands::tool_executor::TableToolExecutor>(table);
}

class RunToolList : public ::testing::Test {
protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with a
  // half-prepared server. The server is stored first, then switched off for profile 2, then
  // connected.
  void SetUp() override {
    // The state is built around the fixture's own manager, so the server connected through
    // `manager` at the end of SetUp is the one the app state holds.
    recorder.app().manage_shared(
        std::make_shared<commands::mcp_client::McpClientState>(commands::mcp_client::McpClientState{manager}));
    recorder.app().manage<commands::connectivity::ConnectivityState>();
    auto config = test_support::scripted("paged", "paged");
    ASSERT_TRUE(servers::upsert_config(services.data, config));
    // Only profile 2 gets a stored setting. Profile 3 and a run without a profile have none, and
    // the tests expect both to be offered the server's tools.
    ASSERT_TRUE(servers::set_profile_enabled(services.data, 2, "paged", false));
    ASSERT_TRUE(manager->connect_server(config));
  }
  // The names of the tool list a run of `mode` under `profile` is given.
  std::vector<std::string> names(const std::string& mode, std::optional<std::int32_t> profile) {
    commands::agent::AgentWorkflowParams params;
    params.mode = mode;
    params.model = "grok-test";
    params.workspace_profile_id = profile;
    // The list starts empty, so each name returned was put there by apply_tool_list.
    params.tools_schema = nlohmann::json::array();
    apply_tool_list(services, params, commands::workspace_settings::WorkspaceSettings{});
    std::vector<std::string> out;
    for (const auto& tool : params.tools_schema)
      out.push_back(tool["name"]);
    return out;
  }
  // Filters by the mcp__ prefix and keeps the order, so callers can compare the result with an
  // ordered list.
  static std::vector<std::string> mcp_only(const std::vector<std::string>& all) {
    std::vector<std::string> out;
    for (const auto& name : all)
      if (name.starts_with("mcp__"))
        out.push_back(name);
    return out;
  }

  // Members are built in this order and destroyed in reverse. `services` uses the recorder and the
  // folder path, so both must be declared before it.
  llm_test::EventRecorder recorder;
  test_support::TempFolder folder{"morvane-run-tools"};
  RunServices services = agent_test::test_services(recorder, folder.path() / "data", web_tools());
  std::shared_ptr<commands::mcp_client::manager::McpClientManager> manager =
      std::make_shared<commands::mcp_client::manager::McpClientManager>();
};

TEST_F(RunToolList, EnabledServersToolsFollowTheCatalogueInFunctionShape) {
  const std::vector<std::string> paged{"mcp__paged__page_0", "mcp__paged__page_1", "mcp__paged__page_2"};
  // A run without a profile is offered the server just like one whose profile never switched it
  // off.
  EXPECT_EQ(mcp_only(names("single", std::nullopt)), paged);
  EXPECT_EQ(mcp_only(names("single", 3)), paged);
  EXPECT_TRUE(mcp_only(names("single", 2)).empty());
  // A plain chat keeps its two harmless tools only, each whole in function shape.
  EXPECT_EQ(names("regular", 3), (std::vector<std::string>{"get_weather", "search_youtube"}));
  commands::agent::AgentWorkflowParams chat;
  chat.mode = "regular";
  chat.tools_schema = nlohmann::json::array();
  apply_tool_list(services, chat, commands::workspace_settings::WorkspaceSettings{});
  for (const auto& tool : chat.tools_schema) {
    const auto& catalogue = commands::agent::builtin_tool_catalogue();
    // The catalogue entry is looked up by name because a plain chat gets a short selection, so
    // positions in the two lists do not correspond.
    auto entry = std::find_if(catalogue.begin(), catalogue.end(),
                              [&](const auto& listed) { return listed["name"] == tool["name"]; });
    ASSERT_NE(entry, catalogue.end());
    EXPECT_EQ(tool, commands::agent::to_function_shape(*entry));
    EXPECT_TRUE(tool["parameters"].is_object()) << tool["name"];
  }

  commands::agent::AgentWorkflowParams params;
  params.mode = "single";
  params.tools_schema = nlohmann::json::array();
  apply_tool_list(services, params, commands::workspace_settings::WorkspaceSettings{});
  auto first_mcp = std::find_if(params.tools_schema.begin(), params.tools_schema.end(),
                                [](const auto& tool) { return tool["name"] == "mcp__paged__page_0"; });
  ASSERT_NE(first_mcp, params.tools_schema.end());
  // The whole object is compared, so an additional member or a changed schema fails as well as a
  // wrong name.
  EXPECT_EQ(*first_mcp, nlohmann::json::parse(R"({"type": "function", "name": "mcp__paged__page_0",
      "description": "Tool of page 0",
      "parameters": {"type": "object", "properties": {"text": {"type": "string"}}}})"));
  // The server offers page_0 to page_2, so three steps past the first lands just behind the MCP
  // block, where list_skills is expected.
  EXPECT_EQ((first_mcp + 3)->at("name"), "list_skills");
}

TEST_F(RunToolList, AnUnreadableServerListOffersNoMcpTools) {
  // A lone brace is not valid JSON. It replaces the file SetUp wrote while the server stays
  // connected, so an empty MCP list can only come from the failed read.
  test_support::write_file(folder.path() / "data" / "user_settings" / "mcp_servers.json", "{");
  // The capture is taken before the tool list is built, so that the warning is among its lines.
  auto& log = test_support::CapturedLog::of(kOrchestratorLogTarget, logger::Level::Warn);
  auto all = names("single", 3);
  EXPECT_TRUE(mcp_only(all).empty());
  EXPECT_FALSE(all.empty());
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind with position 0 is a starts-with test. The parser's own message follows the prefix and
  // is left open.
  EXPECT_EQ(log.lines()[0].rfind("WARN [WorkspaceSettings] Failed to get profile MCP server enabled state: Failed to "
                                 "parse mcp_servers.json: ",
                                 0),
            0u);
}

} // namespace
