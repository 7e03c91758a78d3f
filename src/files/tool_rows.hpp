#pragma once

namespace morvane::commands::tool_executor {
class ToolTable;
} // namespace morvane::commands::tool_executor

namespace morvane::files {

// Adds this folder's rows, the file and web tools, to the tool table (src/app/setup.cpp lists the folders).
void add_tools(commands::tool_executor::ToolTable& table);

} // namespace morvane::files
