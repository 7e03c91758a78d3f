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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancellation.hpp"
#include "llm/agent_event.hpp"
#include "llm/answer_limits.hpp"
#include "llm/sse_utils.hpp"
#include "llm/stream_state.hpp"

namespace morvane::http {
class Client;
}

namespace morvane::commands::agent::orchestrator {

class RequestRecord;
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

// How an attempt failed. Every kind but `network`, `http_status` and `context_length` leaves `stream_error` set
// to the text the loop's retry rules read (and has already sent its status and log lines).
enum class ResponseFailureKind : std::uint8_t {
  // No response head: connection, name resolution, TLS, or the whole-request limit before the head. `message` is
  // the client's text. Nothing was emitted.
  network,
  // A head outside 200..299 (429 and 503 included): `http_status`, `error_body` and `retry_after_seconds`.
  // Nothing was emitted.
  http_status,
  // A head from 400 to 499 whose body contains "context_length_exceeded"; the same members as http_status.
  context_length,
  // The body stayed silent past its limit ("Stream read timeout: ...").
  idle_timeout,
  // The body's transfer failed after the head, the whole-request limit included ("Transport error during
  // streaming: ...").
  transport,
  // The body ended without its dialect's end ("data: [DONE]" or "data:[DONE]" for chat completions,
  // "response.completed" for Responses, "interaction.completed" for Interactions): the answer is cut short and
  // not usable. `stream_error` reads "Stream ended before completion ({} bytes received)".
  interrupted,
  // A chunk carried the provider's rate-limit error: a stream error whose text contains "rate_limit_exceeded".
  rate_limit,
  // Any other stream error: an error chunk or event, a Responses "response.failed" or "response.incomplete", a
  // line the parser refused, or the `error` member of a non-streamed body.
  stream_error,
  // The end arrived and nothing else: no text, no reasoning, no tool call, no usage.
  empty,
  // One event or the whole answer passed its limit (llm/answer_limits.hpp): the answer is not used and
  // not asked for again.
  too_large,
};

struct ResponseFailure {
  ResponseFailureKind kind = ResponseFailureKind::network;
  // The network error's text, or the stream error text (the same as ResponseOutcome::stream_error).
  std::string message;
};

// Everything one attempt produced. The stream state (text, reasoning, tool calls, response id, first-content time,
// raw chunks) is left as the parsers left it, also on failure.
struct ResponseOutcome {
  StreamState state;
  // The answer's tool calls in order: chat completions and Responses by index (arguments as text), Interactions in
  // completion order (arguments as sent, usually an object).
  std::vector<ToolCall> tool_calls;
  // The answer reported a usage record.
  bool usage_seen = false;
  // The dialect's end arrived (see ResponseFailureKind::interrupted).
  bool end_seen = false;
  // The answer was read whole (the run's stream setting is off).
  bool non_streamed = false;

  // Zero when no head arrived.
  std::uint16_t http_status = 0;
  // Every response header; a value with a byte outside tab and 0x20..0x7E is recorded empty. Also stored in the
  // request record.
  std::map<std::string, std::string> response_headers;
  // "retry-after" as a decimal integer (an optional leading "+").
  std::optional<std::uint64_t> retry_after_seconds;
  // The whole body of a head outside 200..299 (empty when it could not be read).
  std::string error_body;

  std::chrono::steady_clock::time_point request_start;
  std::uint64_t bytes_received = 0;
  std::optional<std::uint64_t> first_byte_ms;
  // Whole milliseconds from the request start to the end of the reading.
  std::uint64_t total_ms = 0;

  std::optional<std::string> stream_error;
  // None: the answer is usable.
  std::optional<ResponseFailure> failure;

  bool usable() const { return !failure.has_value(); }
  // The answer has text, reasoning text or a tool call: the loop resets its empty-answer and transport counters.
  bool has_content() const;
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
