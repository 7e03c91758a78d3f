#pragma once

// A scripted stand-in for the LLM providers, speaking their public wire formats over loopback: OpenAI-style chat
// completions ("/v1/chat/completions"), the OpenAI Responses API ("/v1/responses") and the Gemini Interactions API
// ("/v1beta/interactions"), plus the model lists ("/v1/models", "/v1beta/models"). Each endpoint answers from a
// queue of scripted answers, one per request, and keeps every request it received (method, target, headers,
// body) for assertions. The summarizer's calls, which arrive on the chat-completions path too, are told apart by
// their body and answered from a queue of their own.
//
// A test points the program at it with `environment()` (every catalog provider's MORVANE_BASE_URL_<ID>).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/test_server.hpp"

namespace morvane::testing {

enum class Endpoint { chat_completions, responses, interactions, summarizer };

std::string_view endpoint_name(Endpoint endpoint);

// One scripted answer to one request.
struct ScriptedAnswer {
  int status = 200;
  ResponseHeaders headers;
  // A 200 answer streams `events`, each written as one HTTP chunk, `pause` apart. Any other status answers `body`
  // whole.
  std::vector<std::string> events;
  std::string body;
  std::chrono::milliseconds pause{0};
  // False: the connection is closed after the last event, without the chunked body's terminator (a transfer cut
  // off mid-stream, which the client sees as a transport error).
  bool finish = true;
  // True: after the events the connection is held open, sending nothing, until the client closes it (an answer
  // still streaming when the test aborts it).
  bool hold_open = false;
  // After the events, chunk after chunk made on the way (the n-th from 0), until it gives none or the client is
  // gone: an answer too long to hold, or one without end.
  std::function<std::optional<std::string>(std::size_t)> generate;
};

// Answers made of raw pieces.
namespace answer {
// A 200 event stream.
ScriptedAnswer stream(std::vector<std::string> events, std::chrono::milliseconds pause = {});
// A recorded stream file: the events separated by blank lines, each sent as one chunk (its blank line included).
ScriptedAnswer recorded(const std::filesystem::path& file, std::chrono::milliseconds pause = {});
// A status with a JSON body (Content-Type application/json) and extra headers.
ScriptedAnswer status(int code, std::string body, ResponseHeaders headers = {});
// The first `keep` events of `streamed`, then the connection drops.
ScriptedAnswer disconnect_after(ScriptedAnswer streamed, std::size_t keep);
// The first `keep` events of `streamed`, then the connection stays open until the client leaves.
ScriptedAnswer stall_after(ScriptedAnswer streamed, std::size_t keep);
// The events of `streamed` without its end marker ("data: [DONE]" or the final completion event), the body then
// ending normally.
ScriptedAnswer without_end(ScriptedAnswer streamed);
} // namespace answer

struct TokenUsage {
  std::uint32_t prompt = 0;
  std::uint32_t completion = 0;
  std::uint32_t cached = 0;
  std::uint32_t reasoning = 0;
  // Chat completions: a cost in US dollars reported in the usage object, as some gateways do (left out when 0).
  double cost = 0;
  std::uint32_t total() const { return prompt + completion; }
};

struct StandInToolCall {
  std::string id;
  std::string name;
  std::string arguments; // JSON text
};

// Chat-completions wire form: "data: {chunk}\n\n" per chunk, "data: [DONE]\n\n" at the end.
namespace chat_wire {
inline constexpr std::string_view kModel = "gpt-4o-mini-2024-07-18";
// One chunk line with `delta` and `finish_reason` (null when empty).
std::string chunk(const nlohmann::json& delta, std::string_view finish_reason = {},
                  std::string_view id = "chatcmpl-standin");
std::string usage_chunk(const TokenUsage& usage, std::string_view id = "chatcmpl-standin");
std::string done();
// Text pieces, then (with `usage`) the usage chunk, then the end marker.
ScriptedAnswer text(const std::vector<std::string>& pieces, std::optional<TokenUsage> usage = {});
ScriptedAnswer tool_calls(const std::vector<StandInToolCall>& calls, std::optional<TokenUsage> usage = {});
// A well-formed answer carrying nothing: a role chunk, a stop chunk and the end marker.
ScriptedAnswer empty();
// The error chunk a provider sends in place of content when a rate limit hits mid-request.
std::string rate_limit_chunk(std::string_view retry_phrase = "Please try again in 20ms.");
// Error bodies of non-2xx answers.
std::string error_body(std::string_view message, std::string_view type, std::string_view code);
std::string context_length_body();
// Chunks of 16 KiB without end: of text, or (with `text` false) of a member no reader looks at beside one letter of
// text.
ScriptedAnswer endless(bool text, std::chrono::milliseconds pause = {});
// One chunk whose text runs on for 1 GiB, never ended by a line feed.
ScriptedAnswer one_endless_event();
} // namespace chat_wire

// Responses wire form: "event: <type>\ndata: {...}\n\n".
namespace responses_wire {
inline constexpr std::string_view kModel = "gpt-4o-mini-2024-07-18";
std::string event(const nlohmann::json& data); // the event line is taken from data["type"]
ScriptedAnswer text(const std::vector<std::string>& pieces, std::string_view response_id, const TokenUsage& usage);
ScriptedAnswer tool_call(const StandInToolCall& call, std::string_view response_id, const TokenUsage& usage);
// A response.failed event whose error has `code` and `message`.
ScriptedAnswer failed(std::string_view response_id, std::string_view code, std::string_view message);
std::string error_body(std::string_view message, std::string_view type, std::string_view code);
std::string context_length_body();
} // namespace responses_wire

// Interactions wire form: "data: {event}\n\n", no end marker (the body ends after interaction.completed).
namespace interactions_wire {
inline constexpr std::string_view kModel = "gemini-3.1-flash-lite";
std::string event(const nlohmann::json& data);
ScriptedAnswer text(const std::vector<std::string>& pieces, std::string_view interaction_id, const TokenUsage& usage);
ScriptedAnswer function_call(const StandInToolCall& call, std::string_view interaction_id, const TokenUsage& usage);
// The error body of a non-2xx answer ({"error": {"code", "message", "status"}}).
std::string error_body(int code, std::string_view message, std::string_view status);
} // namespace interactions_wire

// One request as the stand-in received it.
struct CapturedRequest {
  Endpoint endpoint;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const; // any case; empty when absent
  nlohmann::json json() const;                     // the body parsed; discarded value when it is not JSON
};

class ProviderStandIn {
public:
  ProviderStandIn();
  ~ProviderStandIn();
  ProviderStandIn(const ProviderStandIn&) = delete;
  ProviderStandIn& operator=(const ProviderStandIn&) = delete;

  // Queues answers for the next requests of `endpoint`, in order.
  void script(Endpoint endpoint, ScriptedAnswer answer);
  // Answers every request of `endpoint` that finds its queue empty. Without one, such a request gets a 400
  // ("no scripted answer left"), which ends a run visibly instead of retrying forever.
  void otherwise(Endpoint endpoint, ScriptedAnswer answer);

  // Requests received so far on `endpoint`, oldest first.
  std::vector<CapturedRequest> requests(Endpoint endpoint) const;
  // Waits until `endpoint` has received at least `count` requests; false when `limit` passes first.
  bool wait_for_requests(Endpoint endpoint, std::size_t count, std::chrono::milliseconds limit) const;
  // Requests received on the model-list paths.
  std::size_t model_list_requests() const;

  // Wall time spent writing the most recently finished streamed answer (first event to last), for benchmarks.
  std::chrono::nanoseconds last_send_time() const;
  // Streamed answers whose writing has finished (or been cut off) so far.
  std::size_t finished_streams() const;
  bool wait_for_finished_streams(std::size_t count, std::chrono::milliseconds limit) const;
  // Held-open answers (stall_after) whose client closed the connection, and a wait for them.
  bool wait_for_abandoned_streams(std::size_t count, std::chrono::milliseconds limit) const;
  // Body bytes the most recently finished streamed answer got written before it ended or its client left.
  std::uint64_t last_stream_bytes() const;

  // "http://127.0.0.1:<port>".
  std::string origin() const;
  unsigned short port() const { return server_.port(); }
  // MORVANE_BASE_URL_<ID> for every catalog provider: the OpenAI kinds at "<origin>/v1", Gemini and the local
  // model server at the origin.
  std::vector<std::pair<std::string, std::string>> environment() const;

  // Models the lists report, with their context lengths.
  void set_models(std::vector<std::pair<std::string, std::uint64_t>> models);

private:
  void serve(Endpoint endpoint, const ScriptedRequest& request, Responder& responder);
  void serve_models(bool gemini, const ScriptedRequest& request, Responder& responder);
  ScriptedAnswer next_answer(Endpoint endpoint);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<ScriptedAnswer> queues_[4];                      // guarded by mutex_
  std::optional<ScriptedAnswer> fallbacks_[4];                // guarded by mutex_
  std::vector<CapturedRequest> captured_;                     // guarded by mutex_
  std::size_t model_requests_ = 0;                            // guarded by mutex_
  std::chrono::nanoseconds last_send_{0};                     // guarded by mutex_
  std::size_t finished_streams_ = 0;                          // guarded by mutex_
  std::size_t abandoned_streams_ = 0;                         // guarded by mutex_
  std::uint64_t last_stream_bytes_ = 0;                       // guarded by mutex_
  std::vector<std::pair<std::string, std::uint64_t>> models_; // guarded by mutex_
  TestServer server_;                                         // last: its threads stop before the members they use go
};

// True for a chat-completions body the context window's summarizer sends (a system and a user message, 4096
// answer tokens, temperature 0.3), as opposed to an agent turn.
bool is_summarizer_body(const nlohmann::json& body);

} // namespace morvane::testing
