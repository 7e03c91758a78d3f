#include "llm/summarizer_batches.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "llm/sse_utils.hpp"
#include "logging/log.hpp"

namespace morvane::commands::agent::context_window {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t millis_from_to(Clock::time_point from, Clock::time_point to) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

// Token counts add up; the cached count is the latest one reported.
void add_usage(SummarizerUsage& total, const SummarizerUsage& usage) {
  total.prompt_tokens += usage.prompt_tokens;
  total.completion_tokens += usage.completion_tokens;
  total.total_tokens += usage.total_tokens;
  total.retry_count += usage.retry_count;
  total.request_cost_usd += usage.request_cost_usd;
  total.cache_savings_usd += usage.cache_savings_usd;
  total.duration_ms += usage.duration_ms;
  if (usage.cached_tokens)
    total.cached_tokens = usage.cached_tokens;
}

SummarizerDebugInfo debug_entry(const SummarizerCallOutput& output, std::uint64_t batch_index, std::string phase,
                                std::uint64_t wall_clock_ms) {
  SummarizerDebugInfo entry;
  entry.batch_index = batch_index;
  entry.request_payload = output.request_payload;
  entry.raw_sse_chunks = sse_utils::merge_raw_chunks(output.raw_chunks).list;
  entry.response_headers = output.response_headers;
  entry.usage = output.usage;
  entry.batch_phase = std::move(phase);
  entry.wall_clock_ms = wall_clock_ms;
  return entry;
}

std::vector<TranscriptTurn> transcript(const std::vector<Turn>& batch) {
  std::vector<TranscriptTurn> turns;
  turns.reserve(batch.size());
  for (const Turn& turn : batch)
    turns.push_back({turn.role, turn.content});
  return turns;
}

std::uint64_t tokens_of(const std::vector<Turn>& turns) {
  std::uint64_t sum = 0;
  for (const Turn& turn : turns)
    sum += turn.tokens;
  return sum;
}

// Puts every turn taken out back into the window when the call leaves by an exception (the run's task was
// cancelled), so the window never loses turns that were not summarised.
class TakenTurns {
public:
  TakenTurns(SlidingWindow& window, const std::vector<Turn>& taken) : window_(window), taken_(&taken) {}
  TakenTurns(const TakenTurns&) = delete;
  TakenTurns& operator=(const TakenTurns&) = delete;
  ~TakenTurns() {
    if (taken_)
      window_.restore_oldest(*taken_);
  }
  void settled() { taken_ = nullptr; }

private:
  SlidingWindow& window_;
  const std::vector<Turn>* taken_;
};

// The requests of the parallel stage, all sent at once, each in a task of its own. Answers in batch order.
std::vector<Result<SummarizerCallOutput>> run_in_parallel(const std::vector<SummarizerCall>& calls,
                                                          const SummarizerProvider& endpoint,
                                                          const SummarizerSession& session) {
  struct Slot {
    std::optional<Result<SummarizerCallOutput>> result;
  };
  std::vector<std::shared_ptr<Slot>> slots;
  std::vector<TaskHandle> tasks;
  for (const SummarizerCall& call : calls) {
    auto slot = std::make_shared<Slot>();
    slots.push_back(slot);
    SpawnOptions options;
    options.token = session.token.child();
    options.chat_id = session.chat_id;
    tasks.push_back(Runtime::global().spawn(
        [slot, call, endpoint, session](const CancellationToken& token) {
          SummarizerSession own = session;
          own.token = token;
          slot->result = call_summarizer(call, endpoint, own);
        },
        options));
  }
  for (const TaskHandle& task : tasks)
    task.wait();
  session.token.check();
  std::vector<Result<SummarizerCallOutput>> results;
  for (auto& slot : slots)
    results.push_back(slot->result ? std::move(*slot->result)
                                   : fail_text("Summarizer request aborted", ErrorKind::cancelled));
  return results;
}

} // namespace

std::size_t keep_count(const SummarizationTrigger& trigger) {
  switch (trigger.kind) {
  case SummarizationTrigger::Kind::EventDriven:
    return 3;
  case SummarizationTrigger::Kind::TokenSafetyNet:
    return 4;
  case SummarizationTrigger::Kind::HardLimit:
    return 2;
  case SummarizationTrigger::Kind::DefensiveCap:
    return 1;
  }
  return 1;
}

std::string trigger_reason_text(const SummarizationTrigger& trigger) {
  switch (trigger.kind) {
  case SummarizationTrigger::Kind::EventDriven:
    return fmt::format("milestone:{}", turn_event_name(trigger.milestone));
  case SummarizationTrigger::Kind::TokenSafetyNet:
    return "safety_net";
  case SummarizationTrigger::Kind::HardLimit:
    return "hard_limit";
  case SummarizationTrigger::Kind::DefensiveCap:
    return "defensive_cap";
  }
  return "defensive_cap";
}

SummarizationConfig summarization_config(const SlidingWindow& window) {
  return {window.summarization_provider, window.summarization_model, window.run_model, window.run_provider,
          window.local_server_url};
}

int phase_level(std::string_view batch_phase) {
  if (batch_phase == "map")
    return 1;
  if (batch_phase == "map_sync")
    return 2;
  if (batch_phase == "map_final")
    return 3;
  return 0;
}

const SummarizerDebugInfo* representative_debug_record(const std::vector<SummarizerDebugInfo>& records,
                                                       std::uint64_t batch_index, int start_level,
                                                       const SummarizerDebugInfo* start) {
  const SummarizerDebugInfo* chosen = start;
  int level = start_level;
  for (const SummarizerDebugInfo& record : records) {
    if (record.batch_index != batch_index)
      continue;
    const int candidate = phase_level(record.batch_phase);
    if (!chosen || candidate >= level) {
      chosen = &record;
      level = candidate;
    }
  }
  return chosen;
}

WindowStats run_batched_summarization(SlidingWindow& window, const SummarizationTrigger& trigger,
                                      const std::optional<std::string>& current_task, bool include_task,
                                      const SummarizerSession& session, const StoredKey& stored_key) {
  const std::size_t active = window.turns.size();
  const std::size_t keep = keep_count(trigger);

  // 1. Split point: the oldest turns go, the newest `keep` stay (fewer go when a tool call and its results would be
  // separated).
  const std::size_t split = window.split_point_keeping(keep);
  if (split == 0) {
    // 2. Nothing to summarise. A window still over its payload cap drops all but its newest turns unsummarised.
    const std::uint64_t calibrated = window.calibrated_total();
    const std::size_t forced = active > 1 ? window.split_point_keeping(1) : 0;
    if (window.payload_cap < calibrated && forced > 0) {
      logger::warn(kSummarizerLogTarget,
                   "[SlidingWindow] split_point=0 but calibrated={} > payload_cap={}. Escalating: evicting {} turn(s) "
                   "with DefensiveCap aggression",
                   calibrated, window.payload_cap, forced);
      std::vector<Turn> dropped = window.take_oldest(forced);
      window.cumulative_evicted_turns += dropped.size();
      WindowStats stats = window.get_stats();
      stats.trigger_reason = "defensive_cap";
      stats.evicted_turn_count = dropped.size();
      stats.evicted_tokens = tokens_of(dropped);
      for (const Turn& turn : dropped)
        stats.summarized_turn_ids.push_back(turn.id);
      return stats;
    }
    logger::debug(kSummarizerLogTarget, "[SlidingWindow] No turns to evict (only {} active, calibrated={})", active,
                  calibrated);
    return window.get_stats();
  }

  const std::vector<Turn> evicted = window.take_oldest(split);
  TakenTurns guard(window, evicted);
  const std::uint64_t evicted_tokens = tokens_of(evicted);

  // 3. Packing, and 4. the age rule.
  std::vector<std::vector<Turn>> batches = pack_turn_batches(evicted, kMaxBatchTokens);
  std::vector<std::string> summarized_ids;
  for (const Turn& turn : evicted)
    summarized_ids.push_back(turn.id);
  const std::uint64_t batch_count = batches.size();
  std::uint64_t dropped_count = 0;
  if (batches.size() > kMaxCompressedBatches) {
    dropped_count = batches.size() - kMaxCompressedBatches;
    emit_summarizer_status(session.emitter, session.message_id,
                           fmt::format("Skipping {} old batches (too old to compress), compressing recent {} "
                                       "batches...",
                                       dropped_count, kMaxCompressedBatches));
    batches.erase(batches.begin(), batches.begin() + static_cast<std::ptrdiff_t>(dropped_count));
  }
  const std::size_t compressed = batches.size();

  // 5. Start.
  SummarizerClock& clock = session.time();
  SummarizerUsage usage;
  std::vector<SummarizerDebugInfo> debug;
  std::vector<std::size_t> successes;
  std::vector<std::pair<std::size_t, std::string>> partials;
  std::uint64_t failed_counter = 0;
  std::uint64_t retry_successes = 0;
  bool aborted = false;
  if (compressed > 1)
    emit_summarizer_status(session.emitter, session.message_id,
                           fmt::format("Compressing {} batches in parallel...", compressed));
  const SummarizerProvider endpoint = resolve_summarizer_provider(summarization_config(window), stored_key);
  if (session.abort_requested())
    aborted = true;

  auto make_call = [&](std::size_t index, std::uint32_t budget) {
    SummarizerCall call;
    call.turns = transcript(batches[index]);
    call.current_task = current_task;
    call.include_task = include_task;
    call.batch_index = index;
    call.batch_count = compressed;
    call.retry_budget = budget;
    return call;
  };
  auto record_success = [&](std::size_t index, SummarizerCallOutput& output, const char* phase) {
    successes.push_back(index);
    debug.push_back(debug_entry(output, index, phase, output.usage.duration_ms));
    add_usage(usage, output.usage);
    partials.emplace_back(index, std::move(output.summary));
  };

  // 6. Parallel stage: every progress event first, then all requests at once.
  if (!aborted) {
    std::vector<SummarizerCall> calls;
    for (std::size_t i = 0; i < compressed; ++i) {
      emit_summarization_progress(session.emitter, session.message_id, session.chat_id, "map", i, compressed, 0, 0);
      calls.push_back(make_call(i, kParallelBudget));
    }
    auto results = run_in_parallel(calls, endpoint, session);
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i]) {
        record_success(i, *results[i], "map");
      } else if (results[i].error().is(ErrorKind::cancelled)) {
        aborted = true;
      } else {
        ++failed_counter;
        logger::warn(kSummarizerLogTarget, "[SlidingWindow] Batch {} failed with non-retryable error, skipping: {}",
                     i + 1, results[i].error().message);
        emit_summarizer_status(session.emitter, session.message_id,
                               fmt::format("Batch {} failed (non-retryable). Skipping...", i + 1));
      }
    }
  }

  // 7. Sequential stage: one at a time, for providers that limit concurrent requests.
  std::vector<std::size_t> still_failed;
  const std::vector<std::size_t> failed_in_parallel = failed_batch_indices(compressed, successes, aborted);
  if (!failed_in_parallel.empty()) {
    emit_summarizer_status(session.emitter, session.message_id,
                           fmt::format("{} batch(es) failed in parallel. Retrying sequentially (slot-limit "
                                       "resilience)...",
                                       failed_in_parallel.size()));
    for (std::size_t index : failed_in_parallel) {
      if (session.abort_requested()) {
        aborted = true;
        still_failed.push_back(index);
        continue;
      }
      emit_summarization_progress(session.emitter, session.message_id, session.chat_id, "sync_fallback", index,
                                  compressed, 0, 0);
      auto result = call_summarizer(make_call(index, kSequentialBudget), endpoint, session);
      if (result) {
        record_success(index, *result, "map_sync");
        failed_counter = failed_counter > 0 ? failed_counter - 1 : 0;
        ++retry_successes;
        emit_summarizer_status(session.emitter, session.message_id,
                               fmt::format("Batch {} recovered via sync fallback.", index + 1));
        continue;
      }
      if (result.error().is(ErrorKind::cancelled))
        aborted = true;
      else
        logger::warn(kSummarizerLogTarget, "[SlidingWindow] Sync fallback: batch {} still failed: {}", index + 1,
                     result.error().message);
      still_failed.push_back(index);
    }
  }

  // 8. Final stage.
  if (!still_failed.empty() && !aborted) {
    emit_summarizer_status(session.emitter, session.message_id,
                           fmt::format("{} batch(es) still failed. Final retry attempt...", still_failed.size()));
    for (std::size_t index : still_failed) {
      if (session.abort_requested()) {
        aborted = true;
        continue;
      }
      emit_summarization_progress(session.emitter, session.message_id, session.chat_id, "final_retry", index,
                                  compressed, 0, 0);
      auto result = call_summarizer(make_call(index, kFinalBudget), endpoint, session);
      if (result) {
        record_success(index, *result, "map_final");
        failed_counter = failed_counter > 0 ? failed_counter - 1 : 0;
        ++retry_successes;
      } else if (result.error().is(ErrorKind::cancelled)) {
        aborted = true;
      } else {
        logger::warn(kSummarizerLogTarget, "[SlidingWindow] Final retry: batch {} permanently failed: {}", index + 1,
                     result.error().message);
      }
    }
  }

  // 9. Batch order.
  std::sort(partials.begin(), partials.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::sort(successes.begin(), successes.end());

  // 10. Reduce.
  std::optional<MergeResult> merge_result;
  if (partials.size() == 1) {
    window.replace_summary(partials.front().second);
  } else if (partials.size() > 1) {
    emit_summarizer_status(session.emitter, session.message_id, "Merging summaries...");
    emit_summarization_progress(session.emitter, session.message_id, session.chat_id, "reduce", 0, 1, 0, 0);
    const Clock::time_point merge_started = clock.now();
    std::vector<std::string> texts;
    for (const auto& [index, text] : partials)
      texts.push_back(text);
    auto merged =
        merge_partial_summaries(texts, window.checkpoint_summary, current_task, include_task, endpoint, session);
    if (merged) {
      const std::uint64_t merge_ms = millis_from_to(merge_started, clock.now());
      merged->usage.duration_ms = merge_ms;
      window.replace_summary(merged->summary);
      add_usage(usage, merged->usage);
      debug.push_back(debug_entry(*merged, compressed, "reduce", merge_ms));
      const SummarizerUsage& u = merged->usage;
      merge_result = MergeResult{u.prompt_tokens,    u.completion_tokens, u.total_tokens, u.cached_tokens,
                                 u.request_cost_usd, u.cache_savings_usd, merge_ms};
    } else {
      if (!merged.error().is(ErrorKind::cancelled))
        logger::warn(kSummarizerLogTarget,
                     "[SlidingWindow] Merge call failed: {}. Using first partial summary as fallback.",
                     merged.error().message);
      else
        aborted = true;
      window.replace_summary(partials.front().second);
    }
  }

  // 12. One result per compressed batch.
  std::vector<BatchResult> batch_results;
  for (std::size_t index = 0; index < compressed; ++index) {
    BatchResult result;
    result.batch_index = index;
    result.success = std::binary_search(successes.begin(), successes.end(), index);
    const SummarizerDebugInfo* entry = result.success ? representative_debug_record(debug, index, 0, nullptr) : nullptr;
    if (entry) {
      const SummarizerUsage& u = entry->usage;
      result.prompt_tokens = u.prompt_tokens;
      result.completion_tokens = u.completion_tokens;
      result.total_tokens = u.total_tokens;
      result.cached_tokens = u.cached_tokens;
      result.request_cost_usd = u.request_cost_usd;
      result.cache_savings_usd = u.cache_savings_usd;
      result.retry_count = u.retry_count;
      result.duration_ms = u.duration_ms;
      result.wall_clock_ms = u.duration_ms;
    }
    const int level = entry ? phase_level(entry->batch_phase) : 0;
    result.recovery_phase = level == 1   ? "parallel"
                            : level == 2 ? "sync_fallback"
                            : level == 3 ? "final_retry"
                                         : "failed";
    batch_results.push_back(std::move(result));
  }

  // 13. Outcome: turns of unsummarised batches go back in front of the window.
  const std::vector<std::size_t> failed = still_failed_batch_indices(compressed, successes);
  std::vector<Turn> restored;
  for (std::size_t index : failed)
    restored.insert(restored.end(), batches[index].begin(), batches[index].end());
  const std::uint64_t restored_tokens = tokens_of(restored);
  const std::size_t restored_count = restored.size();
  const bool all_failed = successes.empty();
  if (all_failed) {
    logger::error(kSummarizerLogTarget,
                  "[SlidingWindow] All {} batch(es) failed{} ({} turns, {}K tokens). Restoring to active_turns to "
                  "prevent silent context loss.",
                  compressed, aborted ? " (aborted)" : " (non-retryable)", restored_count, restored_tokens / 1000);
    emit_summarizer_status(
        session.emitter, session.message_id,
        "⚠️ Summarizer API failed for all batches. Context compression skipped — turns restored.");
  } else if (!failed.empty()) {
    logger::warn(kSummarizerLogTarget,
                 "[SlidingWindow] {} of {} batch(es) failed{} ({} turns, {}K tokens lost). Restoring failed batches' "
                 "turns to active_turns.",
                 failed.size(), compressed, aborted ? " (aborted mid-batch)" : "", restored_count,
                 restored_tokens / 1000);
    emit_summarizer_status(session.emitter, session.message_id,
                           fmt::format("⚠️ {} of {} batches failed. Restoring {} turns from failed batches.",
                                       failed.size(), compressed, restored_count));
  }
  // Turns of batches dropped by the age rule stay out, summarised or not.
  guard.settled();
  window.restore_oldest(std::move(restored));

  WindowStats stats = window.get_stats();
  stats.full_summary = window.checkpoint_summary;
  stats.batch_count = batch_count;
  stats.dropped_batch_count = dropped_count;
  stats.summarized_turn_ids = std::move(summarized_ids);
  stats.summarizer_usage = usage;
  stats.summarizer_debug = std::move(debug);
  stats.batch_results = std::move(batch_results);
  stats.failed_batch_count = failed_counter;
  stats.retry_success_count = retry_successes;
  if (all_failed) {
    stats.trigger_reason = aborted ? "aborted" : "all_batches_failed";
    return stats;
  }
  // Turns that went back are still in the window: they are not counted as evicted.
  stats.trigger_reason = trigger_reason_text(trigger);
  stats.evicted_turn_count = evicted.size() - restored_count;
  stats.evicted_tokens = evicted_tokens - restored_tokens;
  stats.summary_token_count = window.summary_tokens;
  stats.merge_result = merge_result;
  window.cumulative_evicted_turns += stats.evicted_turn_count;
  return stats;
}

} // namespace morvane::commands::agent::context_window
