#pragma once

namespace morvane::commands::tool_executor {
class ToolTable;
} // namespace morvane::commands::tool_executor

namespace morvane::subagents {

// Adds the ten sub-agent and group-chat tools to the tool table (src/app/setup.cpp lists the folders); their four
// older names are aliases src/tools keeps.
void add_tools(commands::tool_executor::ToolTable& table);

} // namespace morvane::subagents
