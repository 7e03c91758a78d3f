#pragma once

namespace morvane::commands::tool_executor {
class ToolTable;
} // namespace morvane::commands::tool_executor

namespace morvane::system {

// Adds the arms of this folder's tools to the tool table (src/app/setup.cpp lists the folders).
void add_tools(commands::tool_executor::ToolTable& table);
// The command tool, the desktop and the statistics tools (service_tools.cpp).
void add_service_tools(commands::tool_executor::ToolTable& table);

} // namespace morvane::system
