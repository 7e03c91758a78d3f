#pragma once

// The stream parsers of the OpenAI-style dialects and the slimming of Interactions chunks for diagnostics.
//
// Each parser takes one line, updates the caller's StreamState (llm/stream_state.hpp) and emits the run's events
// through the context's emitter; none keeps state of its own. The caller cuts the byte stream into lines, trims
// them and skips empty ones (see the agent loop).

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "llm/sse_utils.hpp"
#include "llm/stream_state.hpp"

namespace morvane::commands::agent::stream_parser {

// The code and message of a provider's error object: each the member when it is a string, else "unknown" and the
// empty text. Nothing when there is no error value at all (null is a value: it gives ("unknown", "")).
std::optional<std::pair<std::string_view, std::string_view>> error_fields_or_unknown(const nlohmann::json* error);

// The count found so far when there is one; otherwise `usage[key]` when it is a non-negative integer. Callers look
// in the details object first ("prompt_tokens_details"."cached_tokens") and then here.
std::optional<std::uint64_t> usage_counter(std::optional<std::uint64_t> found, const nlohmann::json& usage,
                                           std::string_view key);

// The answer's own tokens out of a usage record's counts, by storage's rule (`database::answer_tokens`), which the cost
// estimates from stored diagnostics share.
std::uint32_t answer_tokens(std::uint32_t prompt, std::uint32_t completion, std::uint32_t total,
                            std::optional<std::uint32_t> reasoning);

// Chat completions ("chat.completion.chunk" lines of an OpenAI-compatible endpoint).
struct UnifiedStreamParser {
  // One line without its terminator. True: the line is finished with (a comment, "data: [DONE]", an inference-cost
  // chunk). False: the caller goes on with its own handling (empty line, another dialect, not a data line, JSON
  // that does not parse, and every ordinary chunk after it was processed here). Failure: the chunk carried an
  // error object; the text is "Server error in SSE stream [<code>]: <message>".
  static Result<bool> parse_line(std::string_view line, const StreamContext& context, bool is_chat_completions,
                                 StreamState& state, const sse_utils::BillingInfo& billing);
};

// The Responses API: `data` is the text after "data: ". False when it is not JSON; a failure for the events
// "error", "response.failed" and "response.incomplete"; true for everything else.
Result<bool> parse_responses_sse_line(std::string_view data, const StreamContext& context, StreamState& state);

// The form of an Interactions stream event kept in the raw chunks: the members that identify the event and carry
// its increments.
nlohmann::json slim_gemini_chunk(const nlohmann::json& chunk);

} // namespace morvane::commands::agent::stream_parser
