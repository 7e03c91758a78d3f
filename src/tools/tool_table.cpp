/*
 * Keeps the process's tool rows and aliases and answers look-ups by name. The table is built once,
 * on first use: the pending rows go in first, so that the registered function can replace them.
 * lookup tries a name as an MCP tool name, then through find, and copies out traits and rendering,
 * while the row stays a pointer into the table.
 */
#include "tools/tool_table.hpp"

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

namespace morvane::commands::tool_executor {

Milestone writes_a_file(const nlohmann::json&) {
  return Milestone::file_write;
}

nlohmann::json ToolRendering::render(const ToolValue& value) const {
  if (json.keeps_json)
    return value.to_json();
  if (typed)
    if (auto text = typed(value))
      return std::move(*text);
  return tool_formatter::format_result_human_readable(json, value.to_json());
}

void ToolTable::add(ToolRow row) {
  auto same = std::find_if(rows_.begin(), rows_.end(), [&](const ToolRow& held) { return held.name == row.name; });
  if (same != rows_.end()) {
    *same = std::move(row);
  } else {
    // Growing the vector can move the rows, so pointers from find must not be kept across an add.
    rows_.push_back(std::move(row));
  }
}

void ToolTable::add_alias(std::string_view alias, std::string_view name) {
  auto same = std::find_if(aliases_.begin(), aliases_.end(), [&](const auto& held) { return held.first == alias; });
  if (same != aliases_.end())
    same->second = name;
  else
    aliases_.emplace_back(alias, name);
}

const ToolRow* ToolTable::find(std::string_view name) const {
  // An alias wins over a row of the same name and is followed one step only; a target without a
  // row gives null.
  auto alias = std::find_if(aliases_.begin(), aliases_.end(), [&](const auto& held) { return held.first == name; });
  if (alias != aliases_.end())
    name = alias->second;
  auto found = std::find_if(rows_.begin(), rows_.end(), [&](const ToolRow& row) { return row.name == name; });
  return found == rows_.end() ? nullptr : &*found;
}

FoundTool ToolTable::lookup(std::string_view name) const {
  FoundTool found;
  found.mcp = parse_mcp_tool_name(name);
  if (found.mcp)
    found.rendering.json.formatter = mcp_.formatter;
  else
    found.row = find(name);
  if (found.row) {
    found.traits = found.row->traits;
    found.rendering = found.row->rendering;
  } else if (is_mcp_tool(name)) {
    // Reached by a name such as "mcp__files", which has the prefix but no tool part: it gets the
    // MCP traits without the branch's formatter.
    found.traits = ToolTraits{.mcp = true};
  }
  return found;
}

bool is_mcp_tool(std::string_view name) {
  return name.starts_with("mcp__");
}

std::optional<McpToolName> parse_mcp_tool_name(std::string_view name) {
  constexpr std::string_view prefix = "mcp__";
  if (!name.starts_with(prefix))
    return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  const auto split = rest.find("__");
  // For "mcp__files__" the rest is "files__", where 5 + 2 equals the size 7, so the tool name
  // would be empty.
  if (split == std::string_view::npos || split == 0 || split + 2 == rest.size())
    return std::nullopt;
  return McpToolName{std::string(rest.substr(0, split)), std::string(rest.substr(split + 2))};
}

namespace {
std::atomic<void (*)(ToolTable&)> g_add_families{nullptr};
} // namespace

void set_tool_families(void (*add)(ToolTable&)) {
  g_add_families.store(add);
}

ToolTable& tool_table() {
  // The initialiser runs once, even with concurrent first callers, so a function registered later
  // has no effect. That function must use the table it is passed, since calling tool_table() would
  // re-enter this initialisation.
  static ToolTable table = [] {
    ToolTable built;
    add_tools(built);
    if (auto* add = g_add_families.load())
      add(built);
    return built;
  }();
  return table;
}

} // namespace morvane::commands::tool_executor
