/*
 * Turns one provider request into diagnostics events and sums the figures of usable answers. A
 * request is described once before it is sent, from its payload and dialect flags, and again at
 * its outcome, from the shared record and what the reading returned. For an outcome the recorded
 * chunks are folded into one analysis, which supplies the usage, model, energy and cost fields
 * and, for a usable answer, the amounts added to the run's totals. The events are returned, not
 * emitted, so the caller decides when they go out.
 */
#include "agent/request_diagnostics.hpp"

#include <chrono>
#include <utility>

#include "agent/provider_request.hpp"
#include "agent/request_record.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/tokenizer.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

using nlohmann::json;
using response_handler::AgentEvent;
namespace agent_event = response_handler::agent_event;

// A missing value is written as null, so the key stays in the event.
json optional_value(const std::optional<json>& value) {
  return value ? *value : json(nullptr);
}

json optional_ms(std::optional<std::uint64_t> value) {
  return value ? json(*value) : json(nullptr);
}

// A start that is not in the past gives 0; without that case a negative span would turn into a
// huge unsigned number.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  return elapsed.count() <= 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The first of `keys` present in `usage` decides: a non-negative integer counts with its low 32 bits, anything
// else counts 0.
std::uint32_t usage_count(const json& usage, std::initializer_list<std::string_view> keys) {
  // The order of the keys is their priority: with "prompt_tokens" listed before
  // "promptTokenCount", a usage holding 12 and 15 for them counts 12, and the two are not added.
  for (const std::string_view key : keys) {
    auto found = usage.find(key);
    if (found == usage.end())
      continue;
    // The cast keeps the low 32 bits, so 4294967301 counts as 5.
    if (found->is_number_unsigned())
      return static_cast<std::uint32_t>(found->get<std::uint64_t>());
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
      return static_cast<std::uint32_t>(found->get<std::int64_t>());
    // A key that is present but negative, fractional or not a number ends the search; later keys
    // are not tried.
    return 0;
  }
  return 0;
}

} // namespace

ChunkAnalysis ChunkAnalysis::from_merged(sse_utils::MergedChunks merged, const sse_utils::BillingInfo& billing) {
  // Must come before the moves below, which take the list and the usage away from `merged`.
  sse_utils::BillingNotice notice = sse_utils::extract_chunk_cost(merged.list, merged.usage, billing);
  return ChunkAnalysis{.list = std::move(merged.list),
                       .usage = std::move(merged.usage),
                       .model = std::move(merged.model),
                       .chunk_count = merged.chunk_count,
                       .energy = std::move(notice.energy),
                       .cost = std::move(notice.cost)};
}

json basic_timing_json(std::optional<std::uint64_t> ttft_ms, std::uint64_t total_ms,
                       std::optional<std::uint64_t> ttfb_ms, std::uint64_t bytes_received, std::uint16_t http_status) {
  return json{{"ttftMs", optional_ms(ttft_ms)},
              {"totalMs", total_ms},
              {"ttfbMs", optional_ms(ttfb_ms)},
              {"bytesReceived", bytes_received},
              {"httpStatusCode", http_status}};
}

void RunTotals::add(const ChunkAnalysis& analysis, const std::optional<agent_event::Usage>& figures) {
  // The cost record may be absent or of another shape; an amount that is missing or not a number
  // adds nothing, and each of the two amounts is judged by itself.
  if (analysis.cost && analysis.cost->is_object()) {
    if (auto cost = analysis.cost->find("request_cost_usd"); cost != analysis.cost->end() && cost->is_number())
      cost_usd += cost->get<double>();
    if (auto savings = analysis.cost->find("cache_savings_usd");
        savings != analysis.cost->end() && savings->is_number())
      cache_savings_usd += savings->get<double>();
  }
  // The figures and the usage lookup exclude each other, so an answer that has both is counted
  // once.
  if (figures) {
    input_tokens += figures->prompt_tokens;
    output_tokens += figures->candidates_tokens;
    total_tokens += figures->total_tokens;
    thought_tokens += figures->thought_tokens.value_or(0);
    cached_tokens += figures->cached_tokens.value_or(0);
  } else if (analysis.usage && analysis.usage->is_object()) {
    const json& usage = *analysis.usage;
    // Each list holds the spellings that different dialects use for the same count.
    input_tokens += usage_count(usage, {"total_input_tokens", "prompt_tokens", "promptTokenCount"});
    output_tokens += usage_count(usage, {"total_output_tokens", "completion_tokens", "candidatesTokenCount"});
    total_tokens += usage_count(usage, {"total_tokens", "totalTokenCount"});
    thought_tokens +=
        usage_count(usage, {"total_thought_tokens", "total_thoughts_tokens", "thoughtsTokenCount", "thought_tokens"});
    cached_tokens += usage_count(usage, {"total_cached_tokens", "cached_tokens", "cachedContentTokenCount"});
  }
}

// A word is counted where it begins, at the first character after white space or at the start. For
// " ab  cd" the count rises at "a" and at "c" and ends at 2; empty or blank text gives 0.
std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  // An invalid byte counts as one character that is not white space.
  for (std::size_t at = 0; at < text.size();) {
    const auto [point, length] = utf8_decode(text, at);
    at += length;
    const bool blank = is_unicode_space(point);
    if (!blank && !in_word)
      ++words;
    in_word = !blank;
  }
  return words;
}

AgentEvent pre_request_diagnostics(const DiagnosticsContext& context, const json& request_payload,
                                   std::string_view model, const ProviderDialect& dialect) {
  return AgentEvent{agent_event::Diagnostics{.message_id = context.message_id,
                                             .step = context.step,
                                             .request_payload = request_payload,
                                             .response_headers = {},
                                             .raw_chunks = {},
                                             .timing = json{{"phase", "pre_request"},
                                                            {"requestUrl", context.request_url},
                                                            {"model", model},
                                                            {"is_openai_compatible", dialect.is_openai_compatible},
                                                            {"is_stateful", dialect.is_stateful},
                                                            {"is_openai_responses", dialect.is_openai_responses},
                                                            {"is_no_key_provider", dialect.is_no_key_provider}},
                                             .context_window_summary = std::nullopt}};
}

AgentEvent outcome_diagnostics(const DiagnosticsContext& context, const RequestRecord& record,
                               const ResponseOutcome& outcome, DiagnosticsOutcome kind,
                               std::optional<std::string> error, RunTotals* totals) {
  const RawChunkList& recorded = *record.raw_chunks();
  // The fold is needed for every outcome, even when the chunks are reported unmerged, because
  // usage, model and cost come from it.
  ChunkAnalysis analysis = ChunkAnalysis::from_merged(recorded.merged(), context.billing);
  // Only a dialect whose chunks are reported unmerged needs a copy of them.
  std::vector<json> chunks = context.merge_chunks ? std::vector<json>() : recorded.snapshot();

  json timing = json::object();
  const bool non_streamed = kind == DiagnosticsOutcome::non_streamed;
  // A whole body has no first-token time, so this key is left out, while "ttfbMs" below stays as
  // null.
  if (!non_streamed)
    timing["ttftMs"] = optional_ms(outcome.state.first_token_ms);
  // Only a usable answer reports the time at which its reading ended; the other kinds are measured
  // up to this moment.
  timing["totalMs"] = kind == DiagnosticsOutcome::usable ? outcome.total_ms : elapsed_ms_since(outcome.request_start);
  timing["ttfbMs"] = non_streamed ? json(nullptr) : optional_ms(outcome.first_byte_ms);
  timing["bytesReceived"] = non_streamed ? 0 : outcome.bytes_received;
  timing["httpStatusCode"] = outcome.http_status;
  // Words and tokens are counted on the final text, answer and reasoning apart. With 40 answer
  // tokens and 25 reasoning tokens, "totalTurnTokens" is 65.
  if (kind == DiagnosticsOutcome::usable) {
    const std::size_t speaking_tokens = morvane::context_window::count_tokens(outcome.state.text);
    const std::size_t thinking_tokens = morvane::context_window::count_tokens(outcome.state.thinking);
    timing["speakingWords"] = count_words(outcome.state.text);
    timing["thinkingWords"] = count_words(outcome.state.thinking);
    timing["speakingTokens"] = speaking_tokens;
    timing["thinkingTokens"] = thinking_tokens;
    timing["totalTurnTokens"] = speaking_tokens + thinking_tokens;
  }
  if (kind == DiagnosticsOutcome::retry || kind == DiagnosticsOutcome::run_ending)
    timing["error"] = error ? json(*error) : json(nullptr);
  timing["usage"] = optional_value(analysis.usage);
  timing["model"] = optional_value(analysis.model);
  timing["chunk_count"] = analysis.chunk_count;
  timing["requestUrl"] = context.request_url;
  // A retry event carries neither energy nor cost. In the other events a missing one is left out,
  // unlike usage and model, which become null.
  if (kind != DiagnosticsOutcome::retry) {
    if (analysis.energy)
      timing["energy"] = *analysis.energy;
    if (analysis.cost)
      timing["cost"] = *analysis.cost;
  }
  // The totals grow only here, so asking for the usable event twice for one answer with `totals`
  // given would count it twice.
  if (kind == DiagnosticsOutcome::usable && totals)
    totals->add(analysis, outcome.state.usage);

  // The merged list is moved out of the analysis here, so its last other use has to be above.
  return AgentEvent{
      agent_event::Diagnostics{.message_id = context.message_id,
                               .step = context.step,
                               .request_payload = record.request_payload().value_or(json(nullptr)),
                               .response_headers = record.response_headers(),
                               .raw_chunks = context.merge_chunks ? std::move(analysis.list) : std::move(chunks),
                               .timing = std::move(timing),
                               .context_window_summary = std::nullopt}};
}

} // namespace morvane::commands::agent::orchestrator
