#pragma once

// The two streamed requests of the context summarizer: one batch of old turns summarised
// (`call_summarizer`), and the partial summaries of several batches merged into one
// (`merge_partial_summaries`). Each carries its own retry policy.
//
// Two ways to stop them, with different meanings:
//   - the run's abort flag (the user pressed stop): read once before each attempt; a set flag ends the request
//     with "Summarizer aborted by user" (ErrorKind::cancelled), which the batched summarizer answers by putting
//     the turns back. A request already on the wire is not interrupted by it.
//   - the run's task token: cancelling it cuts every transfer and every retry wait short at once, by throwing
//     morvane::Cancelled out of the request.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "llm/agent_event.hpp"
#include "llm/summarizer_records.hpp"
#include "llm/summarizer_support.hpp"
#include "providers/app_client.hpp"

namespace morvane::commands::agent::context_window {

// Time as the summarizer sees it: durations, progress pacing and retry waits. Tests replace it so that waits are
// recorded instead of slept.
class SummarizerClock {
public:
  virtual ~SummarizerClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits `duration`; throws morvane::Cancelled as soon as `token` is cancelled.
  virtual void sleep_for(std::chrono::milliseconds duration, const CancellationToken& token) = 0;
};

// The steady clock and real sleeps.
std::shared_ptr<SummarizerClock> steady_summarizer_clock();

// What every request of one summarization shares. Cheap to copy; read only while requests run, so concurrent
// requests of one summarization share one session.
struct SummarizerSession {
  std::shared_ptr<http::Client> client;
  // The run's task: cancelling it ends every transfer and wait at once (Cancelled is thrown).
  CancellationToken token = never_cancelled();
  // The run's stop flag; none means the user cannot stop this summarization.
  providers::AbortFlag abort_flag;
  // Status lines and progress events; an emitter without an application sends nothing.
  response_handler::EventEmitter emitter;
  std::string message_id;
  std::string chat_id;
  // The steady clock when null.
  std::shared_ptr<SummarizerClock> clock;

  bool abort_requested() const;
  SummarizerClock& time() const;
};

// One turn of a batch as the summarizer reads it.
struct TranscriptTurn {
  std::string_view role;
  std::string_view content;
};

// "[ROLE]: content": the role upper-cased, the content unchanged.
std::string transcript_line(std::string_view role, std::string_view content);

// One batch to summarise.
struct SummarizerCall {
  std::vector<TranscriptTurn> turns;
  // Folded into the new summary when present and not empty.
  std::optional<std::string> prior_summary;
  std::optional<std::string> current_task;
  // Selects the mid-task instructions that keep the current task at the top of the summary.
  bool include_task = false;
  // Reported in progress events only.
  std::uint64_t batch_index = 0;
  std::uint64_t batch_count = 1;
  // Attempts allowed, the first included.
  std::uint32_t retry_budget = 3;
};

// The answer of one successful request.
struct SummarizerCallOutput {
  std::string summary; // never empty
  // Every parsed chunk and billing note of the successful attempt, in arrival order.
  std::vector<nlohmann::json> raw_chunks;
  // Tokens and cost of the successful attempt; durationMs covers every attempt and wait, retryCount counts the
  // failed attempts before it.
  SummarizerUsage usage;
  nlohmann::json request_payload;
  std::map<std::string, std::string> response_headers;
};

// Summarises one batch. Retries transport errors, 429/500/502/503/504, stream errors and empty answers with waits
// of 1, 2, 4, 8, then 15 seconds (a server's retry hint replaces one wait, capped at 15 s) until the budget is
// used. Fails with "Summarizer aborted by user", "Summarizer exhausted {n} retries (max={budget}) — ..." or
// "Summarizer API error {status reason}: {body}". Throws Cancelled when the session's token is cancelled.
Result<SummarizerCallOutput> call_summarizer(const SummarizerCall& call, const SummarizerProvider& endpoint,
                                             const SummarizerSession& session);

// The system text of a batch request.
std::string summarizer_system_text(const std::optional<std::string>& current_task, bool include_task);
// The user text of a batch request.
std::string summarizer_user_text(const std::vector<TranscriptTurn>& turns,
                                 const std::optional<std::string>& prior_summary);

// Merges two or more partial summaries (in batch order) and the window's prior summary into one. At most 5
// attempts; usage.durationMs is the time since the merge began and retryCount the failed attempts. Fails with
// "Summarizer aborted by user", "Merge call network error: {}", "Merge call HTTP {status}: {body}",
// "Merge SSE stream error: {}" or "Merge call returned empty summary". Throws Cancelled like call_summarizer.
Result<SummarizerCallOutput> merge_partial_summaries(const std::vector<std::string>& partial_summaries,
                                                     std::string_view prior_summary,
                                                     const std::optional<std::string>& current_task, bool include_task,
                                                     const SummarizerProvider& endpoint,
                                                     const SummarizerSession& session);

// The system and user texts of the merge request.
std::string merge_system_text(const std::optional<std::string>& current_task, bool include_task);
std::string merge_user_text(const std::vector<std::string>& partial_summaries, std::string_view prior_summary);

// How long a wait of `seconds` sleeps: floor(1000 s) + (floor(500 s) mod 500) ms, so whole seconds sleep exactly
// and 2.5 s sleeps 2,750 ms. A negative wait sleeps nothing.
std::chrono::milliseconds retry_sleep(double seconds);

} // namespace morvane::commands::agent::context_window
