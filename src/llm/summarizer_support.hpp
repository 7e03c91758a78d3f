#pragma once

// The pieces every summarizer request is made of: where it goes (endpoint, model, key), its body, the reading of
// one line of its streamed answer, its status and progress events, and the copy of the response headers kept for
// diagnostics. The summarizer always speaks the chat-completions dialect, whatever dialect the run itself uses.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "llm/sse_utils.hpp"
#include "llm/summarizer_records.hpp"

namespace morvane::providers {
struct ProviderDef;
}
namespace morvane::user_settings {
struct AppData;
}
namespace morvane::commands::response_handler {
class EventEmitter;
}

namespace morvane::commands::agent::context_window {

// Log target of the context window's summarizer.
inline constexpr std::string_view kSummarizerLogTarget = "app_lib::commands::agent::context_window";

// What the run chose for its summarizer: the workspace's summarization settings and the run's own model and
// provider. Keys are not part of it: the key is always the stored key of the provider finally chosen, so a run's
// key never travels to another provider's host.
struct SummarizationConfig {
  std::optional<std::string> summarization_provider;
  std::optional<std::string> summarization_model;
  std::string run_model;
  std::optional<std::string> run_provider;
  // Base URL of the local model server (the workspace's local-model setting).
  std::optional<std::string> local_server_url;
};

// Where the summarizer's requests go. An empty `endpoint` means no provider could be found; a request to it fails
// as a transport error.
struct SummarizerProvider {
  std::string endpoint; // the full chat-completions URL
  std::string model;
  std::string api_key; // may be empty: then no Authorization header is sent
  std::string provider_id;

  friend bool operator==(const SummarizerProvider&, const SummarizerProvider&) = default;
};

// The stored key of a catalog provider: empty when the provider has no key field, nothing is stored or the store
// cannot be read.
using StoredKey = std::function<std::string(const providers::ProviderDef&)>;

// Reads keys from the credential store of `app`.
StoredKey stored_key_reader(const user_settings::AppData& app);

// The summarizer's endpoint: the configured summarization provider, else the run's provider when it speaks
// chat completions, else the catalog's default fallback provider; a configured provider that is missing from the
// catalog or speaks another dialect falls back too (logged). Never fails.
SummarizerProvider resolve_summarizer_provider(const SummarizationConfig& config, const StoredKey& stored_key);

// The chat-completions endpoint of a provider: "<base>/chat/completions", or "<local server>/v1/chat/completions"
// for the local model server (the catalog gives it neither a base URL nor a key field).
std::string summarizer_endpoint(const providers::ProviderDef& provider,
                                const std::optional<std::string>& local_server_url);

// {"model", "messages": [system, user], "max_tokens": 4096, "temperature": 0.3, "stream": true}.
nlohmann::json build_summarizer_payload(std::string_view model, std::string_view system_text,
                                        std::string_view user_text);

// Feeds one line of the answer stream (without its line feed, already decoded) into the attempt's state: answer
// text, usage and cost, raw chunks, and the error the stream itself reports ("<code>: <message>"). A line that
// is not understood changes nothing.
void process_sse_line(std::string_view line, std::string& summary_text, SummarizerUsage& usage,
                      std::vector<nlohmann::json>& raw_chunks, std::optional<std::string>& stream_error,
                      const sse_utils::BillingInfo& billing);

// The billing tag of a summarizer provider ("sse_comment", no energy billing, when the catalog lacks it).
sse_utils::BillingInfo summarizer_billing(std::string_view provider_id);

// Lower-case header name -> value; a value holding a byte outside tab and 0x20-0x7E maps to the empty text. Of
// repeated names the last wins.
std::map<std::string, std::string> response_header_map(const http::Headers& headers);

// "agent-event" {"type": "status", "payload": {"message_id", "message"}}; nothing without an application.
void emit_summarizer_status(const response_handler::EventEmitter& emitter, std::string_view message_id,
                            std::string_view message);

// "agent-event" {"type": "summarizationProgress", "payload": {message_id, chat_id, phase, batch_index,
// batch_count, chars_received, elapsed_ms}}; nothing without an application.
void emit_summarization_progress(const response_handler::EventEmitter& emitter, std::string_view message_id,
                                 std::string_view chat_id, std::string_view phase, std::uint64_t batch_index,
                                 std::uint64_t batch_count, std::uint64_t chars_received, std::uint64_t elapsed_ms);

} // namespace morvane::commands::agent::context_window
