#pragma once

// Turning an Interactions answer into the run's state and events: one streamed event at a time, or one whole
// non-streamed interaction. The caller reads each data line as an SseEvent (a line that does not read is skipped)
// and hands the events over in arrival order.
//
// State used (llm/stream_state.hpp): text, thinking, first_token_ms, response_id (the interaction id),
// pending_function_calls, function_calls and usage. Events: "text", "thought", "usage" and the status "Streaming
// active" at the first answer content. An "error" event is passed over here: the reader of the stream keeps it as
// the attempt's failure, which the loop retries or ends the run with.

#include "llm/interactions_events.hpp"
#include "llm/stream_state.hpp"

namespace morvane::commands::response_handler {

void handle_sse_event(const SseEvent& event, const agent::StreamContext& context, agent::StreamState& state);

// A non-streamed answer: its function calls (arguments kept as sent, {} when missing), its text and reasoning
// parts, its id and its usage. The pending calls are not used.
void handle_rest_interaction(const InteractionDef& interaction, const agent::StreamContext& context,
                             agent::StreamState& state);

} // namespace morvane::commands::response_handler
