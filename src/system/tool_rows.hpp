#pragma once

namespace morvane::commands::tool_executor {
class ToolTable;
} // namespace morvane::commands::tool_executor

namespace morvane::system {

// Adds this folder's tools to the tool table (src/app/setup.cpp lists the folders).
void add_tools(commands::tool_executor::ToolTable& table);

} // namespace morvane::system
