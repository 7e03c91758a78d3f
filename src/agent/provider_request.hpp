#pragma once

// Building one provider request of the agent loop: the wire dialect of the run's provider, the URL, the headers
// (with the key) and the JSON body, from the run's effective parameters and the context window's messages.
// Everything here is pure: nothing is sent, nothing is logged but the skipped service tier, and nothing fails.
//
// Keys travel only where they belong: a key looked up in the credential store goes only to the base URL of the
// provider it was stored for (the catalog's, or its MORVANE_BASE_URL_<ID> replacement); never to an address taken
// from the run's `openai_settings` or `ollama_settings`, and never with another provider's request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/run_params.hpp"
#include "http/client.hpp"
#include "settings/workspace_settings.hpp"

namespace morvane::providers {
struct ProviderDef;
enum class ProviderKind : std::uint8_t;
} // namespace morvane::providers

namespace morvane::commands::agent::orchestrator {

// The three ways of speaking to a provider.
enum class Dialect : std::uint8_t {
  interactions,     // provider kind gemini
  responses,        // provider kind openai_responses
  chat_completions, // provider kind openai_compat, the local model server included
};

// The run's dialect flags, fixed once the run's provider is known. Their names are also the keys the pre-request
// diagnostics report.
struct ProviderDialect {
  Dialect dialect = Dialect::interactions;
  // The provider's catalog entry names no API-key field (the local model server).
  bool is_no_key_provider = false;
  // Not chat completions: the provider keeps the conversation, only the newest input is sent.
  bool is_stateful = true;
  // Not the Interactions dialect.
  bool is_openai_compatible = false;
  bool is_openai_responses = false;
  // The run's `stream` setting (absent means true).
  bool stream = true;

  friend bool operator==(const ProviderDialect&, const ProviderDialect&) = default;
};

// The flags of a provider; a provider the catalog does not hold (null) speaks the Interactions dialect.
ProviderDialect provider_dialect(const providers::ProviderDef* provider, std::optional<bool> stream);

// The catalog provider a run's requests go to: `params.provider` when the catalog holds it, else the provider that
// the model's "<id>/" prefix names, else "gemini". Null only when the catalog lacks even that.
const providers::ProviderDef* request_provider(const AgentWorkflowParams& params);

// The model id sent in every body: `model` without the leading "<provider_id>/", unchanged otherwise.
std::string request_model_id(std::string_view model, std::string_view provider_id);

// The key a run resolved (orchestrator::resolve_api_key and the request key of the run's set-up), with the catalog
// id it was looked up for. Holds a secret: never log it.
struct RequestKey {
  // Empty when no lookup took place.
  std::string provider_id;
  std::string key;
};

// What one attempt's request is built from. The run-level members stay the same for every attempt; the window's
// messages, the previous id and the live tier are read again for each attempt.
struct ProviderRequestInput {
  // The run's effective parameters (model, provider, generation settings, system prompt, tools_schema,
  // initial_input, chat_id, openai_settings, ollama_settings). Must outlive the call.
  const AgentWorkflowParams* params = nullptr;
  RequestKey key;
  // The context window's provider messages in chat-completions form ({"role", "content", "tool_calls",
  // "tool_call_id"}); a failed window build passes the single user message holding `initial_input`.
  std::vector<nlohmann::json> messages;
  // The id this request continues from (the loop's "request previous id"); ids starting "local_" are never sent
  // as a Responses "previous_response_id".
  std::optional<std::string> previous_interaction_id;
  // The chat's live service tier at the time of the attempt (LiveTierState::get).
  std::optional<std::string> live_service_tier;
  // The workspace's Responses settings, when it has them.
  std::optional<workspace_settings::OpenAIResponsesSettings> responses_settings;
};

// The size of the chat-completions body of an attempt (built for every dialect), quoted by the failure texts.
struct PromptSize {
  // Bytes of its compact JSON text.
  std::size_t bytes = 0;
  // Elements of its "messages".
  std::size_t messages = 0;
};

// A keyed chat-completions body above this many bytes is logged as a large payload (and still sent).
inline constexpr std::size_t kLargePayloadBytes = 350'000;

// One attempt's request. `headers` carry the key: never log them.
struct ProviderRequest {
  Dialect dialect = Dialect::interactions;
  std::string url;
  http::Headers headers;
  // The body of the run's dialect; a copy of it is the request payload the diagnostics show.
  nlohmann::json body;
  bool stream = true;
  PromptSize prompt_size;
  // Set when a keyed chat-completions body is larger than kLargePayloadBytes: the loop logs
  // log_large_payload() with its window's figures.
  bool large_payload = false;
  // The compact text of `body` when building it already wrote it out (a chat-completions body, measured above): it is
  // sent as it is instead of being written again.
  std::optional<std::string> body_text;
};

// The service tier a request of these parameters carries when the chat's live tier is `tier`: nothing when the
// provider does not list it, the model is not served at it, or the dialect sends none. What a message records as
// its tier, so that its cost is the price of the tier that served it.
std::optional<std::string> sent_service_tier(const AgentWorkflowParams& params, std::optional<std::string> tier);

// The URL of the run's requests (also reported as "requestUrl"): the same for every attempt of the run.
std::string request_url(const ProviderRequestInput& input);

// Builds the URL, headers and body of one attempt. Requires `input.params`.
ProviderRequest build_provider_request(const ProviderRequestInput& input);

// The warning of an oversized chat-completions body, with the window's active turn count and token total.
void log_large_payload(std::size_t bytes, std::uint64_t active_turns, std::uint64_t total_tokens);

// The pieces of the bodies, exposed for the loop and for tests.

// The Interactions input: for a stateful dialect the trailing tool results as "function_result" items, else the
// newest user text (else `initial_input`); for chat completions a copy of the whole message list.
nlohmann::json interactions_input(const std::vector<nlohmann::json>& messages, bool is_stateful,
                                  std::string_view initial_input);

// The whole-request limits: 600 seconds for a streamed answer and 120 otherwise.
inline constexpr std::chrono::seconds kStreamedRequestTimeout{600};
inline constexpr std::chrono::seconds kPlainRequestTimeout{120};

} // namespace morvane::commands::agent::orchestrator
