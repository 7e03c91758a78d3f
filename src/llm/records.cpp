// The readers of this folder's records, compiled once here instead of in every command and tool that reads them.

#include "llm/interactions_events.hpp"
#include "json/read.hpp"

namespace morvane::json {
template Result<commands::response_handler::SseEvent>
read_value<commands::response_handler::SseEvent>(const nlohmann::json&);
template Result<commands::response_handler::InteractionDef>
read_value<commands::response_handler::InteractionDef>(const nlohmann::json&);
} // namespace morvane::json
