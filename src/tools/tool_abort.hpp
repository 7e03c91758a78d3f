#pragma once

// Stopping running tool calls from the interface, through the running-tool map of `ToolState` (call id → the
// abort handle of the task doing that call's work).

#include <string>

#include "tools/tool_state.hpp"

namespace morvane::commands::youtube {

// Cancels the call registered under `call_id`; an id not in the map changes nothing.
void abort_tool(const tool_executor::ToolState& state, const std::string& call_id);

// Cancels every registered call and empties the map.
void abort_all_tools(const tool_executor::ToolState& state);

} // namespace morvane::commands::youtube
