// The fuzz targets run without a window shell (its headers need a newer clang than the fuzzing one): here the
// emitter builds each event's value tree, so that building is fuzzed too, and drops it.

#include <nlohmann/json.hpp>

#include "llm/agent_event.hpp"

namespace morvane::commands::response_handler {

void EventEmitter::emit(const AgentEvent& event) const {
  volatile std::size_t members = event.to_value().size();
  (void)members;
}

void EventEmitter::emit(std::string_view, const nlohmann::json&) const {}

void EventEmitter::toast(std::string_view, std::string_view) const {}

} // namespace morvane::commands::response_handler
