/*
 * Binds the agent's functions to the command names in the table that add_commands fills. Each
 * entry pairs a function with descriptors saying where its arguments come from: the app, the
 * calling window, shared state or the call's own parameters. Two thin wrappers reduce the calling
 * window to its label before handing the run on, while the tool listing does its own work by
 * joining the built-in catalogue with the MCP entries.
 */
#include "agent/command_rows.hpp"
#include "agent/run_commands.hpp"
#include "agent/run_params.hpp"
#include "agent/tool_catalogue.hpp"
#include "mcp/admin.hpp"
#include "providers/app_client.hpp"
#include "rows/command_dsl.hpp"
#include "system/connectivity.hpp"
#include "system/live_tier.hpp"
#include "tools/tool_state.hpp"

namespace morvane::agent {

namespace {

using namespace rows;
using AgentWorkflowParams = commands::agent::AgentWorkflowParams;
using AppClient = providers::AppClient;
using LaunchWorkflowParams = commands::agent::workflow_launcher::LaunchWorkflowParams;
using LiveTierState = commands::live_tier::LiveTierState;
using ToolState = commands::tool_executor::ToolState;

// Runs answer the window they were started from.
Result<void> run_agent_workflow(shell::AppHandle app, CallingWindow window, std::shared_ptr<AppClient> client,
                                std::shared_ptr<ToolState> tools, std::shared_ptr<LiveTierState> tier,
                                AgentWorkflowParams params) {
  return commands::agent::run_agent_workflow(app, window.label, std::move(client), std::move(tools), std::move(tier),
                                             std::move(params));
}

Result<commands::message_tree::SendMessageResult>
launch_workflow(shell::AppHandle app, CallingWindow window, std::shared_ptr<AppClient> client,
                std::shared_ptr<ToolState> tools, std::shared_ptr<LiveTierState> tier, LaunchWorkflowParams params) {
  return commands::agent::workflow_launcher::launch_workflow(app, window.label, std::move(client), std::move(tools),
                                                             std::move(tier), std::move(params));
}

// The built-in catalogue, read anew, then the MCP tools the profile may see.
Result<nlohmann::ordered_json> get_mcp_tools(shell::AppHandle app,
                                             std::shared_ptr<commands::mcp_client::McpClientState> mcp,
                                             std::shared_ptr<commands::connectivity::ConnectivityState> connectivity,
                                             std::optional<std::int32_t> profile_id) {
  // The ordered JSON type keeps the keys of each tool in the order the catalogue text has them.
  nlohmann::ordered_json tools;
  try {
    // Parsing throws on malformed text; the catch turns that into a failed result, so the
    // exception does not leave the command.
    tools = nlohmann::ordered_json::parse(commands::agent::builtin_tool_catalogue_text());
  } catch (const nlohmann::json::exception& error) {
    return fail("{}", error.what());
  }
  // The online state is read at the time of the call, so two calls with the same profile can be
  // given different states.
  auto entries =
      MORVANE_TRY(commands::mcp_client::mcp_tool_entries(app, *mcp->manager, connectivity->is_online(), profile_id));
  // Appended after the built-in tools, in the order received. The catalogue has to be a JSON array
  // for this, since push_back of a value does not work on an object.
  for (auto& entry : entries)
    tools.push_back(std::move(entry));
  return tools;
}

} // namespace

// The descriptors of an entry follow the parameter order of its function, so a parameter added,
// removed or moved in a wrapper above needs the same change here.
void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(command<&commands::agent::extend_agent_loops>(
      "extend_agent_loops", Arg<std::string>{"chatId"}, Arg<std::uint32_t>{"count"}, State<ToolState>{"state"}));
  // The profile id is optional: its parameter is a std::optional, passed on unchanged to the MCP
  // listing.
  table.push_back(command<&get_mcp_tools>(
      "get_mcp_tools", AppParam{}, State<commands::mcp_client::McpClientState>{"mcpClientState"},
      State<commands::connectivity::ConnectivityState>{"connectivityState"}, Opt<std::int32_t>{"workspaceProfileId"}));
  // WindowParam supplies the calling window, from which the wrapper takes the label, so the caller
  // does not name its window in `params`.
  table.push_back(command<&launch_workflow>("launch_workflow", AppParam{}, WindowParam{}, State<AppClient>{"appClient"},
                                            State<ToolState>{"toolState"}, State<LiveTierState>{"liveTier"},
                                            Arg<LaunchWorkflowParams>{"params"}));
  table.push_back(command<&run_agent_workflow>("run_agent_workflow", AppParam{}, WindowParam{},
                                               State<AppClient>{"appClient"}, State<ToolState>{"toolState"},
                                               State<LiveTierState>{"liveTier"}, Arg<AgentWorkflowParams>{"params"}));
}

} // namespace morvane::agent
