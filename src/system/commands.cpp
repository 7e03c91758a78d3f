/*
 * Binds the system commands to the names they are called by. A call reaches a thin wrapper, which
 * forwards its parameters to the function that does the work and hands back the result or the
 * error. The wrappers keep nothing between calls: shared state comes in as a parameter or is
 * looked up from the application handle. `add_commands` appends one table row per command, and a
 * command exists for callers only through its row.
 */
#include "rows/command_dsl.hpp"
#include "system/app_data.hpp"
#include "system/clear_data_options.hpp"
#include "system/command_rows.hpp"
#include "system/connectivity.hpp"
#include "system/cost_analytics.hpp"
#include "system/execute_command.hpp"
#include "system/git_info.hpp"
#include "system/link_metadata.hpp"
#include "system/live_tier.hpp"
#include "system/power.hpp"
#include "system/process_stats.hpp"
#include "system/system_tool_args.hpp"
#include "system/window_manager.hpp"
#include "tools/tool_state.hpp"
#include "workspace/workspace_choice.hpp"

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

namespace sys = commands::system;
namespace wm = commands::window_manager;

// A panel given by its short name or by its window label names the same window.
Result<bool> is_panel_window_open(shell::AppHandle app, std::string panel) {
  // The name goes through `panel_label` first, as it does for closing, so both look for the same
  // window. Opening passes the panel on as given instead.
  return app.window_exists(wm::panel_label(panel));
}

Result<std::string> execute_command(shell::AppHandle app, std::string workspace_path, ExecuteCommandArgs args,
                                    std::shared_ptr<ToolState> state) {
  // The executor is chosen from the workspace path before the command is handed over. When that
  // choice fails, its error is the answer and nothing is run.
  auto executor = MORVANE_TRY(workspace_executor::WorkspaceChoice(app, workspace_path).executor(never_cancelled()));
  // Ownership of the executor passes to the callee, so it must not be used here afterwards. The
  // `state` parameter keeps the object behind `calls` reachable until the command returns.
  return commands::system::execute_command(args, std::move(executor), app, *state->calls);
}

// Reads the stored flag and makes no connection of its own, so the answer is as old as the
// monitor's last pass: about 30 seconds at most while online, plus the time of the pass under way.
Result<bool> get_connectivity_status(std::shared_ptr<ConnectivityState> state) {
  return state->is_online();
}

// Answers success once the closing call returns; no outcome of that call is passed on. Opening
// differs, since its result is returned to the caller.
Result<void> close_panel_window(shell::AppHandle app, std::string panel) {
  wm::close_panel_window(app, wm::panel_label(panel));
  return {};
}

Result<void> open_panel_window(shell::AppHandle app, std::string panel, std::string chat_id) {
  return wm::open_panel_window(app, panel, chat_id);
}

// Takes the calling window instead of the plain application handle, because the label of the
// window that asked is passed along with the theme.
Result<void> set_theme(CallingWindow window, std::string theme) {
  wm::set_theme(window.app, window.label, theme);
  return {};
}

// The tier is handed over as it came: this wrapper refuses no text.
Result<void> set_live_tier(std::string chat_id, std::string tier, std::shared_ptr<LiveTierState> state) {
  state->set(chat_id, std::move(tier));
  return {};
}

// The second parameter is unnamed because the diff depends on the workspace path alone.
Result<std::string> get_git_diff(std::string workspace_path, GetGitDiffArgs) {
  return sys::get_git_diff(workspace_path);
}

// Without a path git runs in the process's own folder.
Result<std::string> get_git_branch(std::optional<std::string> path) {
  return sys::get_git_branch(path.value_or("."));
}

// Both arguments are taken from the call and dropped, so the answer is the same for every
// workspace.
Result<std::string> get_system_info(std::string, GetSystemInfoArgs) {
  return sys::get_system_info();
}

Result<sys::MemoryStatsResponse> get_memory_stats() {
  return sys::get_memory_stats();
}

Result<sys::AppCpuStatsResponse> get_app_cpu_stats() {
  return sys::get_app_cpu_stats();
}

// Without `days` the report covers 14 days, and 0 moves its lower bound back to the epoch. The
// application handle is not used.
Result<commands::cost_analytics::CostAnalyticsResponse> get_cost_analytics(shell::AppHandle,
                                                                           std::optional<std::uint32_t> days) {
  return commands::cost_analytics::get_cost_analytics(days);
}

Result<void> keep_awake_start(shell::AppHandle app) {
  // The power state is looked up from the application at the time of the call, not filled in by
  // the table row. Starting can fail and its error is passed on, whereas stopping below answers
  // success.
  return commands::power::keep_awake_start(app.state<commands::power::PowerState>());
}

Result<void> keep_awake_stop(shell::AppHandle app) {
  commands::power::keep_awake_stop(app.state<commands::power::PowerState>());
  return {};
}

Result<std::string> get_app_data_dir(shell::AppHandle app) {
  return sys::get_app_data_dir(app);
}

Result<void> nuke_all_data(shell::AppHandle app) {
  return sys::nuke_all_data(app);
}

Result<void> clear_selected_data(shell::AppHandle app, ClearDataOptions options) {
  return sys::clear_selected_data(app, options);
}

Result<std::vector<sys::SideloadedTool>> list_sideloaded_tools(shell::AppHandle app) {
  // The tool commands from here on all resolve the data folder first, so that they work on the
  // same one. When it cannot be resolved, its error is the answer and no tool is touched.
  auto folder = MORVANE_TRY(sys::data_folder_of(app));
  return sys::list_sideloaded_tools(folder);
}

Result<void> delete_sideloaded_tool(shell::AppHandle app, std::string name) {
  auto folder = MORVANE_TRY(sys::data_folder_of(app));
  return sys::delete_sideloaded_tool(folder, name);
}

Result<std::string> sideload_archive(shell::AppHandle app, std::string source_path, std::string binary_name) {
  auto folder = MORVANE_TRY(sys::data_folder_of(app));
  // Unlike the plain binary below, an archive takes a cancellation token. The one given here is
  // never cancelled, so the import runs until it succeeds or fails.
  return sys::sideload_archive(folder, source_path, binary_name, never_cancelled());
}

Result<std::string> sideload_binary(shell::AppHandle app, std::string source_path, std::string binary_name) {
  auto folder = MORVANE_TRY(sys::data_folder_of(app));
  return sys::sideload_binary(folder, source_path, binary_name);
}

} // namespace

// Each row gives the public name, then one descriptor per parameter in the function's own order;
// swapping two of them would feed the wrong values. The quoted names are what callers send, such
// as "workspacePath" for `workspace_path`, so changing one breaks callers while renaming the C++
// parameter does not. Rows are sorted by command name, which makes a missing or doubled one easy
// to spot.
void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(command<&clear_selected_data>("clear_selected_data", AppParam{}, Arg<ClearDataOptions>{"options"}));
  table.push_back(command<&close_panel_window>("close_panel_window", AppParam{}, Arg<std::string>{"panel"}));
  table.push_back(command<&delete_sideloaded_tool>("delete_sideloaded_tool", AppParam{}, Arg<std::string>{"name"}));
  table.push_back(command<&execute_command>("execute_command", AppParam{}, Arg<std::string>{"workspacePath"},
                                            Arg<ExecuteCommandArgs>{"args"}, State<ToolState>{"state"}));
  table.push_back(command<&get_app_cpu_stats>("get_app_cpu_stats"));
  table.push_back(command<&get_app_data_dir>("get_app_data_dir", AppParam{}));
  table.push_back(command<&get_connectivity_status>("get_connectivity_status", State<ConnectivityState>{"state"}));
  table.push_back(command<&get_cost_analytics>("get_cost_analytics", AppParam{}, Opt<std::uint32_t>{"days"}));
  // `Opt` goes with a `std::optional` parameter: a call may leave "path" out, and the wrapper then
  // falls back to ".".
  table.push_back(command<&get_git_branch>("get_git_branch", Opt<std::string>{"path"}));
  table.push_back(
      command<&get_git_diff>("get_git_diff", Arg<std::string>{"workspacePath"}, Arg<GetGitDiffArgs>{"args"}));
  table.push_back(command<&get_memory_stats>("get_memory_stats"));
  table.push_back(
      command<&get_system_info>("get_system_info", Arg<std::string>{"workspacePath"}, Arg<GetSystemInfoArgs>{"args"}));
  table.push_back(command<&is_panel_window_open>("is_panel_window_open", AppParam{}, Arg<std::string>{"panel"}));
  table.push_back(command<&keep_awake_start>("keep_awake_start", AppParam{}));
  table.push_back(command<&keep_awake_stop>("keep_awake_stop", AppParam{}));
  table.push_back(command<&list_sideloaded_tools>("list_sideloaded_tools", AppParam{}));
  table.push_back(command<&nuke_all_data>("nuke_all_data", AppParam{}));
  table.push_back(command<&open_panel_window>("open_panel_window", AppParam{}, Arg<std::string>{"panel"},
                                              Arg<std::string>{"chatId"}));
  // Binds the working function itself, with no wrapper between. `Uncancelled` stands where the
  // other rows would name an argument, so callers send only "url".
  table.push_back(
      command<&sys::resolve_link_metadata>("resolve_link_metadata", Arg<std::string>{"url"}, Uncancelled{}));
  table.push_back(command<&set_live_tier>("set_live_tier", Arg<std::string>{"chatId"}, Arg<std::string>{"tier"},
                                          State<LiveTierState>{"liveTier"}));
  table.push_back(command<&set_theme>("set_theme", WindowParam{}, Arg<std::string>{"theme"}));
  table.push_back(command<&sideload_archive>("sideload_archive", AppParam{}, Arg<std::string>{"sourcePath"},
                                             Arg<std::string>{"binaryName"}));
  table.push_back(command<&sideload_binary>("sideload_binary", AppParam{}, Arg<std::string>{"sourcePath"},
                                            Arg<std::string>{"binaryName"}));
}

} // namespace morvane::system
