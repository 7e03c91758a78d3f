/*
 * Turns named commands with JSON arguments into calls on the MCP client manager, the settings
 * store and the profile functions. Each row in the table pairs a command name with a thin wrapper
 * and a list of binders, which supply the wrapper's parameters from left to right. The wrappers
 * hold no state: they take the shared manager or the app handle per call, forward to the function
 * that does the work and pass its `Result` back. Work on live connections goes through the one
 * shared manager, while wrappers given just the app handle start from stored data.
 */
#include "mcp/admin.hpp"
#include "mcp/client_state.hpp"
#include "mcp/command_rows.hpp"
#include "mcp/profile_services.hpp"
#include "mcp/server_config.hpp"
#include "mcp/servers_file.hpp"
#include "rows/command_dsl.hpp"
#include "settings/profile_commands.hpp"
#include "shell/questions.hpp"

// The rows of the MCP client, and the workspace-profile rows that change profiles: a change closes the profile's
// pooled executor and switches MCP servers for the profile, which only this folder sees together.
namespace morvane::mcp {

namespace {

using namespace rows;
using McpClientState = commands::mcp_client::McpClientState;
using McpServerConfig = commands::mcp_client::manager::McpServerConfig;
using ProfileArgs = commands::semantic::ProfileArgs;
using TransportConfig = commands::mcp_client::manager::TransportConfig;
namespace profile = commands::semantic;

// Built anew for each command from the app's data folder, so no wrapper keeps a settings handle
// between calls.
user_settings::AppData app_data(const shell::AppHandle& app) {
  return user_settings::AppData{app.data_folder()};
}

// `profile_services(app)` is passed along with the data because a profile change also has effects
// outside the settings store; the update and delete wrappers pass it for the same reason.
Result<std::int32_t> add_workspace_profile(shell::AppHandle app, ProfileArgs args) {
  return profile::add_workspace_profile(app_data(app), args, profile_services(app));
}

Result<void> update_workspace_profile(shell::AppHandle app, std::int32_t id, ProfileArgs args) {
  return profile::update_workspace_profile(app_data(app), id, args, profile_services(app));
}

Result<void> delete_workspace_profile(shell::AppHandle app, std::int32_t id) {
  return profile::delete_workspace_profile(app_data(app), id, profile_services(app));
}

// The handle is unnamed because it isn't used, but it must stay in the signature while the row
// lists `AppParam{}` first. `request_id` selects the pending question, and the comment may be
// absent.
Result<void> confirm_mcp_removal(shell::AppHandle, std::shared_ptr<shell::PendingQuestions> questions,
                                 std::string request_id, bool confirmed, std::optional<std::string> comment) {
  return shell::answer_question(*questions, request_id, confirmed, std::move(comment));
}

using McpManagerState = std::shared_ptr<McpClientState>;
namespace mcp = commands::mcp_client;

// `state` is a shared pointer taken by value, so the holder outlives the call even if it blocks on
// a connect. `state->manager` is dereferenced without a check here and below, so the manager must
// be set before any of these commands runs.
Result<mcp::McpServerInfo> add_mcp_server(shell::AppHandle app, McpManagerState state, McpServerConfig config,
                                          CancellationToken token) {
  return mcp::add_server(app, *state->manager, std::move(config), token);
}

// The server and tool arrive as separate parts: for "mcp__docs__search" the caller sends "docs"
// and "search". With no token passed, `call_tool` falls back to `never_cancelled()`, so the caller
// can't stop the call early. It may connect the server first or answer a read-only tool from the
// cache.
Result<nlohmann::json> call_remote_mcp_tool(McpManagerState state, std::string server_id, std::string tool_name,
                                            nlohmann::json args) {
  return state->manager->call_tool(server_id, tool_name, args);
}

// Searches the extended PATH that MCP child processes get, not just this process's own. Building
// it may ask a login shell, so this can block for up to five seconds.
Result<std::vector<mcp::AvailableCommand>> detect_available_commands() {
  return mcp::detect_available_commands(mcp::McpClientManager::extended_path());
}

Result<mcp::McpServerInfo> disconnect_mcp_server(shell::AppHandle app, McpManagerState state, std::string server_id) {
  return mcp::disconnect_mcp_server(app, *state->manager, server_id);
}

Result<std::vector<McpServerConfig>> export_mcp_servers(shell::AppHandle app) {
  return mcp::export_mcp_servers(app);
}

Result<std::vector<mcp::LocalModelInfo>> get_local_models() {
  return mcp::get_local_models();
}

// The manager returns plain rows, which convert to a successful `Result`; this wrapper has no
// error text of its own. `list_mcp_servers` works the same way.
Result<std::vector<commands::mcp_client::manager::McpServerMemoryInfo>> get_mcp_memory_stats(McpManagerState state) {
  return state->manager->get_server_memory_stats();
}

Result<std::vector<mcp::ProfileMcpServer>>
get_workspace_profile_mcp_servers(shell::AppHandle app, McpManagerState state, std::int32_t profile_id) {
  return mcp::get_workspace_profile_mcp_servers(app, *state->manager, profile_id);
}

Result<std::vector<mcp::McpServerInfo>> import_mcp_servers(shell::AppHandle app, McpManagerState state,
                                                           std::vector<McpServerConfig> configs,
                                                           CancellationToken token) {
  return mcp::import_mcp_servers(app, *state->manager, std::move(configs), token);
}

Result<std::vector<mcp::McpServerInfo>> list_mcp_servers(McpManagerState state) {
  return state->manager->list_servers();
}

Result<mcp::McpServerInfo> reconnect_mcp_server(shell::AppHandle app, McpManagerState state, std::string server_id,
                                                CancellationToken token) {
  return mcp::reconnect_mcp_server(app, *state->manager, server_id, token);
}

// Needs a live connection: a server that isn't connected gives an error instead of being connected
// first, unlike a tool call. The returned tools carry their "mcp__" names.
Result<std::vector<mcp::RemoteToolSchema>> refresh_mcp_tools(McpManagerState state, std::string server_id,
                                                             CancellationToken token) {
  return state->manager->refresh_tools(server_id, token);
}

// Goes through the admin function rather than calling the manager's `remove_server` directly,
// since that one expects its caller to have disconnected the server first.
Result<void> remove_mcp_server(shell::AppHandle app, McpManagerState state, std::string server_id) {
  return mcp::remove_mcp_server(app, *state->manager, server_id);
}

// Receives the data folder but not the manager: the choice is stored per profile, separate from
// the server-wide switch in `toggle_mcp_server_enabled`.
Result<void> set_workspace_profile_mcp_server_enabled(shell::AppHandle app, std::int32_t profile_id,
                                                      std::string server_id, bool enabled) {
  return user_settings::mcp_servers::set_profile_enabled(app_data(app), profile_id, server_id, enabled);
}

// Takes a bare transport with neither app handle nor manager, so a configuration can be tried
// before any server is registered under an id.
Result<mcp::ConnectionTestResult> test_mcp_connection(TransportConfig transport, CancellationToken token) {
  return mcp::test_mcp_connection(std::move(transport), token);
}

Result<mcp::McpServerInfo> toggle_mcp_server_enabled(shell::AppHandle app, McpManagerState state, std::string server_id,
                                                     bool enabled, CancellationToken token) {
  return mcp::toggle_mcp_server_enabled(app, *state->manager, server_id, enabled, token);
}

} // namespace

// Appends to the table and leaves existing rows alone. The strings are the names callers use, so
// renaming a command or an argument key here breaks them even though the C++ still compiles.
void add_commands(std::vector<CommandEntry>& table) {
  // Workspace profiles
  table.push_back(command<&add_workspace_profile>("add_workspace_profile", AppParam{}, Flat<ProfileArgs>{}));
  table.push_back(command<&delete_workspace_profile>("delete_workspace_profile", AppParam{}, Arg<std::int32_t>{"id"}));
  table.push_back(command<&update_workspace_profile>("update_workspace_profile", AppParam{}, Arg<std::int32_t>{"id"},
                                                     Flat<ProfileArgs>{}));
  // MCP client
  table.push_back(command<&add_mcp_server>("add_mcp_server", AppParam{}, State<McpClientState>{"state"},
                                           Arg<McpServerConfig>{"config"}, Uncancelled{}));
  // There is no `Uncancelled{}` here because the wrapper has no token parameter; binders and
  // parameters must match in number, order and type.
  table.push_back(command<&call_remote_mcp_tool>("call_remote_mcp_tool", State<McpClientState>{"state"},
                                                 Arg<std::string>{"serverId"}, Arg<std::string>{"toolName"},
                                                 Arg<nlohmann::json>{"args"}));
  // The key "state" is the same as in the manager rows, but the type argument differs: this one
  // binds the pending questions.
  table.push_back(command<&confirm_mcp_removal>("confirm_mcp_removal", AppParam{},
                                                State<shell::PendingQuestions>{"state"}, Arg<std::string>{"requestId"},
                                                Arg<bool>{"confirmed"}, Opt<std::string>{"comment"}));
  table.push_back(command<&detect_available_commands>("detect_available_commands"));
  table.push_back(command<&disconnect_mcp_server>("disconnect_mcp_server", AppParam{}, State<McpClientState>{"state"},
                                                  Arg<std::string>{"serverId"}));
  table.push_back(command<&export_mcp_servers>("export_mcp_servers", AppParam{}));
  table.push_back(command<&get_local_models>("get_local_models"));
  table.push_back(command<&get_mcp_memory_stats>("get_mcp_memory_stats", State<McpClientState>{"state"}));
  table.push_back(command<&get_workspace_profile_mcp_servers>(
      "get_workspace_profile_mcp_servers", AppParam{}, State<McpClientState>{"state"}, Arg<std::int32_t>{"profileId"}));
  table.push_back(command<&import_mcp_servers>("import_mcp_servers", AppParam{}, State<McpClientState>{"state"},
                                               Arg<std::vector<McpServerConfig>>{"configs"}, Uncancelled{}));
  table.push_back(command<&list_mcp_servers>("list_mcp_servers", State<McpClientState>{"state"}));
  table.push_back(command<&reconnect_mcp_server>("reconnect_mcp_server", AppParam{}, State<McpClientState>{"state"},
                                                 Arg<std::string>{"serverId"}, Uncancelled{}));
  table.push_back(command<&refresh_mcp_tools>("refresh_mcp_tools", State<McpClientState>{"state"},
                                              Arg<std::string>{"serverId"}, Uncancelled{}));
  table.push_back(command<&remove_mcp_server>("remove_mcp_server", AppParam{}, State<McpClientState>{"state"},
                                              Arg<std::string>{"serverId"}));
  table.push_back(command<&set_workspace_profile_mcp_server_enabled>(
      "set_workspace_profile_mcp_server_enabled", AppParam{}, Arg<std::int32_t>{"profileId"},
      Arg<std::string>{"serverId"}, Arg<bool>{"enabled"}));
  table.push_back(
      command<&test_mcp_connection>("test_mcp_connection", Arg<TransportConfig>{"transport"}, Uncancelled{}));
  // Read against the wrapper, the five binders fill `app`, `state`, `server_id`, `enabled` and
  // `token` in turn. Argument keys are camelCase ("serverId") while the C++ parameters are
  // snake_case.
  table.push_back(command<&toggle_mcp_server_enabled>("toggle_mcp_server_enabled", AppParam{},
                                                      State<McpClientState>{"state"}, Arg<std::string>{"serverId"},
                                                      Arg<bool>{"enabled"}, Uncancelled{}));
}

} // namespace morvane::mcp
