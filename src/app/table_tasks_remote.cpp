/*
 * Builds the command rows for tasks, sub-agents, the MCP client, semantic indexing and remote
 * access. Only the remote access rows are bound to functions; the groups before them are declared
 * with pending, from a name, a run mode and parameters. Two small wrappers give plain values the
 * Result shape that bound functions return. add_tasks_to_remote appends everything to the caller's
 * vector, and the objects that outlive a call, such as the MCP client state, are requested through
 * State entries.
 */
#include "app/command_dsl.hpp"
#include "app/table_parts.hpp"
#include "mcp/server_config.hpp"
#include "remote/lan.hpp"
#include "remote/messages.hpp"
#include "remote/relay.hpp"
#include "remote/server.hpp"
#include "tasks/queue_records.hpp"

namespace morvane::app::table {

namespace {

using namespace dsl;
using McpServerConfig = commands::mcp_client::manager::McpServerConfig;
using QueueMessageParams = commands::pending_queue::QueueMessageParams;
using TransportConfig = commands::mcp_client::manager::TransportConfig;
using WsInvokeResult = commands::remote_server::WsInvokeResult;
using ConnectivityState = commands::connectivity::ConnectivityState;
using McpClientState = commands::mcp_client::McpClientState;
using McpConfirmationState = commands::mcp_client::McpConfirmationState;
namespace remote = commands::remote_server;

// The remote-access answers that cannot fail, in the shape every row answers.
Result<std::string> lan_ip() {
  // The plain string converts to a successful Result, so callers of this row never see an error,
  // only whatever text get_lan_ip gives.
  return remote::get_lan_ip();
}
Result<remote::RemoteServerStatus> remote_server_status() {
  return remote::get_remote_server_status();
}

} // namespace

// Only appends, so earlier rows in the vector are left as they are. For the pending rows the
// parameter lists here are written by hand, with no function next to them to compare against.
void add_tasks_to_remote(std::vector<CommandEntry>& rows) {
  // Tasks and message queue
  rows.push_back(pending("cleanup_immune_task", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(pending("clear_tasks", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  // status is a plain string here and in update_task_status, so the parameter type accepts any
  // text and does not enforce a set of states.
  rows.push_back(pending("clear_tasks_by_status", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                         Arg<std::string>{"status"}));
  // Only the chat and the title are required; a task can be created without a description or a
  // parent.
  rows.push_back(pending("create_task", Mode::async, AppParam{}, Arg<std::string>{"chatId"}, Arg<std::string>{"title"},
                         Opt<std::string>{"description"}, Opt<std::string>{"parentId"}));
  rows.push_back(pending("delete_task", Mode::async, AppParam{}, Arg<std::string>{"taskId"}));
  rows.push_back(pending("export_tasks_to_markdown", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                         Opt<std::string>{"workspacePath"}, Opt<bool>{"clearCompleted"}));
  rows.push_back(pending("get_tasks", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(pending("queue_user_message", Mode::async, AppParam{}, Arg<QueueMessageParams>{"params"}));
  // Both fields are optional, so a call can change one and leave the other out. The status is not
  // among them: it has its own row, which can also carry a skipReason.
  rows.push_back(pending("update_task", Mode::async, AppParam{}, Arg<std::string>{"taskId"}, Opt<std::string>{"title"},
                         Opt<std::string>{"description"}));
  rows.push_back(pending("update_task_status", Mode::async, AppParam{}, Arg<std::string>{"taskId"},
                         Arg<std::string>{"status"}, Opt<std::string>{"skipReason"}));
  // Sub-agents and group chats
  rows.push_back(pending("check_sub_agent_status", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(pending("get_group_chat_for_chat", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(pending("get_group_chat_messages", Mode::async, AppParam{}, Arg<std::string>{"groupId"}));
  rows.push_back(pending("get_sub_agents", Mode::async, AppParam{}, Arg<std::string>{"parentChatId"}));
  // The group and the sender are both named by string ids, so their order matters: group first,
  // then the chat that is posting.
  rows.push_back(pending("post_group_message", Mode::async, AppParam{}, Arg<std::string>{"groupId"},
                         Arg<std::string>{"senderChatId"}, Arg<std::string>{"message"}));
  // args is raw JSON, so its shape is not checked by a type in this table, unlike the params
  // object of queue_user_message.
  rows.push_back(pending("spawn_sub_agent", Mode::async, AppParam{}, Arg<std::string>{"parentChatId"},
                         Arg<nlohmann::json>{"args"}));
  rows.push_back(pending("sub_agent_delete", Mode::async, AppParam{}, Arg<std::string>{"childChatId"}));
  rows.push_back(pending("sub_agent_result", Mode::async, AppParam{}, Arg<std::string>{"childChatId"}));
  // MCP client
  rows.push_back(pending("add_mcp_server", Mode::async, AppParam{}, State<McpClientState>{"state"},
                         Arg<McpServerConfig>{"config"}));
  // The tool's arguments stay raw JSON because each MCP tool defines its own input schema, which
  // no fixed C++ type could cover.
  rows.push_back(pending("call_remote_mcp_tool", Mode::async, State<McpClientState>{"state"},
                         Arg<std::string>{"serverId"}, Arg<std::string>{"toolName"}, Arg<nlohmann::json>{"args"}));
  // Uses McpConfirmationState where the other server rows use McpClientState. requestId ties the
  // answer to one request, and confirmed is required, so a refusal must be sent as false and not
  // by leaving it out.
  rows.push_back(pending("confirm_mcp_removal", Mode::async, AppParam{}, State<McpConfirmationState>{"state"},
                         Arg<std::string>{"requestId"}, Arg<bool>{"confirmed"}, Opt<std::string>{"comment"}));
  rows.push_back(pending("detect_available_commands", Mode::async));
  rows.push_back(pending("disconnect_mcp_server", Mode::async, AppParam{}, State<McpClientState>{"state"},
                         Arg<std::string>{"serverId"}));
  rows.push_back(pending("export_mcp_servers", Mode::async, AppParam{}));
  rows.push_back(pending("get_local_models", Mode::async));
  rows.push_back(pending("get_mcp_memory_stats", Mode::async, State<McpClientState>{"state"}));
  // Two states are needed, so each has a key of its own in place of the bare "state" used by the
  // neighbouring rows.
  rows.push_back(pending("get_mcp_tools", Mode::async, AppParam{}, State<McpClientState>{"mcpClientState"},
                         State<ConnectivityState>{"connectivityState"}, Opt<std::int32_t>{"workspaceProfileId"}));
  rows.push_back(pending("get_workspace_profile_mcp_servers", Mode::async, AppParam{}, State<McpClientState>{"state"},
                         Arg<std::int32_t>{"profileId"}));
  // Takes a list of the same McpServerConfig that add_mcp_server takes singly, so a change to that
  // type affects both rows.
  rows.push_back(pending("import_mcp_servers", Mode::async, AppParam{}, State<McpClientState>{"state"},
                         Arg<std::vector<McpServerConfig>>{"configs"}));
  rows.push_back(pending("list_mcp_servers", Mode::async, State<McpClientState>{"state"}));
  rows.push_back(pending("reconnect_mcp_server", Mode::async, AppParam{}, State<McpClientState>{"state"},
                         Arg<std::string>{"serverId"}));
  rows.push_back(
      pending("refresh_mcp_tools", Mode::async, State<McpClientState>{"state"}, Arg<std::string>{"serverId"}));
  rows.push_back(pending("remove_mcp_server", Mode::async, AppParam{}, State<McpClientState>{"state"},
                         Arg<std::string>{"serverId"}));
  // The switch is addressed by profile and server together and asks for no client state.
  // toggle_mcp_server_enabled below names just the server and does take the client state.
  rows.push_back(pending("set_workspace_profile_mcp_server_enabled", Mode::async, AppParam{},
                         Arg<std::int32_t>{"profileId"}, Arg<std::string>{"serverId"}, Arg<bool>{"enabled"}));
  // Gets a transport description and no server id, so the caller need not have a stored server to
  // refer to.
  rows.push_back(pending("test_mcp_connection", Mode::async, Arg<TransportConfig>{"transport"}));
  rows.push_back(pending("toggle_mcp_server_enabled", Mode::async, AppParam{}, State<McpClientState>{"state"},
                         Arg<std::string>{"serverId"}, Arg<bool>{"enabled"}));
  // Semantic index and file watching
  rows.push_back(pending("clear_workspace_cache", Mode::async, AppParam{}, Arg<std::int32_t>{"workspaceId"}));
  rows.push_back(pending("get_active_watchers", Mode::async, AppParam{}));
  rows.push_back(pending("initial_indexing", Mode::async, AppParam{}, Arg<std::int32_t>{"workspaceId"}));
  // Names no workspace, so the request cannot be narrowed to one as clear_workspace_cache can.
  rows.push_back(pending("nuke_semantic_data", Mode::async, AppParam{}));
  // Both paths are optional strings and easy to mix up: workspacePath comes first, then
  // searchPath.
  rows.push_back(pending("semantic_search", Mode::async, AppParam{}, Arg<std::string>{"query"},
                         Arg<std::int32_t>{"workspaceId"}, Opt<std::string>{"workspacePath"},
                         Opt<std::string>{"searchPath"}));
  // Remote access server
  rows.push_back(command<&remote::generate_qr_code>("generate_qr_code", Mode::sync, Arg<std::string>{"url"}));
  // Bound to the wrapper above, while the command keeps the name of the function it wraps.
  // get_remote_server_status follows the same pattern.
  rows.push_back(command<&lan_ip>("get_lan_ip", Mode::sync));
  rows.push_back(command<&remote_server_status>("get_remote_server_status", Mode::sync));
  // The port is an unsigned 16-bit number, so the type covers 0 to 65535. What happens when it is
  // left out is decided by start_remote_server.
  rows.push_back(command<&remote::start_remote_server>("start_remote_server", Mode::async, AppParam{},
                                                       Opt<std::uint16_t>{"port"}));
  rows.push_back(command<&remote::stop_remote_server>("stop_remote_server", Mode::async, AppParam{}));
  // The namespace is spelled out here, but it is the same one that remote stands for in the rows
  // above.
  rows.push_back(command<&commands::remote_server::ws_invoke_response>("ws_invoke_response", Mode::sync,
                                                                       Arg<WsInvokeResult>{"response"}));
}

} // namespace morvane::app::table
