#pragma once

// The batched summarizer: makes room in a run's window by summarising its oldest turns into the checkpoint
// summary. The oldest turns are taken out, packed into batches of at most 125,000 tokens, each batch summarised by
// one request (the three newest batches at most, in parallel, then failed ones again one by one), the partial
// summaries merged, and the window's summary replaced. Turns of batches that could not be summarised go back into
// the window, so no context is lost silently.
//
// Nothing is stored here: the caller (the compression pass) stores the checkpoint and the window's state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/sliding_window.hpp"
#include "llm/summarizer_records.hpp"
#include "llm/summarizer_request.hpp"
#include "llm/summarizer_support.hpp"

namespace morvane::commands::agent::context_window {

// A batch holds at most this many tokens, unless a single turn (or a tool call with its results) is larger.
inline constexpr std::uint64_t kMaxBatchTokens = 125000;
// Only this many of the newest batches are summarised; older ones are dropped unsummarised.
inline constexpr std::size_t kMaxCompressedBatches = 3;
// Attempts per batch request in the parallel, the sequential and the final stage.
inline constexpr std::uint32_t kParallelBudget = 3;
inline constexpr std::uint32_t kSequentialBudget = 10;
inline constexpr std::uint32_t kFinalBudget = 3;

// How many of the newest turns stay in the window for each trigger.
std::size_t keep_count(const SummarizationTrigger& trigger);

// The stored trigger reason: "milestone:GitCommit", "safety_net", "hard_limit", "defensive_cap".
std::string trigger_reason_text(const SummarizationTrigger& trigger);

// The summarizer settings the run put into its window.
SummarizationConfig summarization_config(const SlidingWindow& window);

// Summarises the oldest turns of `window` (the caller holds the window's lock for the whole call). The result is
// the window's statistics after the call with the summarization's outcome filled in; its trigger reason is
// "aborted" or "all_batches_failed" when no batch could be summarised (the turns are then back in the window and
// no checkpoint was made), and its full summary is empty when turns were evicted without a summary (the window was
// over its payload cap with nothing to split).
//
// The abort flag of `session` is read before each request: once set, later stages send nothing and the turns of
// unsummarised batches go back. Cancelling the session's token throws Cancelled out of the call after putting
// every turn taken out back into the window.
WindowStats run_batched_summarization(SlidingWindow& window, const SummarizationTrigger& trigger,
                                      const std::optional<std::string>& current_task, bool include_task,
                                      const SummarizerSession& session, const StoredKey& stored_key);

// "map" 1, "map_sync" 2, "map_final" 3, any other phase 0.
int phase_level(std::string_view batch_phase);

// Among the records of `batch_index`, the one of the highest phase level; `start` (with `start_level`) counts as
// the first candidate, and of equal levels the later record wins. Null when neither `start` nor any record fits.
const SummarizerDebugInfo* representative_debug_record(const std::vector<SummarizerDebugInfo>& records,
                                                       std::uint64_t batch_index, int start_level,
                                                       const SummarizerDebugInfo* start);

} // namespace morvane::commands::agent::context_window
