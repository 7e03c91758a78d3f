// The MCP branch this folder sets on the tool table: a run's call passes the workspace profile's firewall, the
// interface's call (`call_mcp_tool`) goes straight to the MCP client.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/client_state.hpp"
#include "mcp/servers_file.hpp"
#include "mcp/tool_rows.hpp"
#include "shell/harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "tools/execute_tool.hpp"
#include "tools/tool_table.hpp"

namespace {

using namespace morvane;
using namespace morvane::commands::mcp_client::manager;
using namespace morvane::commands::tool_executor;

TEST(McpToolBranch, RunsPassTheFirewallAndTheInterfaceGoesStraightToTheClient) {
  test_support::TempFolder data;
  test_support::ScopedEnv home("XDG_DATA_HOME", data.path().c_str());
  shell::testing::Harness harness;
  harness.start(shell::Builder());
  auto app = harness.handle();
  auto manager = std::make_shared<McpClientManager>();
  app.manage_shared(
      std::make_shared<commands::mcp_client::McpClientState>(commands::mcp_client::McpClientState{manager}));
  // A server without a program: an admitted call fails in the client's own words.
  McpServerConfig config{"s", "Server S",
                         transport_config::Stdio{"no-such-mcp-server-program", {}, {}, std::nullopt, std::nullopt},
                         true, true};
  manager->register_lazy_server(config);
  user_settings::AppData stored{app.data_folder()};
  ASSERT_TRUE(user_settings::mcp_servers::upsert_config(stored, config));
  ASSERT_TRUE(user_settings::mcp_servers::set_profile_enabled(stored, 5, "s", false));

  ToolTable table;
  morvane::mcp::add_tools(table);
  const ToolContext context{app, "", 5, "chat", nullptr};
  const CancellationToken token;
  auto run = execute_tool(table, context, "mcp__s__echo", nlohmann::json::object(), token);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message.rfind("MCP server 'Server S' is not enabled for the current workspace profile.", 0), 0u)
      << run.error().message;
  auto direct = call_mcp_tool(table, context, "mcp__s__echo", nlohmann::json::object(), token);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message.rfind("MCP server 's' is not connected and reconnection failed: ", 0), 0u)
      << direct.error().message;
}

} // namespace
