/*
 * Adapts four commands of the interface to the code that stops or runs tools. add_commands appends
 * one row per command, and the row's descriptors supply the arguments of its function. All four
 * functions take the shared ToolState: abort_request reaches the running calls through it, the two
 * other aborts pass it on whole, and call_mcp_tool places it in the context the tool runs with.
 */
#include "llm/agent_event.hpp"
#include "providers/app_client.hpp"
#include "providers/interactions.hpp"
#include "rows/command_dsl.hpp"
#include "shell/event_text.hpp"
#include "tools/command_rows.hpp"
#include "tools/execute_tool.hpp"
#include "tools/tool_abort.hpp"
#include "tools/tool_state.hpp"

// The rows of the tool executor: `abort_request`, which stops a run's tool calls as well as its request,
// `abort_tool` and `abort_all_tools`, which stop running tool calls by call id, and `call_mcp_tool`, which runs one
// tool for the interface.
namespace morvane::tools {

namespace {

using namespace rows;
using AppClient = providers::AppClient;
using ToolState = commands::tool_executor::ToolState;

Result<void> abort_request(CallingWindow window, std::string message_id, std::shared_ptr<AppClient> client,
                           std::shared_ptr<ToolState> tools) {
  // The callback below captures this handle by value, so it holds its own copy rather than a
  // reference into the window.
  auto app = window.app;
  commands::interactions::abort_request(
      *client, *tools->calls,
      [app](const std::string& id) {
        // The event carries the id handed to the callback, not the captured message_id.
        app.emit(commands::response_handler::AgentEvent{commands::response_handler::agent_event::Aborted{id}});
      },
      message_id);
  return {};
}

Result<void> abort_tool(std::string call_id, std::shared_ptr<ToolState> state) {
  commands::youtube::abort_tool(*state, call_id);
  return {};
}

Result<void> abort_all_tools(std::shared_ptr<ToolState> state) {
  commands::youtube::abort_all_tools(*state);
  return {};
}

Result<nlohmann::json> call_mcp_tool(shell::AppHandle app, std::string name, nlohmann::json args,
                                     std::string workspace_path, std::int32_t workspace_profile_id,
                                     std::optional<std::string> chat_id, std::shared_ptr<ToolState> state,
                                     CancellationToken token) {
  // The initializer is positional, so its order must follow the members of ToolContext. A call
  // without a chat gets an empty chat id.
  const commands::tool_executor::ToolContext context{std::move(app), std::move(workspace_path), workspace_profile_id,
                                                     chat_id.value_or(""), std::move(state)};
  // The name is looked up in the process's table, so a built-in tool's name works here as well as
  // an MCP one.
  return commands::tool_executor::call_mcp_tool(commands::tool_executor::tool_table(), context, name, args, token);
}

} // namespace

void add_commands(std::vector<CommandEntry>& table) {
  // Descriptors match the function's parameters by position: "messageId" fills message_id because
  // both come second.
  table.push_back(command<&abort_request>("abort_request", WindowParam{}, Arg<std::string>{"messageId"},
                                          State<AppClient>{"appClient"}, State<ToolState>{"toolState"}));
  table.push_back(command<&abort_all_tools>("abort_all_tools", State<ToolState>{"state"}));
  table.push_back(command<&abort_tool>("abort_tool", Arg<std::string>{"callId"}, State<ToolState>{"state"}));
  // Only chatId is optional. Uncancelled stands in the place of the token parameter, so
  // abort_request's message id plays no part in this call.
  table.push_back(command<&call_mcp_tool>("call_mcp_tool", AppParam{}, Arg<std::string>{"name"},
                                          Arg<nlohmann::json>{"args"}, Arg<std::string>{"workspacePath"},
                                          Arg<std::int32_t>{"workspaceProfileId"}, Opt<std::string>{"chatId"},
                                          State<ToolState>{"toolState"}, Uncancelled{}));
}

} // namespace morvane::tools
