/*
 * Shrinks a conversation window by having a model summarise its oldest turns.
 * run_batched_summarization picks how many turns go; when none can, evict_without_summary decides
 * alone, otherwise BatchSummarization takes them out, packs them into batches and works through up
 * to three stages: in parallel, one at a time, and a last try. The partial summaries then become
 * the window's summary, turns of failed batches go back, and the figures leave as WindowStats. The
 * stages share the lists of successes, partial summaries and debug records, which have to be
 * sorted or read before the final step moves them away.
 */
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
  // A negative span would turn into a huge number on the cast to unsigned, so it counts as 0.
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
  // Durations are summed, not overlapped: two requests of 3 seconds sent together add 6 seconds to
  // the total.
  total.duration_ms += usage.duration_ms;
  // A call that reported no cached count leaves the earlier figure in place.
  if (usage.cached_tokens)
    total.cached_tokens = usage.cached_tokens;
}

SummarizerDebugInfo debug_entry(const SummarizerCallOutput& output, std::uint64_t batch_index, std::string phase,
                                std::uint64_t wall_clock_ms) {
  SummarizerDebugInfo entry;
  entry.batch_index = batch_index;
  entry.request_payload = output.request_payload;
  // The chunks are folded, so a debug record holds one merged chunk and any billing notes instead
  // of the whole stream.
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
  // Keeps a pointer to the caller's vector and no copy, so that vector must outlive the guard and
  // stay unchanged.
  TakenTurns(SlidingWindow& window, const std::vector<Turn>& taken) : window_(window), taken_(&taken) {}
  TakenTurns(const TakenTurns&) = delete;
  TakenTurns& operator=(const TakenTurns&) = delete;
  // Runs on any exit from the scope. Without a call to settled() the turns go back, even when no
  // exception was thrown.
  ~TakenTurns() {
    if (taken_)
      window_.restore_oldest(*taken_);
  }
  // To be called once the caller takes over deciding which turns return.
  void settled() { taken_ = nullptr; }

private:
  SlidingWindow& window_;
  const std::vector<Turn>* taken_;
};

// The requests of the parallel stage, all sent at once, each in a task of its own. Answers in batch order.
std::vector<Result<SummarizerCallOutput>> run_in_parallel(const std::vector<SummarizerCall>& calls,
                                                          const SummarizerProvider& endpoint,
                                                          const SummarizerSession& session) {
  // The result stays empty when a task ends without writing it, for example because an exception
  // left the request.
  struct Slot {
    std::optional<Result<SummarizerCallOutput>> result;
  };
  // Each slot is owned jointly with its task, so a task still has somewhere to write if this
  // function leaves early by an exception.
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
          // The copy lets the request run under the token its own task was given and leaves the
          // captured session as it is.
          SummarizerSession own = session;
          own.token = token;
          slot->result = call_summarizer(call, endpoint, own);
        },
        options));
  }
  // The slots have no lock. Reading them below is in order because each task has been waited for
  // first.
  for (const TaskHandle& task : tasks)
    task.wait();
  // If this throws, the answers are discarded and the guard in BatchSummarization puts the turns
  // back.
  session.token.check();
  std::vector<Result<SummarizerCallOutput>> results;
  // An empty slot becomes a cancelled failure, which keeps one result per call, so that the
  // position in the list remains the batch index.
  for (auto& slot : slots)
    results.push_back(slot->result ? std::move(*slot->result)
                                   : fail_text("Summarizer request aborted", ErrorKind::cancelled));
  return results;
}

// Nothing to summarise: a window still over its payload cap drops all but its newest turn unsummarised, any other
// is left as it is.
WindowStats evict_without_summary(SlidingWindow& window) {
  const std::size_t active = window.turns.size();
  const std::uint64_t calibrated = window.calibrated_total();
  // A window of one turn has nothing to give up, so the split is not even asked for.
  const std::size_t forced = active > 1 ? window.split_point_keeping(1) : 0;
  // A total equal to the cap still fits: with a cap of 1000, a calibrated total of 1000 changes
  // nothing, while 1001 evicts if a split is possible.
  if (window.payload_cap >= calibrated || forced == 0) {
    logger::debug(kSummarizerLogTarget, "[SlidingWindow] No turns to evict (only {} active, calibrated={})", active,
                  calibrated);
    return window.get_stats();
  }
  logger::warn(kSummarizerLogTarget,
               "[SlidingWindow] split_point=0 but calibrated={} > payload_cap={}. Escalating: evicting {} turn(s) "
               "with DefensiveCap aggression",
               calibrated, window.payload_cap, forced);
  std::vector<Turn> dropped = window.take_oldest(forced);
  window.cumulative_evicted_turns += dropped.size();
  // Taken after the eviction, so the figures describe the smaller window.
  WindowStats stats = window.get_stats();
  stats.trigger_reason = "defensive_cap";
  stats.evicted_turn_count = dropped.size();
  stats.evicted_tokens = tokens_of(dropped);
  // Here the list names the turns that were dropped, none of which was summarised.
  for (const Turn& turn : dropped)
    stats.summarized_turn_ids.push_back(turn.id);
  return stats;
}

// The stage of each successful request, as the debug records and the batch results name it.
constexpr const char* kParallelPhase = "map";
constexpr const char* kSequentialPhase = "map_sync";
constexpr const char* kFinalPhase = "map_final";

// One summarization of the window's oldest turns: the batches they were packed into, summarised stage by stage,
// and what came of each.
class BatchSummarization {
public:
  // From construction on, the turns are out of the window. The guard is set up before the packing,
  // so an exception from pack_turn_batches already puts them back.
  BatchSummarization(SlidingWindow& window, std::size_t split, const std::optional<std::string>& current_task,
                     bool include_task, const SummarizerSession& session)
      : window_(window), session_(session), current_task_(current_task), include_task_(include_task),
        evicted_(window.take_oldest(split)), guard_(window, evicted_),
        batches_(pack_turn_batches(evicted_, kMaxBatchTokens)), batch_count_(batches_.size()) {}

  WindowStats run(const SummarizationTrigger& trigger, const StoredKey& stored_key) {
    // Comes first because the stages number batches by their place in the shortened list.
    drop_old_batches();
    if (batches_.size() > 1)
      status(fmt::format("Compressing {} batches in parallel...", batches_.size()));
    // Resolved once, so that the three stages and the merge use the same endpoint.
    endpoint_ = resolve_summarizer_provider(summarization_config(window_), stored_key);
    summarise_in_parallel();
    retry_for_the_last_time(retry_one_at_a_time());
    // The stages finish batches out of order; the merge and the results take them in batch order.
    std::sort(partials_.begin(), partials_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // batch_results looks indices up by binary search, which needs them sorted. A batch recovered
    // late is appended at the end: successes 0, 2, 1 become 0, 1, 2.
    std::sort(successes_.begin(), successes_.end());
    std::optional<MergeResult> merge = replace_summary();
    // Has to run before outcome, which moves the debug records away.
    std::vector<BatchResult> results = batch_results();
    std::vector<Turn> restored = unsummarised_turns();
    // Counted now because the vector is moved into the window below.
    const Restored put_back{restored.size(), tokens_of(restored)};
    // Turns of batches dropped by the age rule stay out, summarised or not.
    guard_.settled();
    // The guard has been disarmed by now. Still armed, its destructor would return the summarised
    // turns as well and put these back twice.
    window_.restore_oldest(std::move(restored));
    return outcome(trigger, put_back, std::move(merge), std::move(results));
  }

private:
  void status(std::string_view text) const { emit_summarizer_status(session_.emitter, session_.message_id, text); }

  void progress(std::string_view phase, std::size_t index) const {
    emit_summarization_progress(session_.emitter, session_.message_id, session_.chat_id, phase, index, batches_.size(),
                                0, 0);
  }

  // Only the newest batches are summarised; older ones leave the window unsummarised.
  void drop_old_batches() {
    if (batches_.size() <= kMaxCompressedBatches)
      return;
    // Were the limit 3, a list of 5 batches would lose the first 2, and the old batch 2 would
    // become batch 0.
    dropped_count_ = batches_.size() - kMaxCompressedBatches;
    status(fmt::format("Skipping {} old batches (too old to compress), compressing recent {} batches...",
                       dropped_count_, kMaxCompressedBatches));
    // Their turns stay in evicted_, which is why they still count as evicted in the outcome.
    batches_.erase(batches_.begin(), batches_.begin() + static_cast<std::ptrdiff_t>(dropped_count_));
  }

  // `index` refers to the list after the age rule. The stages differ in the retry budget they
  // pass.
  SummarizerCall call_for(std::size_t index, std::uint32_t budget) const {
    SummarizerCall call;
    call.turns = transcript(batches_[index]);
    call.current_task = current_task_;
    call.include_task = include_task_;
    call.batch_index = index;
    call.batch_count = batches_.size();
    call.retry_budget = budget;
    return call;
  }

  // Consumes the output: the debug record and the usage are read from it first, and the summary is
  // moved out last.
  void record_success(std::size_t index, SummarizerCallOutput& output, std::string phase) {
    successes_.push_back(index);
    debug_.push_back(debug_entry(output, index, std::move(phase), output.usage.duration_ms));
    add_usage(usage_, output.usage);
    partials_.emplace_back(index, std::move(output.summary));
  }

  // A batch the parallel stage failed and a later stage summarised.
  void record_recovery(std::size_t index, SummarizerCallOutput& output, std::string phase) {
    record_success(index, output, std::move(phase));
    // The count is unsigned, so it stops at 0 rather than wrapping round.
    failed_count_ = failed_count_ > 0 ? failed_count_ - 1 : 0;
    ++retry_successes_;
  }

  // Every progress event first, then all requests at once.
  void summarise_in_parallel() {
    // An abort asked for before the first request sends nothing and shows no parallel progress.
    if (session_.abort_requested()) {
      aborted_ = true;
      return;
    }
    std::vector<SummarizerCall> calls;
    for (std::size_t i = 0; i < batches_.size(); ++i) {
      progress(kParallelPhase, i);
      calls.push_back(call_for(i, kParallelBudget));
    }
    auto results = run_in_parallel(calls, endpoint_, session_);
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i]) {
        record_success(i, *results[i], kParallelPhase);
      } else if (results[i].error().is(ErrorKind::cancelled)) {
        // A cancelled request marks the run as aborted but is not counted as failed. If batch 0
        // succeeds, batch 1 is cancelled and batch 2 has an error, the successes are {0}, the
        // failed count is 1 and the abort flag is set.
        aborted_ = true;
      } else {
        ++failed_count_;
        // Messages count batches from 1, while the records and progress events count from 0.
        logger::warn(kSummarizerLogTarget, "[SlidingWindow] Batch {} failed with non-retryable error, skipping: {}",
                     i + 1, results[i].error().message);
        status(fmt::format("Batch {} failed (non-retryable). Skipping...", i + 1));
      }
    }
  }

  // The batches the parallel stage failed, one at a time, for providers that limit concurrent requests. Answers
  // the batches still failed.
  std::vector<std::size_t> retry_one_at_a_time() {
    std::vector<std::size_t> still_failed;
    // Worked out from the successes so far, together with the abort flag, rather than from
    // failed_count_, which leaves cancelled requests out.
    const std::vector<std::size_t> failed = failed_batch_indices(batches_.size(), successes_, aborted_);
    if (failed.empty())
      return still_failed;
    status(fmt::format("{} batch(es) failed in parallel. Retrying sequentially (slot-limit resilience)...",
                       failed.size()));
    for (std::size_t index : failed) {
      if (session_.abort_requested()) {
        // The loop goes on instead of stopping, so that the remaining batches are listed as still
        // failed too.
        aborted_ = true;
        still_failed.push_back(index);
        continue;
      }
      progress("sync_fallback", index);
      auto result = call_summarizer(call_for(index, kSequentialBudget), endpoint_, session_);
      if (result) {
        record_recovery(index, *result, kSequentialPhase);
        status(fmt::format("Batch {} recovered via sync fallback.", index + 1));
        continue;
      }
      // The flag makes the final stage return at once. The loop itself ends its requests through
      // the abort check at its top.
      if (result.error().is(ErrorKind::cancelled))
        aborted_ = true;
      else
        logger::warn(kSummarizerLogTarget, "[SlidingWindow] Sync fallback: batch {} still failed: {}", index + 1,
                     result.error().message);
      still_failed.push_back(index);
    }
    return still_failed;
  }

  void retry_for_the_last_time(const std::vector<std::size_t>& still_failed) {
    // An aborted run gets no last attempt; its open batches go straight to unsummarised_turns.
    if (still_failed.empty() || aborted_)
      return;
    status(fmt::format("{} batch(es) still failed. Final retry attempt...", still_failed.size()));
    for (std::size_t index : still_failed) {
      if (session_.abort_requested()) {
        aborted_ = true;
        continue;
      }
      progress("final_retry", index);
      auto result = call_summarizer(call_for(index, kFinalBudget), endpoint_, session_);
      if (result) {
        record_recovery(index, *result, kFinalPhase);
      } else if (result.error().is(ErrorKind::cancelled)) {
        aborted_ = true;
      } else {
        // Nothing more is recorded here. The index is simply missing from successes_, and that is
        // what brings the batch's turns back into the window.
        logger::warn(kSummarizerLogTarget, "[SlidingWindow] Final retry: batch {} permanently failed: {}", index + 1,
                     result.error().message);
      }
    }
  }

  // The window's summary becomes the one partial summary, or the merge of several (the first of them when the
  // merge fails). Answers the merge's figures when there was one that succeeded.
  std::optional<MergeResult> replace_summary() {
    // With no partial summary the window keeps the summary it had.
    if (partials_.empty())
      return std::nullopt;
    // A single partial needs no merge request, so there are no merge figures to report either.
    if (partials_.size() == 1) {
      window_.replace_summary(partials_.front().second);
      return std::nullopt;
    }
    status("Merging summaries...");
    emit_summarization_progress(session_.emitter, session_.message_id, session_.chat_id, "reduce", 0, 1, 0, 0);
    SummarizerClock& clock = session_.time();
    const Clock::time_point merge_started = clock.now();
    std::vector<std::string> texts;
    for (const auto& [index, text] : partials_)
      texts.push_back(text);
    // The window's present summary is passed along with the partials, so it must not be replaced
    // before this call.
    auto merged =
        merge_partial_summaries(texts, window_.checkpoint_summary, current_task_, include_task_, endpoint_, session_);
    if (!merged) {
      // Cancelled or failed, the merge falls back to the first partial, which after the sort in
      // run belongs to the oldest batch summarised.
      if (!merged.error().is(ErrorKind::cancelled))
        logger::warn(kSummarizerLogTarget,
                     "[SlidingWindow] Merge call failed: {}. Using first partial summary as fallback.",
                     merged.error().message);
      else
        aborted_ = true;
      window_.replace_summary(partials_.front().second);
      return std::nullopt;
    }
    const std::uint64_t merge_ms = millis_from_to(merge_started, clock.now());
    // Set before the usage is added and recorded, so that the total, the debug record and the
    // merge result carry the same duration.
    merged->usage.duration_ms = merge_ms;
    window_.replace_summary(merged->summary);
    // The merge is now part of the total usage. Adding MergeResult to that total would count it
    // twice.
    add_usage(usage_, merged->usage);
    // The index is one past the last batch, so the record cannot be taken for a batch's own: with
    // 3 batches, numbered 0 to 2, the merge gets 3.
    debug_.push_back(debug_entry(*merged, batches_.size(), "reduce", merge_ms));
    const SummarizerUsage& u = merged->usage;
    return MergeResult{u.prompt_tokens,    u.completion_tokens, u.total_tokens, u.cached_tokens,
                       u.request_cost_usd, u.cache_savings_usd, merge_ms};
  }

  // One result per compressed batch, from the record of the latest stage that summarised it.
  std::vector<BatchResult> batch_results() const {
    std::vector<BatchResult> results;
    for (std::size_t index = 0; index < batches_.size(); ++index) {
      BatchResult result;
      result.batch_index = index;
      // Relies on the sort in run; on an unsorted list the search could miss a batch that
      // succeeded.
      result.success = std::binary_search(successes_.begin(), successes_.end(), index);
      const SummarizerDebugInfo* entry =
          result.success ? representative_debug_record(debug_, index, 0, nullptr) : nullptr;
      // A failed batch has no entry, so its figures keep their defaults and its level is 0, which
      // reads as "failed" below.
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
      results.push_back(std::move(result));
    }
    return results;
  }

  // The turns of the batches no stage summarised, which go back in front of the window so that no context is lost
  // silently; says so when there are any.
  std::vector<Turn> unsummarised_turns() const {
    const std::vector<std::size_t> failed = still_failed_batch_indices(batches_.size(), successes_);
    std::vector<Turn> restored;
    // Whole batches go back: a batch is summarised as a unit or not at all.
    for (std::size_t index : failed)
      restored.insert(restored.end(), batches_[index].begin(), batches_[index].end());
    const std::uint64_t restored_tokens = tokens_of(restored);
    // Separates a run in which nothing worked from a partial one, since the user is told different
    // things. In both, the turns collected here are what goes back.
    if (successes_.empty()) {
      logger::error(kSummarizerLogTarget,
                    "[SlidingWindow] All {} batch(es) failed{} ({} turns, {}K tokens). Restoring to active_turns to "
                    "prevent silent context loss.",
                    batches_.size(), aborted_ ? " (aborted)" : " (non-retryable)", restored.size(),
                    restored_tokens / 1000);
      status("⚠️ Summarizer API failed for all batches. Context compression skipped — turns restored.");
    } else if (!failed.empty()) {
      logger::warn(kSummarizerLogTarget,
                   "[SlidingWindow] {} of {} batch(es) failed{} ({} turns, {}K tokens lost). Restoring failed "
                   "batches' turns to active_turns.",
                   failed.size(), batches_.size(), aborted_ ? " (aborted mid-batch)" : "", restored.size(),
                   restored_tokens / 1000);
      status(fmt::format("⚠️ {} of {} batches failed. Restoring {} turns from failed batches.", failed.size(),
                         batches_.size(), restored.size()));
    }
    return restored;
  }

  // The turns that went back into the window.
  struct Restored {
    std::size_t count = 0;
    std::uint64_t tokens = 0;
  };

  WindowStats outcome(const SummarizationTrigger& trigger, Restored restored, std::optional<MergeResult> merge,
                      std::vector<BatchResult> results) {
    // Read after the failed turns went back, so the window's own figures include them.
    WindowStats stats = window_.get_stats();
    stats.full_summary = window_.checkpoint_summary;
    stats.batch_count = batch_count_;
    stats.dropped_batch_count = dropped_count_;
    // Lists every turn that was taken out, those of dropped and restored batches included; the
    // evicted count below leaves out the restored ones.
    for (const Turn& turn : evicted_)
      stats.summarized_turn_ids.push_back(turn.id);
    stats.summarizer_usage = usage_;
    stats.summarizer_debug = std::move(debug_);
    stats.batch_results = std::move(results);
    stats.failed_batch_count = failed_count_;
    stats.retry_success_count = retry_successes_;
    // Without one summarised batch the function ends here, before the eviction figures are set and
    // the window's running total is raised.
    if (successes_.empty()) {
      stats.trigger_reason = aborted_ ? "aborted" : "all_batches_failed";
      return stats;
    }
    // Turns that went back are still in the window: they are not counted as evicted.
    stats.trigger_reason = trigger_reason_text(trigger);
    // If 40 turns were taken out and 10 went back, 30 count as evicted. Turns of batches dropped
    // by the age rule are among the 30.
    stats.evicted_turn_count = evicted_.size() - restored.count;
    stats.evicted_tokens = tokens_of(evicted_) - restored.tokens;
    stats.summary_token_count = window_.summary_tokens;
    stats.merge_result = std::move(merge);
    window_.cumulative_evicted_turns += stats.evicted_turn_count;
    return stats;
  }

  // The window, session and task are references to the caller's objects, so this object must not
  // outlive the call that made it.
  SlidingWindow& window_;
  const SummarizerSession& session_;
  const std::optional<std::string>& current_task_;
  bool include_task_;
  // Declared before guard_, which points at it: members are destroyed in reverse order, so the
  // guard can still read the turns. Being const, the list also stays whole for the outcome.
  const std::vector<Turn> evicted_;
  TakenTurns guard_;
  std::vector<std::vector<Turn>> batches_;
  const std::uint64_t batch_count_; // before the age rule
  std::uint64_t dropped_count_ = 0;
  SummarizerProvider endpoint_;
  SummarizerUsage usage_;
  std::vector<SummarizerDebugInfo> debug_;
  // Indices into batches_, in the order the stages finished them until run sorts them.
  std::vector<std::size_t> successes_;
  std::vector<std::pair<std::size_t, std::string>> partials_;
  // Failures of the parallel stage less the later recoveries; cancelled requests are not in it.
  std::uint64_t failed_count_ = 0;
  std::uint64_t retry_successes_ = 0;
  bool aborted_ = false;
};

} // namespace

// How many of the newest turns to ask the window to keep. With 10 turns and HardLimit, up to 8 go;
// split_point_keeping may settle on fewer.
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
  // Reached for a kind outside the enumeration, which is treated like DefensiveCap and keeps the
  // least.
  return 1;
}

std::string trigger_reason_text(const SummarizationTrigger& trigger) {
  switch (trigger.kind) {
  case SummarizationTrigger::Kind::EventDriven:
    // The event's name follows the colon, so one trigger kind gives a different text for each
    // milestone.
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
  // Filled by position, so the order must match the fields of SummarizationConfig. The first pair
  // has the provider before the model, the second the model before the provider.
  return {window.summarization_provider, window.summarization_model, window.run_model, window.run_provider,
          window.local_server_url};
}

// The texts must match the phase constants above. A stage renamed in one place alone would get
// level 0, and its batches would be reported as "failed" in recovery_phase. The merge's "reduce"
// is level 0 as well.
int phase_level(std::string_view batch_phase) {
  if (batch_phase == "map")
    return 1;
  if (batch_phase == "map_sync")
    return 2;
  if (batch_phase == "map_final")
    return 3;
  return 0;
}

// The result points into `records`, or is `start`, so it is valid only while that vector is
// neither changed nor destroyed. It is null when there is no start and no record for the batch.
const SummarizerDebugInfo* representative_debug_record(const std::vector<SummarizerDebugInfo>& records,
                                                       std::uint64_t batch_index, int start_level,
                                                       const SummarizerDebugInfo* start) {
  const SummarizerDebugInfo* chosen = start;
  int level = start_level;
  for (const SummarizerDebugInfo& record : records) {
    if (record.batch_index != batch_index)
      continue;
    const int candidate = phase_level(record.batch_phase);
    // The comparison includes equality, so the later of two records of the same level wins. A
    // batch with a "map" and a "map_sync" record yields the latter in either order, and with
    // nothing chosen yet any level will do.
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
  // The oldest turns go, the newest stay (fewer go when a tool call and its results would be separated).
  const std::size_t split = window.split_point_keeping(keep_count(trigger));
  // Checked before the batches are built, so the constructor is not asked to take out zero turns.
  if (split == 0)
    return evict_without_summary(window);
  BatchSummarization summarization(window, split, current_task, include_task, session);
  return summarization.run(trigger, stored_key);
}

} // namespace morvane::commands::agent::context_window
