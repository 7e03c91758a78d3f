/*
 * Cancels running tool calls through the shared map held by `ToolState`, one by id or all at once,
 * and writes a debug line only for the ids that the map reports as aborted.
 */
#include "tools/tool_abort.hpp"

#include "logging/log.hpp"

namespace morvane::commands::youtube {

namespace {
constexpr std::string_view kToolAbortTarget = "morvane::commands::youtube";
}

void abort_tool(const tool_executor::ToolState& state, const std::string& call_id) {
  if (state.calls->abort(call_id))
    logger::debug(kToolAbortTarget, "[ToolAbort] Explicitly aborted tool call for call_id: {}", call_id);
}

void abort_all_tools(const tool_executor::ToolState& state) {
  for (const auto& call_id : state.calls->abort_all())
    logger::debug(kToolAbortTarget, "[ToolAbort] Aborted tool call during global stop: {}", call_id);
}

} // namespace morvane::commands::youtube
