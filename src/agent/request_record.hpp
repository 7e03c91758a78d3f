#pragma once

// What the parts of one provider request share: the record the loop, the response reader and the request guard
// fill and read while the request runs, and the outcome the reading returns. The reader (response_stream) and the
// guard (abort_guard) report through the diagnostics (request_diagnostics), and all three take these from here, so
// their includes point one way: reader and guard, then diagnostics, then this header.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/stream_state.hpp"
#include "llm/tool_call.hpp"

namespace morvane::commands::agent::orchestrator {

// What the loop, the response reader and the guard share about one request. Each member takes the lock for one
// copy or one update only.
class RequestRecord {
public:
  // `keep_every_chunk`: the raw chunks are kept as received, for diagnostics that report them unmerged (see
  // RawChunkList).
  explicit RequestRecord(bool keep_every_chunk = true);

  // The request body as sent, once known.
  void set_request_payload(nlohmann::json payload);
  std::optional<nlohmann::json> request_payload() const;

  // The response headers, once the response head arrived.
  void set_response_headers(std::map<std::string, std::string> headers);
  std::map<std::string, std::string> response_headers() const;

  // The raw chunks of the answer; the stream parsers append to it (StreamState::raw_chunks).
  const std::shared_ptr<RawChunkList>& raw_chunks() const { return raw_chunks_; }

  // Set by the loop for a usable answer and for the failures that end the run; the guard then stays silent.
  void mark_completed();
  bool completed() const;

private:
  mutable std::mutex mutex_;
  std::optional<nlohmann::json> request_payload_;
  std::map<std::string, std::string> response_headers_;
  bool completed_ = false;
  std::shared_ptr<RawChunkList> raw_chunks_;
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

} // namespace morvane::commands::agent::orchestrator
