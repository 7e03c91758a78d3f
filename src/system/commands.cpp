#include "rows/command_dsl.hpp"
#include "system/clear_data_options.hpp"
#include "system/command_rows.hpp"
#include "system/connectivity.hpp"
#include "system/execute_command.hpp"
#include "system/live_tier.hpp"
#include "tools/system_tool_args.hpp"
#include "tools/tool_state.hpp"

namespace morvane::system {

namespace {

using namespace rows;
using ClearDataOptions = commands::system::ClearDataOptions;
using ConnectivityState = commands::connectivity::ConnectivityState;
using ExecuteCommandArgs = commands::system::ExecuteCommandArgs;
using GetGitDiffArgs = commands::system::GetGitDiffArgs;
using GetSystemInfoArgs = commands::system::GetSystemInfoArgs;
using LiveTierState = commands::live_tier::LiveTierState;
using ToolState = commands::tool_executor::ToolState;

// A panel given by its short name or by its window label names the same window.
Result<bool> is_panel_window_open(shell::AppHandle app, std::string panel) {
  constexpr std::string_view suffix = "-window";
  std::string label = panel.size() >= suffix.size() && panel.ends_with(suffix) ? panel : panel + std::string(suffix);
  return app.window_exists(label);
}

Result<std::string> execute_command(shell::AppHandle app, std::string workspace_path, ExecuteCommandArgs args,
                                    std::shared_ptr<ToolState> state) {
  return commands::system::execute_command(args, workspace_path, app, *state->calls);
}

Result<bool> get_connectivity_status(std::shared_ptr<ConnectivityState> state) {
  return state->is_online();
}

} // namespace

void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(pending("clear_selected_data", Mode::sync, AppParam{}, Arg<ClearDataOptions>{"options"}));
  table.push_back(pending("close_panel_window", Mode::async, AppParam{}, Arg<std::string>{"panel"}));
  table.push_back(pending("delete_sideloaded_tool", Mode::sync, AppParam{}, Arg<std::string>{"name"}));
  table.push_back(command<&execute_command>("execute_command", Mode::async, AppParam{},
                                            Arg<std::string>{"workspacePath"}, Arg<ExecuteCommandArgs>{"args"},
                                            State<ToolState>{"state"}));
  table.push_back(pending("get_app_cpu_stats", Mode::sync));
  table.push_back(pending("get_app_data_dir", Mode::sync, AppParam{}));
  table.push_back(
      command<&get_connectivity_status>("get_connectivity_status", Mode::sync, State<ConnectivityState>{"state"}));
  table.push_back(pending("get_cost_analytics", Mode::async, AppParam{}, Opt<std::uint32_t>{"days"}));
  table.push_back(pending("get_git_branch", Mode::async, Opt<std::string>{"path"}));
  table.push_back(pending("get_git_diff", Mode::async, Arg<std::string>{"workspacePath"}, Arg<GetGitDiffArgs>{"args"}));
  table.push_back(pending("get_memory_stats", Mode::sync));
  table.push_back(
      pending("get_system_info", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<GetSystemInfoArgs>{"args"}));
  table.push_back(
      command<&is_panel_window_open>("is_panel_window_open", Mode::sync, AppParam{}, Arg<std::string>{"panel"}));
  table.push_back(pending("keep_awake_start", Mode::async, AppParam{}));
  table.push_back(pending("keep_awake_stop", Mode::async, AppParam{}));
  table.push_back(pending("list_sideloaded_tools", Mode::sync, AppParam{}));
  table.push_back(pending("nuke_all_data", Mode::sync, AppParam{}));
  table.push_back(
      pending("open_panel_window", Mode::async, AppParam{}, Arg<std::string>{"panel"}, Arg<std::string>{"chatId"}));
  table.push_back(pending("resolve_link_metadata", Mode::async, Arg<std::string>{"url"}));
  table.push_back(pending("set_live_tier", Mode::async, Arg<std::string>{"chatId"}, Arg<std::string>{"tier"},
                          State<LiveTierState>{"liveTier"}));
  table.push_back(pending("set_theme", Mode::sync, WindowParam{}, Arg<std::string>{"theme"}));
  table.push_back(pending("sideload_archive", Mode::async, AppParam{}, Arg<std::string>{"sourcePath"},
                          Arg<std::string>{"binaryName"}));
  table.push_back(pending("sideload_binary", Mode::async, AppParam{}, Arg<std::string>{"sourcePath"},
                          Arg<std::string>{"binaryName"}));
}

} // namespace morvane::system
