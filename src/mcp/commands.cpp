#include "mcp/client_state.hpp"
#include "mcp/command_rows.hpp"
#include "mcp/confirmation.hpp"
#include "mcp/profile_services.hpp"
#include "mcp/server_config.hpp"
#include "rows/command_dsl.hpp"
#include "settings/profile_commands.hpp"
#include "system/connectivity.hpp"

// The rows of the MCP client, and the workspace-profile rows that change profiles: a change closes the profile's
// pooled executor and switches MCP servers for the profile, which only this folder sees together.
namespace morvane::mcp {

namespace {

using namespace rows;
using ConnectivityState = commands::connectivity::ConnectivityState;
using McpClientState = commands::mcp_client::McpClientState;
using McpConfirmationState = commands::mcp_client::McpConfirmationState;
using McpServerConfig = commands::mcp_client::manager::McpServerConfig;
using ProfileArgs = commands::semantic::ProfileArgs;
using TransportConfig = commands::mcp_client::manager::TransportConfig;
namespace profile = commands::semantic;

user_settings::AppData app_data(const shell::AppHandle& app) {
  return user_settings::AppData{app.data_folder()};
}

Result<std::int32_t> add_workspace_profile(shell::AppHandle app, ProfileArgs args) {
  return profile::add_workspace_profile(app_data(app), args, profile_services(app));
}

Result<void> update_workspace_profile(shell::AppHandle app, std::int32_t id, ProfileArgs args) {
  return profile::update_workspace_profile(app_data(app), id, args, profile_services(app));
}

Result<void> delete_workspace_profile(shell::AppHandle app, std::int32_t id) {
  return profile::delete_workspace_profile(app_data(app), id, profile_services(app));
}

Result<void> confirm_mcp_removal(shell::AppHandle, std::shared_ptr<McpConfirmationState> state, std::string request_id,
                                 bool confirmed, std::optional<std::string> comment) {
  return commands::mcp_client::confirm_mcp_removal(*state, request_id, confirmed, std::move(comment));
}

} // namespace

void add_commands(std::vector<CommandEntry>& table) {
  // Workspace profiles
  table.push_back(
      command<&add_workspace_profile>("add_workspace_profile", Mode::async, AppParam{}, Flat<ProfileArgs>{}));
  table.push_back(
      command<&delete_workspace_profile>("delete_workspace_profile", Mode::async, AppParam{}, Arg<std::int32_t>{"id"}));
  table.push_back(command<&update_workspace_profile>("update_workspace_profile", Mode::async, AppParam{},
                                                     Arg<std::int32_t>{"id"}, Flat<ProfileArgs>{}));
  // MCP client
  table.push_back(pending("add_mcp_server", Mode::async, AppParam{}, State<McpClientState>{"state"},
                          Arg<McpServerConfig>{"config"}));
  table.push_back(pending("call_remote_mcp_tool", Mode::async, State<McpClientState>{"state"},
                          Arg<std::string>{"serverId"}, Arg<std::string>{"toolName"}, Arg<nlohmann::json>{"args"}));
  table.push_back(command<&confirm_mcp_removal>("confirm_mcp_removal", Mode::async, AppParam{},
                                                State<McpConfirmationState>{"state"},
                          Arg<std::string>{"requestId"}, Arg<bool>{"confirmed"}, Opt<std::string>{"comment"}));
  table.push_back(pending("detect_available_commands", Mode::async));
  table.push_back(pending("disconnect_mcp_server", Mode::async, AppParam{}, State<McpClientState>{"state"},
                          Arg<std::string>{"serverId"}));
  table.push_back(pending("export_mcp_servers", Mode::async, AppParam{}));
  table.push_back(pending("get_local_models", Mode::async));
  table.push_back(pending("get_mcp_memory_stats", Mode::async, State<McpClientState>{"state"}));
  table.push_back(pending("get_mcp_tools", Mode::async, AppParam{}, State<McpClientState>{"mcpClientState"},
                          State<ConnectivityState>{"connectivityState"}, Opt<std::int32_t>{"workspaceProfileId"}));
  table.push_back(pending("get_workspace_profile_mcp_servers", Mode::async, AppParam{}, State<McpClientState>{"state"},
                          Arg<std::int32_t>{"profileId"}));
  table.push_back(pending("import_mcp_servers", Mode::async, AppParam{}, State<McpClientState>{"state"},
                          Arg<std::vector<McpServerConfig>>{"configs"}));
  table.push_back(pending("list_mcp_servers", Mode::async, State<McpClientState>{"state"}));
  table.push_back(pending("reconnect_mcp_server", Mode::async, AppParam{}, State<McpClientState>{"state"},
                          Arg<std::string>{"serverId"}));
  table.push_back(
      pending("refresh_mcp_tools", Mode::async, State<McpClientState>{"state"}, Arg<std::string>{"serverId"}));
  table.push_back(pending("remove_mcp_server", Mode::async, AppParam{}, State<McpClientState>{"state"},
                          Arg<std::string>{"serverId"}));
  table.push_back(pending("set_workspace_profile_mcp_server_enabled", Mode::async, AppParam{},
                          Arg<std::int32_t>{"profileId"}, Arg<std::string>{"serverId"}, Arg<bool>{"enabled"}));
  table.push_back(pending("test_mcp_connection", Mode::async, Arg<TransportConfig>{"transport"}));
  table.push_back(pending("toggle_mcp_server_enabled", Mode::async, AppParam{}, State<McpClientState>{"state"},
                          Arg<std::string>{"serverId"}, Arg<bool>{"enabled"}));
}

} // namespace morvane::mcp
