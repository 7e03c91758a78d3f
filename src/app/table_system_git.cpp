/*
 * Builds the command rows for system tools and git. The panel window query and the connectivity
 * status are bound to functions defined here; the rest are declared with pending, which is given a
 * name, a run mode and the parameters but no function. add_system_and_git appends them all to the
 * caller's vector. Long-lived objects such as the connectivity and live tier state are asked for
 * through State entries and not held here.
 */
#include "app/command_dsl.hpp"
#include "app/table_parts.hpp"
#include "system/clear_data_options.hpp"
#include "system/connectivity.hpp"
#include "tools/system_tool_args.hpp"

namespace morvane::app::table {

namespace {

using namespace dsl;
using ClearDataOptions = commands::system::ClearDataOptions;
using ExecuteCommandArgs = commands::system::ExecuteCommandArgs;
using GetGitDiffArgs = commands::system::GetGitDiffArgs;
using GetSystemInfoArgs = commands::system::GetSystemInfoArgs;
using ConnectivityState = commands::connectivity::ConnectivityState;
using LiveTierState = commands::live_tier::LiveTierState;

// A panel given by its short name or by its window label names the same window.
Result<bool> is_panel_window_open(shell::AppHandle app, std::string panel) {
  // Seven characters long and compared with case, so "Git-Window" does not count as already having
  // it.
  constexpr std::string_view suffix = "-window";
  // Adds the suffix only where it is absent: "git" becomes "git-window", while "git-window" stays
  // as it is. "window" lacks the dash and becomes "window-window", and an empty name becomes just
  // "-window".
  std::string label = panel.size() >= suffix.size() && panel.ends_with(suffix) ? panel : panel + std::string(suffix);
  return app.window_exists(label);
}

// The state comes from the row's State entry, not from the caller, and must not be null, as it is
// dereferenced directly. The plain bool is wrapped in a Result, so this answer is never an error.
Result<bool> get_connectivity_status(std::shared_ptr<ConnectivityState> state) {
  return state->is_online();
}

} // namespace

// A pending row has no function beside it to compare its parameters with, so names, types and the
// choice of Arg or Opt have to be kept right by hand.
void add_system_and_git(std::vector<CommandEntry>& rows) {
  // System tools and code runners
  rows.push_back(pending("clear_selected_data", Mode::sync, AppParam{}, Arg<ClearDataOptions>{"options"}));
  rows.push_back(pending("close_panel_window", Mode::async, AppParam{}, Arg<std::string>{"panel"}));
  rows.push_back(pending("delete_sideloaded_tool", Mode::sync, AppParam{}, Arg<std::string>{"name"}));
  // The workspace path is an argument of its own and not a field of args. get_git_diff and
  // get_system_info are split the same way.
  rows.push_back(pending("execute_command", Mode::async, AppParam{}, Arg<std::string>{"workspacePath"},
                         Arg<ExecuteCommandArgs>{"args"}, State<ToolState>{"state"}));
  rows.push_back(pending("get_app_cpu_stats", Mode::sync));
  rows.push_back(pending("get_app_data_dir", Mode::sync, AppParam{}));
  rows.push_back(
      command<&get_connectivity_status>("get_connectivity_status", Mode::sync, State<ConnectivityState>{"state"}));
  rows.push_back(pending("get_cost_analytics", Mode::async, AppParam{}, Opt<std::uint32_t>{"days"}));
  // path is optional here, whereas the rows in the git group below all require it.
  rows.push_back(pending("get_git_branch", Mode::async, Opt<std::string>{"path"}));
  rows.push_back(pending("get_git_diff", Mode::async, Arg<std::string>{"workspacePath"}, Arg<GetGitDiffArgs>{"args"}));
  rows.push_back(pending("get_memory_stats", Mode::sync));
  rows.push_back(
      pending("get_system_info", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<GetSystemInfoArgs>{"args"}));
  rows.push_back(
      command<&is_panel_window_open>("is_panel_window_open", Mode::sync, AppParam{}, Arg<std::string>{"panel"}));
  rows.push_back(pending("keep_awake_start", Mode::async, AppParam{}));
  rows.push_back(pending("keep_awake_stop", Mode::async, AppParam{}));
  rows.push_back(pending("list_sideloaded_tools", Mode::sync, AppParam{}));
  rows.push_back(pending("nuke_all_data", Mode::sync, AppParam{}));
  rows.push_back(
      pending("open_panel_window", Mode::async, AppParam{}, Arg<std::string>{"panel"}, Arg<std::string>{"chatId"}));
  rows.push_back(pending("resolve_link_metadata", Mode::async, Arg<std::string>{"url"}));
  rows.push_back(pending("set_live_tier", Mode::async, Arg<std::string>{"chatId"}, Arg<std::string>{"tier"},
                         State<LiveTierState>{"liveTier"}));
  // The one row in this table that takes a window in place of the app handle.
  rows.push_back(pending("set_theme", Mode::sync, WindowParam{}, Arg<std::string>{"theme"}));
  rows.push_back(pending("sideload_archive", Mode::async, AppParam{}, Arg<std::string>{"sourcePath"},
                         Arg<std::string>{"binaryName"}));
  rows.push_back(pending("sideload_binary", Mode::async, AppParam{}, Arg<std::string>{"sourcePath"},
                         Arg<std::string>{"binaryName"}));
  // Git
  rows.push_back(pending("git_branches", Mode::async, Arg<std::string>{"path"}));
  // The git rows take no app handle and no state; each call names its repository through path.
  rows.push_back(pending("git_checkout_branch", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"branch"}));
  rows.push_back(pending("git_commit", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"message"}));
  rows.push_back(pending("git_create_branch", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"name"},
                         Opt<std::string>{"fromBranch"}));
  rows.push_back(pending("git_diff", Mode::async, Arg<std::string>{"path"}, Opt<bool>{"staged"}));
  rows.push_back(
      pending("git_diff_file", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"file"}, Opt<bool>{"staged"}));
  rows.push_back(pending("git_discard_file", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"file"}));
  rows.push_back(pending("git_is_repo", Mode::async, Arg<std::string>{"path"}));
  // limit is unsigned, so its type has no negative values.
  rows.push_back(pending("git_log", Mode::async, Arg<std::string>{"path"}, Opt<std::uint32_t>{"limit"}));
  rows.push_back(pending("git_repo_root", Mode::async, Arg<std::string>{"path"}));
  rows.push_back(pending("git_stage_all", Mode::async, Arg<std::string>{"path"}));
  rows.push_back(pending("git_stage_file", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"file"}));
  rows.push_back(pending("git_stash_apply", Mode::async, Arg<std::string>{"path"}, Opt<std::string>{"refName"}));
  // Dropping requires refName, while applying and popping leave it optional, so a stash to be
  // dropped has to be named outright.
  rows.push_back(pending("git_stash_drop", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"refName"}));
  rows.push_back(pending("git_stash_list", Mode::async, Arg<std::string>{"path"}));
  rows.push_back(pending("git_stash_pop", Mode::async, Arg<std::string>{"path"}, Opt<std::string>{"refName"}));
  // The message is optional for a stash but required for git_commit.
  rows.push_back(pending("git_stash_push", Mode::async, Arg<std::string>{"path"}, Opt<std::string>{"message"}));
  rows.push_back(pending("git_status", Mode::async, Arg<std::string>{"path"}));
  rows.push_back(pending("git_unstage_all", Mode::async, Arg<std::string>{"path"}));
  rows.push_back(pending("git_unstage_file", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"file"}));
}

} // namespace morvane::app::table
