#pragma once

// The summarizer's result records, in the JSON forms the interface and the stored summary messages read. They are
// written in one form everywhere: inside agent events, inside diagnostics steps and inside message data.
//
// Every field is always written; an absent cached-token count and a money amount that is not finite are null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace morvane::commands::agent::context_window {

// Token, cost and retry totals of one summarizer request (or of a whole summarization). All zero and no cached
// count when new.
struct SummarizerUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<std::uint32_t> cached_tokens;
  double request_cost_usd = 0.0;
  double cache_savings_usd = 0.0;
  std::uint64_t duration_ms = 0;
  std::uint32_t retry_count = 0;

  static constexpr std::string_view json_name = "SummarizerUsage";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("promptTokens", &SummarizerUsage::prompt_tokens),
        field("completionTokens", &SummarizerUsage::completion_tokens),
        field("totalTokens", &SummarizerUsage::total_tokens),
        field("cachedTokens", &SummarizerUsage::cached_tokens),
        field("requestCostUsd", &SummarizerUsage::request_cost_usd),
        field("cacheSavingsUsd", &SummarizerUsage::cache_savings_usd),
        field("durationMs", &SummarizerUsage::duration_ms),
        field("retryCount", &SummarizerUsage::retry_count),
    };
  }
};

// One summarizer request as kept for diagnostics. Unlike its neighbours its keys are snake_case.
struct SummarizerDebugInfo {
  std::uint64_t batch_index = 0;
  nlohmann::json request_payload;
  std::vector<nlohmann::json> raw_sse_chunks;
  std::map<std::string, std::string> response_headers;
  SummarizerUsage usage;
  std::string batch_phase;
  std::uint64_t wall_clock_ms = 0;

  static constexpr std::string_view json_name = "SummarizerDebugInfo";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("batch_index", &SummarizerDebugInfo::batch_index),
        field("request_payload", &SummarizerDebugInfo::request_payload),
        field("raw_sse_chunks", &SummarizerDebugInfo::raw_sse_chunks),
        field("response_headers", &SummarizerDebugInfo::response_headers),
        field("usage", &SummarizerDebugInfo::usage),
        field("batch_phase", &SummarizerDebugInfo::batch_phase),
        field("wall_clock_ms", &SummarizerDebugInfo::wall_clock_ms),
    };
  }
};

// The outcome of one batch of the map phase.
struct BatchResult {
  std::uint64_t batch_index = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<std::uint32_t> cached_tokens;
  double request_cost_usd = 0.0;
  double cache_savings_usd = 0.0;
  std::uint64_t duration_ms = 0;
  std::uint64_t wall_clock_ms = 0;
  std::string partial_summary_preview;
  bool success = false;
  std::uint32_t retry_count = 0;
  std::string recovery_phase;

  static constexpr std::string_view json_name = "BatchResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("batchIndex", &BatchResult::batch_index),
        field("promptTokens", &BatchResult::prompt_tokens),
        field("completionTokens", &BatchResult::completion_tokens),
        field("totalTokens", &BatchResult::total_tokens),
        field("cachedTokens", &BatchResult::cached_tokens),
        field("requestCostUsd", &BatchResult::request_cost_usd),
        field("cacheSavingsUsd", &BatchResult::cache_savings_usd),
        field("durationMs", &BatchResult::duration_ms),
        field("wallClockMs", &BatchResult::wall_clock_ms),
        field("partialSummaryPreview", &BatchResult::partial_summary_preview),
        field("success", &BatchResult::success),
        field("retryCount", &BatchResult::retry_count),
        field("recoveryPhase", &BatchResult::recovery_phase),
    };
  }
};

// The outcome of the reduce step that merges the partial summaries.
struct MergeResult {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<std::uint32_t> cached_tokens;
  double request_cost_usd = 0.0;
  double cache_savings_usd = 0.0;
  std::uint64_t duration_ms = 0;

  static constexpr std::string_view json_name = "MergeResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("promptTokens", &MergeResult::prompt_tokens),
        field("completionTokens", &MergeResult::completion_tokens),
        field("totalTokens", &MergeResult::total_tokens),
        field("cachedTokens", &MergeResult::cached_tokens),
        field("requestCostUsd", &MergeResult::request_cost_usd),
        field("cacheSavingsUsd", &MergeResult::cache_savings_usd),
        field("durationMs", &MergeResult::duration_ms),
    };
  }
};

} // namespace morvane::commands::agent::context_window
