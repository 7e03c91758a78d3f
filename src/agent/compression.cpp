/*
 * Shrinks a run's context window for as long as the window asks for it, and records what each pass
 * did. run_context_compression drives everything: it takes a trigger from the window, lets the
 * batched summarizer evict turns, and copies the outcome into one SummarizationFigures. The
 * helpers above it turn those figures and the pass's WindowStats into checkpoint rows, diagnostics
 * steps and agent events. In a pass with a summary the rows are written before its event goes out,
 * and a row that fails is only logged. The window is shared with other threads through the
 * caller's mutex.
 */
#include "agent/compression.hpp"
#include "agent/log_target.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "agent/orchestrator_status.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "llm/agent_event.hpp"
#include "llm/context_window_state.hpp"
#include "llm/sse_utils.hpp"
#include "llm/summarizer_batches.hpp"
#include "logging/log.hpp"
#include "storage/run_rows.hpp"
#include "tree/run_messages.hpp"
#include "json/write.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

using nlohmann::json;
namespace cw = context_window;
namespace events = response_handler::agent_event;

// A record in its written form as a value tree (amounts that are not finite become null).
template <class T> json record_value(const T& record) {
  // The round trip through text reuses the record's own writer, so the tree carries the same field
  // names as the written form; it serves a single usage record and a whole vector of debug records
  // alike.
  return json::parse(morvane::json::write_compact(record));
}

// JSON has no NaN or infinity, so such an amount becomes an explicit null in the tree: 0.25 stays
// 0.25, infinity turns into null.
json money(double amount) {
  return std::isfinite(amount) ? json(amount) : json(nullptr);
}

// Leaves full_summary out on purpose of size and place: the visible row already carries that text
// as its content, and summarization_diagnostics adds it on its own.
json figures_object(const SummarizationFigures& f) {
  json data = json::object();
  data["turn"] = f.turn;
  data["triggerReason"] = f.trigger_reason;
  data["evictedTurnCount"] = f.evicted_turn_count;
  data["evictedTokens"] = f.evicted_tokens;
  data["summaryTokensAdded"] = f.summary_tokens_added;
  data["tokensBefore"] = f.tokens_before;
  data["tokensAfter"] = f.tokens_after;
  data["batchCount"] = f.batch_count;
  data["droppedBatchCount"] = f.dropped_batch_count;
  data["failedBatchCount"] = f.failed_batch_count;
  data["summarizerUsage"] = record_value(f.summarizer_usage);
  data["summaryPreview"] = f.summary_preview;
  data["modelName"] = f.model_name;
  return data;
}

// Counts and reason come from the figures rather than from stats, because the caller may have
// changed the reason by then (the empty-summary case adds a suffix). Only the debug records, batch
// results and merge result, which the figures lack, are read from stats.
events::SummarizationMessage summarization_event(std::string message_id, std::string chat_id,
                                                 const SummarizationFigures& f, const cw::WindowStats& stats) {
  events::SummarizationMessage event;
  event.message_id = std::move(message_id);
  event.chat_id = std::move(chat_id);
  event.turn = f.turn;
  event.trigger_reason = f.trigger_reason;
  event.evicted_turn_count = f.evicted_turn_count;
  event.evicted_tokens = f.evicted_tokens;
  event.summary_tokens_added = f.summary_tokens_added;
  event.tokens_before = f.tokens_before;
  event.tokens_after = f.tokens_after;
  event.batch_count = f.batch_count;
  event.dropped_batch_count = f.dropped_batch_count;
  event.failed_batch_count = f.failed_batch_count;
  event.summarizer_usage = f.summarizer_usage;
  event.summary_preview = f.summary_preview;
  event.full_summary = f.full_summary;
  event.model_name = f.model_name;
  event.summarizer_debug = stats.summarizer_debug;
  event.batch_results = stats.batch_results;
  event.merge_result = stats.merge_result;
  return event;
}

events::ContextWindowUpdate window_update(const cw::SummarizerSession& session, const cw::WindowStats& stats) {
  events::ContextWindowUpdate event;
  event.message_id = session.message_id;
  event.chat_id = session.chat_id;
  event.summary_preview = stats.summary_preview;
  event.active_turn_count = stats.active_turn_count;
  event.total_un_cached_tokens = stats.total_uncached_tokens;
  event.total_tokens = stats.total_tokens;
  // The calibrated total means something only together with its ratio, so both are set or both
  // keep their defaults.
  if (stats.calibration_ratio) {
    event.calibrated_total_tokens = stats.calibrated_total_tokens;
    event.calibration_ratio = stats.calibration_ratio;
  }
  event.trigger_reason = stats.trigger_reason;
  event.evicted_turn_count = stats.evicted_turn_count;
  event.model_name = stats.model_name;
  event.safety_net_threshold = stats.safety_net_threshold;
  event.hard_limit_threshold = stats.hard_limit_threshold;
  event.payload_cap = stats.payload_cap;
  return event;
}

// The diagnostics of the loop's latest request, sent again after a pass with its chunks merged.
events::Diagnostics latest_request_diagnostics(const cw::SummarizerSession& session,
                                               const CompressionOptions& options) {
  // Before the first request raw_chunks is null, and an empty MergedChunks stands in, so the event
  // still goes out with no chunks.
  const LatestRequest& latest = options.latest_request;
  const sse_utils::MergedChunks merged = latest.raw_chunks ? latest.raw_chunks->merged() : sse_utils::MergedChunks{};
  json timing = latest.timing;
  // Indexing a null json value by key would turn it into an object, and any other non-object would
  // throw; the check lets such a timing pass through unchanged.
  if (timing.is_object()) {
    if (merged.usage)
      timing["usage"] = *merged.usage;
    if (merged.model)
      timing["model"] = *merged.model;
    timing["chunk_count"] = merged.chunk_count;
  }
  events::Diagnostics event;
  event.message_id = session.message_id;
  // Steps count from 0 while loops count from 1: loop 3 reports step 2. The guard keeps loop 0 at
  // step 0, where the unsigned subtraction would wrap to a huge number.
  event.step = options.current_loop > 0 ? options.current_loop - 1 : 0;
  event.request_payload = latest.request_payload;
  event.response_headers = latest.response_headers;
  event.raw_chunks = merged.list;
  event.timing = std::move(timing);
  return event;
}

// The checkpoint's parent on the first request of an answer: the chat's newest earlier answer, or the run's
// previous interaction when there is none or the chat cannot be read.
std::optional<std::string> first_loop_parent(const cw::SummarizerSession& session,
                                             const std::optional<std::string>& fallback) {
  // The answer has two layers: the outer one fails when the chat cannot be read, the inner one is
  // empty when there is no earlier answer. Both end in the fallback, which may itself be empty,
  // and the row then has no parent.
  auto found = ::morvane::database::run_rows::latest_answer_id(session.chat_id, session.message_id, session.token);
  if (!found) {
    logger::warn(kOrchestratorLogTarget,
                 "[SlidingWindow] Failed to get latest AI message ID for checkpoint parentId: {}",
                 found.error().message);
    return fallback;
  }
  if (!*found) {
    logger::warn(kOrchestratorLogTarget,
                 "[SlidingWindow] No previous AI message found for checkpoint parentId (current_loop=1). "
                 "Falling back to previous_interaction_id.");
    return fallback;
  }
  return *found;
}

// One row, on a connection of its own; a failure skips the row.
void store_row(const cw::SummarizerSession& session, std::string_view id, std::string_view role,
               const std::optional<std::string>& parent_id, std::int64_t timestamp,
               const std::optional<std::string>& model, bool is_summary, const json& data) {
  auto stored = message_tree::store_message({.chat_id = session.chat_id,
                                             .id = id,
                                             .role = role,
                                             .parent_id = parent_id,
                                             .timestamp = timestamp,
                                             .status = "complete",
                                             .model = model,
                                             .is_summary = is_summary,
                                             .data = data},
                                            session.token);
  // Only logged, because the turns have already left the window by now and the pass must still
  // report them.
  if (!stored)
    logger::warn(kOrchestratorLogTarget, "[SlidingWindow] Failed to store {}: {}", id, stored.error().message);
}

// The visible summarization message goes between the user message and the running answer:
// user -> summarization -> answer.
void store_visible_message(const cw::SummarizerSession& session, const std::string& visible_id, std::int64_t timestamp,
                           const std::string& model_name, const json& data) {
  // No parent is passed: the place in the tree follows from the running answer's id, given as the
  // second argument.
  auto stored = message_tree::insert_above({.chat_id = session.chat_id,
                                            .id = visible_id,
                                            .role = "model",
                                            .timestamp = timestamp,
                                            .status = "complete",
                                            .model = model_name,
                                            .data = data},
                                           session.message_id, session.token);
  if (!stored)
    logger::warn(kOrchestratorLogTarget, "[SlidingWindow] Failed to store {} above {}: {}", visible_id,
                 session.message_id, stored.error().message);
}

} // namespace

std::string first_characters(std::string_view text, std::size_t count) {
  return std::string(utf8_prefix(text, count));
}

// Each step gets its own copy of the same figures, so three debug records give three steps that
// differ in their request, timing and amounts but share one summarizationData. No records give an
// empty list.
std::vector<json> summarization_diagnostics(const std::vector<cw::SummarizerDebugInfo>& records,
                                            const SummarizationFigures& figures) {
  json shared = figures_object(figures);
  shared["fullSummary"] = figures.full_summary;
  std::vector<json> steps;
  for (const cw::SummarizerDebugInfo& record : records) {
    json step = json::object();
    step["step"] = record.batch_index;
    step["type"] = "summarization";
    step["requestPayload"] = record.request_payload;
    step["responseHeaders"] = record.response_headers;
    step["rawChunks"] = record.raw_sse_chunks;
    // nlohmann reads a braced list of pairs that start with a string as an object, so this gives
    // totalMs beside a nested cost object. The same two amounts are repeated at the step's top
    // level below.
    step["timing"] = {{"totalMs", record.wall_clock_ms},
                      {"cost",
                       {{"request_cost_usd", money(record.usage.request_cost_usd)},
                        {"cache_savings_usd", money(record.usage.cache_savings_usd)}}}};
    step["request_cost_usd"] = money(record.usage.request_cost_usd);
    step["cache_savings_usd"] = money(record.usage.cache_savings_usd);
    step["summarizationData"] = shared;
    steps.push_back(std::move(step));
  }
  return steps;
}

// Each pass asks, summarises, stores and reports, and then the window is asked again, since one
// eviction may not bring it under its limits. The loop ends when the window stops asking, when a
// pass evicts nothing, or after kMaxCompressionPasses.
bool run_context_compression(const CompressionOptions& options, std::mutex& window_lock, cw::SlidingWindow& window,
                             const cw::SummarizerSession& session, const cw::StoredKey& stored_key) {
  // Loops 1 and 2 summarise without the task even when the option is on; loop 3 is the first to
  // pass it on.
  const bool include_task = options.include_task && options.current_loop > 2;
  bool compressed = false;
  for (std::uint32_t pass = 1; pass <= kMaxCompressionPasses; ++pass) {
    std::optional<cw::SummarizationTrigger> trigger;
    {
      // Held for the question alone, so the status below is sent without the lock.
      std::lock_guard lock(window_lock);
      trigger = window.should_summarize();
    }
    if (!trigger)
      break;
    // The first pass sends no status here; the second reads "(pass 2/10)".
    if (pass >= 2)
      emit_status(session.emitter, session.message_id,
                  fmt::format("Continuing context compression (pass {}/{})...", pass, kMaxCompressionPasses));

    // Held to the end of the pass, so the window totals read below belong to this summarization.
    // The mutex is not recursive: nothing called from here on may take window_lock again. A
    // Cancelled thrown by the summarizer releases it on the way out.
    std::lock_guard lock(window_lock);
    cw::WindowStats stats =
        cw::run_batched_summarization(window, *trigger, options.current_task, include_task, session, stored_key);
    // Without an eviction the next question could bring the same trigger again, so the loop stops.
    // Earlier passes still count: 6 turns evicted in pass 1 and none in pass 2 returns true.
    if (stats.evicted_turn_count == 0) {
      logger::warn(kOrchestratorLogTarget,
                   "[SlidingWindow] Summarization triggered but 0 turns evicted — stopping loop");
      break;
    }
    compressed = true;

    // One clock reading serves the whole pass, so the ids and timestamps of its rows agree.
    const std::int64_t now = time::unix_millis();
    const std::string visible_id = fmt::format("sumvis_{}_{}", now, session.chat_id);
    SummarizationFigures figures;
    figures.turn = options.current_loop;
    figures.trigger_reason = stats.trigger_reason.value_or("");
    figures.evicted_turn_count = stats.evicted_turn_count;
    figures.evicted_tokens = stats.evicted_tokens;
    figures.summary_tokens_added = window.summary_tokens;
    figures.tokens_after = window.total_tokens;
    // The window already holds its new total here, so the earlier one is rebuilt as a sum: 30000
    // left and 50000 evicted give 80000.
    figures.tokens_before = window.total_tokens + stats.evicted_tokens;
    figures.batch_count = stats.batch_count;
    figures.dropped_batch_count = stats.dropped_batch_count;
    figures.failed_batch_count = stats.failed_batch_count;
    figures.summarizer_usage = stats.summarizer_usage;
    figures.model_name = stats.model_name;

    if (!stats.full_summary.empty()) {
      figures.full_summary = stats.full_summary;
      figures.summary_preview = first_characters(stats.full_summary, 200);
      // On the first request the checkpoint hangs under an earlier answer; from the second on it
      // hangs under the running answer itself.
      const std::optional<std::string> parent = options.current_loop == 1
                                                    ? first_loop_parent(session, options.fallback_parent_id)
                                                    : std::optional<std::string>(session.message_id);
      if (options.persist) {
        json checkpoint = json::object();
        checkpoint["role"] = "system";
        checkpoint["content"] = stats.full_summary;
        checkpoint["summarized_turn_ids"] = stats.summarized_turn_ids;
        // This is the summary's own size in the window, the same number as summary_tokens_added;
        // the evicted size is not part of the checkpoint.
        checkpoint["summarized_token_count"] = window.summary_tokens;
        checkpoint["cumulative_evicted_turn_count"] = window.cumulative_evicted_turns;
        // A missing reason is stored as null here, while the figures hold an empty string for it.
        checkpoint["trigger_reason"] = stats.trigger_reason ? json(*stats.trigger_reason) : json(nullptr);
        store_row(session, fmt::format("summary_{}_{}_{}", now, session.chat_id, pass), "system", parent, now,
                  std::nullopt, true, checkpoint);
      }
      // The visible row sits between the user message and the answer, so it is written only for
      // the first request. Later requests show their summarization through the event alone.
      if (options.persist && options.current_loop == 1) {
        json data = json::object();
        data["role"] = "model";
        data["content"] = stats.full_summary;
        data["summarizationEvent"] = true;
        json summarization = figures_object(figures);
        summarization["summarizerDebug"] = record_value(stats.summarizer_debug);
        data["summarizationData"] = std::move(summarization);
        data["usage"] = {{"promptTokens", stats.summarizer_usage.prompt_tokens},
                         {"completionTokens", stats.summarizer_usage.completion_tokens},
                         {"totalTokens", stats.summarizer_usage.total_tokens}};
        data["diagnostics"] = summarization_diagnostics(stats.summarizer_debug, figures);
        store_visible_message(session, visible_id, now, stats.model_name, data);
      }
      // Carries the id of the visible row, so on the first request the event and the stored
      // message name the same thing.
      session.emitter.emit(summarization_event(visible_id, session.chat_id, figures, stats));
    } else {
      // Turns left without a summary (the window was over its cap with nothing to split): no checkpoint.
      logger::warn(kOrchestratorLogTarget,
                   "[SlidingWindow] Summarization evicted {} turns but produced empty summary (trigger={}). No "
                   "checkpoint persisted.",
                   stats.evicted_turn_count, trigger->debug_name());
      session.emitter.toast(
          fmt::format("⚠️ Context compressed ({} turns evicted) but summary was empty. No checkpoint saved.",
                      stats.evicted_turn_count),
          "warning");
      // Marks the event so that it can be told from a normal pass; the summary and preview in the
      // figures stay empty.
      figures.trigger_reason = fmt::format("{} (empty_summary)", figures.trigger_reason);
      session.emitter.emit(
          summarization_event(fmt::format("sumfail_{}_{}", now, session.chat_id), session.chat_id, figures, stats));
    }

    session.emitter.emit(window_update(session, stats));
    // Runs for both outcomes and also with persist off, since that option covers only the rows in
    // the tree.
    cw::persist_cw_state(session.chat_id, stats, false);
    session.emitter.emit(latest_request_diagnostics(session, options));
  }
  return compressed;
}

} // namespace morvane::commands::agent::orchestrator
