#pragma once

namespace morvane::commands::tool_executor {
class ToolTable;
} // namespace morvane::commands::tool_executor

namespace morvane::system {

// Adds the arms of the developer and system tools (linters, tests, npm, .env values, code metrics, ports,
// processes) to the tool table (src/app/setup.cpp lists the folders).
void add_dev_tools(commands::tool_executor::ToolTable& table);

} // namespace morvane::system
