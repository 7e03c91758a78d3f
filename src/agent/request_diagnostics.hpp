#pragma once

// How each provider request is reported to the interface ("agent-event" of kind diagnostics) and how the usable
// answers add up to the run's cost and token totals.
//
// The loop emits, per attempt: the pre-request event (stream_provider_response does it before sending), the
// non-streamed event for every non-streamed body, the usable-answer event, the retry event (rate-limit wait and
// transport retry only) and the run-ending event; the request guard reports every other end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/agent_event.hpp"
#include "llm/sse_utils.hpp"

namespace morvane::commands::agent::orchestrator {

class RequestRecord;
struct ProviderDialect;
struct ResponseOutcome;

// One request's raw chunks folded for its diagnostics: the merged chunk and the billing notes, the last usage, the
// first model, the number of chunks folded, and the energy value or cost record of the request.
struct ChunkAnalysis {
  std::vector<nlohmann::json> list;
  std::optional<nlohmann::json> usage;
  std::optional<nlohmann::json> model;
  std::uint32_t chunk_count = 0;
  std::optional<nlohmann::json> energy;
  std::optional<nlohmann::json> cost;

  static ChunkAnalysis from_merged(sse_utils::MergedChunks merged, const sse_utils::BillingInfo& billing);
};

// {"ttftMs", "totalMs", "ttfbMs", "bytesReceived", "httpStatusCode"}; the optional times are null when absent.
nlohmann::json basic_timing_json(std::optional<std::uint64_t> ttft_ms, std::uint64_t total_ms,
                                 std::optional<std::uint64_t> ttfb_ms, std::uint64_t bytes_received,
                                 std::uint16_t http_status);

// The run's totals over its usable answers. Token totals add with 32-bit wrap-around.
struct RunTotals {
  double cost_usd = 0;
  double cache_savings_usd = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t thought_tokens = 0;
  std::uint32_t cached_tokens = 0;

  // Adds a usable answer's cost record and usage. The tokens are the figures the answer's usage event showed when
  // it sent one (each dialect's usage read where it puts it, the output without the reasoning); otherwise they are
  // looked up in the analysis's usage (see request_diagnostics.cpp for the keys read).
  void add(const ChunkAnalysis& analysis,
           const std::optional<response_handler::agent_event::Usage>& figures = std::nullopt);
};

// Number of runs of characters between Unicode white space.
std::size_t count_words(std::string_view text);

// What every diagnostics event of one attempt shares.
struct DiagnosticsContext {
  std::string message_id;
  // The turn number minus 1.
  std::uint32_t step = 0;
  std::string request_url;
  // Chat completions: report the analysis's merged list; other dialects: the chunks as recorded.
  bool merge_chunks = false;
  sse_utils::BillingInfo billing;
};

// The four outcome events.
enum class DiagnosticsOutcome : std::uint8_t {
  non_streamed, // right after a non-streamed body was read, failed or not
  usable,       // a usable answer (also adds to the totals)
  retry,        // the rate-limit wait and the transport retry after a stream error
  run_ending,   // the failures that end the run; `error` is the run's failure message
};

// The event sent before the request: `timing` {"phase": "pre_request", "requestUrl", "model" (the run's model as
// configured), and the four dialect flags}, with the request payload, empty headers and no chunks.
response_handler::AgentEvent pre_request_diagnostics(const DiagnosticsContext& context,
                                                     const nlohmann::json& request_payload, std::string_view model,
                                                     const ProviderDialect& dialect);

// An outcome event from the record's payload, headers and chunks and the answer's figures. `error`: the stream
// error for `retry` (null when none), the failure message for `run_ending`; ignored otherwise. For `usable` the
// word and token counts of the answer are added and, when `totals` is given, the answer is added to it.
response_handler::AgentEvent outcome_diagnostics(const DiagnosticsContext& context, const RequestRecord& record,
                                                 const ResponseOutcome& outcome, DiagnosticsOutcome kind,
                                                 std::optional<std::string> error = std::nullopt,
                                                 RunTotals* totals = nullptr);

} // namespace morvane::commands::agent::orchestrator
