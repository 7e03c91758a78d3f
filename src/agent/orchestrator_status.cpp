/*
 * Wraps a status text in a Status event that owns copies of both strings; an emitter that tests
 * false gets nothing.
 */
#include "agent/orchestrator_status.hpp"

#include <string>

#include "llm/agent_event.hpp"

namespace morvane::commands::agent::orchestrator {

void emit_status(const response_handler::EventEmitter& emitter, std::string_view message_id, std::string_view message) {
  if (!emitter)
    return;
  emitter.emit(response_handler::agent_event::Status{std::string(message_id), std::string(message)});
}

} // namespace morvane::commands::agent::orchestrator
