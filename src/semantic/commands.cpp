#include "rows/command_dsl.hpp"
#include "semantic/command_rows.hpp"

namespace morvane::semantic {

using namespace rows;

void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(pending("clear_workspace_cache", Mode::async, AppParam{}, Arg<std::int32_t>{"workspaceId"}));
  table.push_back(pending("get_active_watchers", Mode::async, AppParam{}));
  table.push_back(pending("initial_indexing", Mode::async, AppParam{}, Arg<std::int32_t>{"workspaceId"}));
  table.push_back(pending("nuke_semantic_data", Mode::async, AppParam{}));
  table.push_back(pending("semantic_search", Mode::async, AppParam{}, Arg<std::string>{"query"},
                          Arg<std::int32_t>{"workspaceId"}, Opt<std::string>{"workspacePath"},
                          Opt<std::string>{"searchPath"}));
}

} // namespace morvane::semantic
