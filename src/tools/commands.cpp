#include "providers/app_client.hpp"
#include "providers/interactions.hpp"
#include "rows/command_dsl.hpp"
#include "tools/command_rows.hpp"
#include "tools/tool_abort.hpp"
#include "tools/tool_state.hpp"

// The rows of the tool executor: `abort_request`, which stops a run's tool calls as well as its request, and
// `abort_tool` and `abort_all_tools`, which stop running tool calls by call id.
namespace morvane::tools {

namespace {

using namespace rows;
using AppClient = providers::AppClient;
using ToolState = commands::tool_executor::ToolState;

Result<void> abort_request(CallingWindow window, std::string message_id, std::shared_ptr<AppClient> client,
                           std::shared_ptr<ToolState> tools) {
  auto app = window.app;
  commands::interactions::abort_request(
      *client, *tools->calls,
      [app](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); }, message_id);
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

} // namespace

void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(command<&abort_request>("abort_request", Mode::async, WindowParam{}, Arg<std::string>{"messageId"},
                                          State<AppClient>{"appClient"}, State<ToolState>{"toolState"}));
  table.push_back(command<&abort_all_tools>("abort_all_tools", Mode::async, State<ToolState>{"state"}));
  table.push_back(
      command<&abort_tool>("abort_tool", Mode::async, Arg<std::string>{"callId"}, State<ToolState>{"state"}));
  table.push_back(pending("call_mcp_tool", Mode::async, AppParam{}, Arg<std::string>{"name"},
                          Arg<nlohmann::json>{"args"}, Arg<std::string>{"workspacePath"},
                          Arg<std::int32_t>{"workspaceProfileId"}, Opt<std::string>{"chatId"},
                          State<ToolState>{"toolState"}));
}

} // namespace morvane::tools
