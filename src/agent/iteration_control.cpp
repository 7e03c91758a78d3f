#include "agent/iteration_control.hpp"

namespace morvane::commands::agent::orchestrator {

bool begin_iteration(RunServices& services, RunState& run) {
  if (run.finished || run.iteration >= run.loop_limit)
    return false;
  if (services.tool_state) {
    auto& extensions = *services.tool_state->extensions;
    std::lock_guard lock(extensions.mutex);
    auto found = extensions.by_chat.find(run.chat_id);
    if (found != extensions.by_chat.end()) {
      run.loop_limit += found->second;
      extensions.by_chat.erase(found);
    }
  }
  ++run.iteration;
  const std::uint32_t threshold = run.loop_limit < 4 ? 0 : run.loop_limit - 4;
  if (run.iteration >= threshold && run.warned_limit < run.loop_limit) {
    services.emitter.emit(response_handler::agent_event::LimitReached{run.message_id, run.iteration, run.loop_limit});
    run.warned_limit = run.loop_limit;
  }
  return true;
}

} // namespace morvane::commands::agent::orchestrator
