#pragma once

// Sending one provider request and reading its answer: the response head, the streamed body cut into lines before
// decoding and handed to the dialect's parser (or the whole body of a non-streamed answer), the progress statuses,
// and the classification of how the answer ended. The answer's own events (text, thought, tool calls, usage) are
// emitted by the parsers as they arrive.
//
// The call throws morvane::Cancelled when the run's token is cancelled, at once, whatever it is waiting for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agent/request_record.hpp"
#include "core/cancellation.hpp"
#include "llm/agent_event.hpp"
#include "llm/answer_limits.hpp"
#include "llm/sse_utils.hpp"
#include "llm/stream_state.hpp"

namespace morvane::http {
class Client;
}

namespace morvane::commands::agent::orchestrator {

struct ProviderDialect;
struct ProviderRequest;

// How long a streamed answer may stay silent, and how long a whole request may take. The defaults are the
// product's; tests shorten them.
struct StreamTimeouts {
  // No byte of the body yet.
  std::chrono::milliseconds first_byte{std::chrono::seconds(90)};
  // After the first byte.
  std::chrono::milliseconds between_chunks{std::chrono::seconds(60)};
  // The whole request, body included.
  std::chrono::milliseconds streamed_request{std::chrono::seconds(600)};
  std::chrono::milliseconds plain_request{std::chrono::seconds(120)};
};

// What the reading needs from the run.
struct ResponseStreamContext {
  response_handler::EventEmitter emitter;
  std::string message_id;
  // The run's model as configured (with its provider prefix), reported by the pre-request diagnostics.
  std::string model;
  // The loop's iteration number ("Turn {}"); the diagnostics step is one less.
  std::uint32_t turn = 0;
  // When the iteration began (a retry sets it anew): the streaming status counts whole seconds from it.
  std::chrono::steady_clock::time_point iteration_start;
  // When the request body and URL became final; all durations are measured from it. The loop creates the request
  // guard with the same instant.
  std::chrono::steady_clock::time_point request_start;
  sse_utils::BillingInfo billing;
  StreamTimeouts timeouts;
  // Called after each handled line of a streamed answer, on the run's thread, to refresh the run's live stream
  // state (text, reasoning, pipeline status); may be empty.
  std::function<void(const StreamState&)> on_progress;
  // When set, held from before a line's events are sent until on_progress has returned: whoever reads the live
  // state under it (the run's snapshot ticker) sees the text of exactly the events already sent, never an older one
  // that a page joining the run would take as the whole answer.
  std::mutex* progress_mutex = nullptr;
};

// Sends `request` through `client` and reads the answer. Before sending it emits the pre-request diagnostics event
// and the status "Turn {}... Connecting to API"; the request payload
// is stored in `record` first, the response headers when the head arrives, and the parsers append to its raw
// chunks. For a stateful dialect the "interaction_id" agent event is sent once, when the response id is known.
//
// A usable chat-completions answer gets the response id "local_<unix ms>". The record is never marked completed
// here: the loop does that for a usable answer and for the failures that end the run.
ResponseOutcome stream_provider_response(http::Client& client, const ProviderRequest& request,
                                         const ProviderDialect& dialect, RequestRecord& record,
                                         const ResponseStreamContext& context, const CancellationToken& token);

} // namespace morvane::commands::agent::orchestrator
