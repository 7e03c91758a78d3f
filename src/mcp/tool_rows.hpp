#pragma once

namespace morvane::commands::tool_executor {
class ToolTable;
}

namespace morvane::mcp {

// Sets the table's MCP branch: runs' calls of "mcp__" tools pass the workspace profile's firewall, the interface's
// calls go straight to the MCP client (src/app/setup.cpp lists the folders).
void add_tools(commands::tool_executor::ToolTable& table);

// The model's tools that manage MCP servers (install, update, remove, list, memory report); part of `add_tools`.
void add_management_tools(commands::tool_executor::ToolTable& table);

} // namespace morvane::mcp
