#pragma once

// The status line of a run: one short text the interface shows under the assistant message being generated.

#include <string_view>

namespace morvane::commands::response_handler {
class EventEmitter;
}

namespace morvane::commands::agent::orchestrator {

// Emits "agent-event" of type status with {message_id, message}. An emitter without an application, or a window
// that is gone, drops the event; the caller never hears of it.
void emit_status(const response_handler::EventEmitter& emitter, std::string_view message_id, std::string_view message);

} // namespace morvane::commands::agent::orchestrator
