#include "tools/tool_table.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace morvane::commands::tool_executor {

void ToolTable::add(ToolRow row) {
  auto same = std::find_if(rows_.begin(), rows_.end(), [&](const ToolRow& held) { return held.name == row.name; });
  if (same != rows_.end())
    *same = std::move(row);
  else
    rows_.push_back(std::move(row));
}

const ToolRow* ToolTable::find(std::string_view name) const {
  auto found = std::find_if(rows_.begin(), rows_.end(), [&](const ToolRow& row) { return row.name == name; });
  return found == rows_.end() ? nullptr : &*found;
}

ToolTraits ToolTable::traits(std::string_view name) const {
  if (const ToolRow* row = find(name))
    return row->traits;
  if (is_mcp_tool(name))
    return ToolTraits{.mcp = true};
  return {};
}

bool is_mcp_tool(std::string_view name) {
  return name.starts_with("mcp__");
}

ToolTable& tool_table() {
  static ToolTable table = [] {
    ToolTable built;
    add_tools(built);
    return built;
  }();
  return table;
}

Result<nlohmann::json> TableToolExecutor::execute_tool_for_agent(const AgentToolContext& context,
                                                                 const std::string& name, const nlohmann::json& args,
                                                                 const CancellationToken& token) {
  const ToolRow* row = table_.find(name);
  if (!row || !row->run)
    return fail_text("Unknown tool: " + name);
  return row->run(context, args, token);
}

} // namespace morvane::commands::tool_executor
