/*
 * Binds the semantic index's functions to named commands, which add_commands appends to the table
 * its caller passes in. Each wrapper takes the app handle first, then the decoded arguments, and
 * hands the call to the index or to the watcher module; results and errors go back through Result.
 * Nothing is kept here between calls.
 */
#include "rows/command_dsl.hpp"
#include "semantic/command_rows.hpp"
#include "semantic/semantic_index.hpp"
#include "semantic/workspace_watcher.hpp"

namespace morvane::semantic {

namespace {

using namespace rows;

Result<void> initial_indexing_command(shell::AppHandle app, std::int32_t workspace_id) {
  return initial_indexing(app, workspace_id);
}

Result<std::string> semantic_search_command(shell::AppHandle app, std::string query, std::int32_t workspace_id,
                                            std::optional<std::string> workspace_path,
                                            std::optional<std::string> search_path) {
  // A failed search returns its error from here at once; only a successful one reaches hits_text,
  // so this command answers one string rather than a list of hits.
  return hits_text(MORVANE_TRY(semantic_search(app, query, workspace_id, workspace_path, search_path)));
}

Result<void> clear_workspace_cache_command(shell::AppHandle app, std::int32_t workspace_id) {
  return clear_workspace_cache(app, workspace_id);
}

// The handle is unused, and no workspace is asked for: unlike clear_workspace_cache, this call is
// not limited to one.
Result<void> nuke_semantic_data_command(shell::AppHandle) {
  return nuke_semantic_data();
}

Result<std::vector<std::string>> get_active_watchers_command(shell::AppHandle app) {
  return watcher::get_active_watchers(app);
}

Result<std::vector<watcher::IndexStatus>> get_index_status_command(shell::AppHandle app) {
  return watcher::get_index_status(app);
}

} // namespace

void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(
      command<&clear_workspace_cache_command>("clear_workspace_cache", AppParam{}, Arg<std::int32_t>{"workspaceId"}));
  table.push_back(command<&get_active_watchers_command>("get_active_watchers", AppParam{}));
  table.push_back(command<&get_index_status_command>("get_index_status", AppParam{}));
  table.push_back(command<&initial_indexing_command>("initial_indexing", AppParam{}, Arg<std::int32_t>{"workspaceId"}));
  table.push_back(command<&nuke_semantic_data_command>("nuke_semantic_data", AppParam{}));
  // The descriptors follow the wrapper's parameter order. Both Opt entries are strings, so
  // swapping them would still compile but would pass the search path as the workspace path.
  table.push_back(command<&semantic_search_command>("semantic_search", AppParam{}, Arg<std::string>{"query"},
                                                    Arg<std::int32_t>{"workspaceId"}, Opt<std::string>{"workspacePath"},
                                                    Opt<std::string>{"searchPath"}));
}

} // namespace morvane::semantic
