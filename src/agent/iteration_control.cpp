/*
 * Gates each iteration of a run: it adds a granted extension to the limit exactly once, by erasing
 * it when taken, then counts the iteration and warns near the end.
 */
#include "agent/iteration_control.hpp"

namespace morvane::commands::agent::orchestrator {

bool begin_iteration(RunServices& services, const RunHandles& handles, RunState& run) {
  if (run.finished || run.iteration >= run.limit.loops)
    return false;
  if (services.tool_state) {
    auto& extensions = *services.tool_state->extensions;
    std::lock_guard lock(extensions.mutex);
    auto found = extensions.by_chat.find(handles.chat_id);
    if (found != extensions.by_chat.end()) {
      run.limit.loops += found->second;
      extensions.by_chat.erase(found);
    }
  }
  ++run.iteration;
  // Clamped because the subtraction is unsigned: limit 30 warns from iteration 26, limit 3 at
  // once. An extended limit exceeds the warned one, so it warns anew.
  const std::uint32_t threshold = run.limit.loops < 4 ? 0 : run.limit.loops - 4;
  if (run.iteration >= threshold && run.limit.warned < run.limit.loops) {
    services.emitter.emit(
        response_handler::agent_event::LimitReached{handles.message_id, run.iteration, run.limit.loops});
    run.limit.warned = run.limit.loops;
  }
  return true;
}

} // namespace morvane::commands::agent::orchestrator
