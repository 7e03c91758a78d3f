#pragma once

// What the loop does when a provider request fails: retry the iteration after a wait, force a summarization and
// retry at once, or end the run with a message. The decisions are plain functions of the failure and the run's retry
// state, so they can be checked without a provider; the waits go through a replaceable clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancellation.hpp"

namespace morvane::commands::agent::orchestrator {

// Waits and random jitter of the retries. The real clock sleeps on the run's token; tests record instead.
class RetryClock {
public:
  virtual ~RetryClock() = default;
  // Throws Cancelled when the run is cancelled during the wait.
  virtual void sleep(std::chrono::milliseconds duration, const CancellationToken& token) = 0;
  // A uniformly random whole number of milliseconds from 0 to `max_inclusive`.
  virtual std::uint64_t jitter_ms(std::uint64_t max_inclusive) = 0;
};

std::shared_ptr<RetryClock> real_retry_clock();

// Kept across the iterations and retries of one run.
struct RetryState {
  std::uint64_t delay_seconds = 1;
  std::uint32_t empty_answers = 0;
  std::uint32_t transport_errors = 0;
  std::uint32_t context_length_refusals = 0;
  // Retries of failures that pass (an overloaded or failing server, a rate limit): bounded like the others.
  std::uint32_t transient_retries = 0;
};

inline constexpr std::uint32_t kTransportRetries = 3;
inline constexpr std::uint32_t kEmptyAnswerRetries = 3;
inline constexpr std::uint32_t kForcedSummarizations = 2;
inline constexpr std::uint32_t kTransientRetries = 3;
// The longest wait a provider's Retry-After is honoured with.
inline constexpr std::uint64_t kLongestRetryWaitSeconds = 60;

// 1, 2, 4, 8, 15, 15, ...
std::uint64_t grown_delay(std::uint64_t delay_seconds);

// Seconds a rate-limit message asks to wait: after "try again in ", "retry_after" or "retry in ", the first that
// gives a number above 0.
std::optional<double> parse_rate_limit_retry_seconds(std::string_view text);

// A provider's error that no retry can mend: no quota or credit left, a request larger than the limit it is
// measured against, a key the provider does not accept, a context too long, content the provider's policy refuses.
bool cannot_succeed(std::string_view provider_text);

// A retry-after header value: an optional "+" and decimal digits only.
std::optional<std::uint64_t> parse_retry_after_header(std::string_view value);

// One failed attempt as the stream and the response head report it.
struct AttemptFailure {
  // too_large: an answer past its size limits, which asking again would only bring again.
  enum class Kind { network, status, stream, empty, too_large };
  Kind kind = Kind::network;
  // network: the send error; stream: the stream error text.
  std::string text;
  int status = 0;
  std::string body;
  std::optional<std::uint64_t> retry_after_header;
  std::uint64_t bytes_received = 0;
  // stream: the text is the provider's own error (an error chunk or event), not a transfer that broke.
  bool provider_said = false;
  // Empty answers: what the answer carried, for the log line.
  std::size_t raw_chunk_count = 0;
  std::string raw_chunks_preview;
  std::size_t text_bytes = 0;
  std::size_t reasoning_bytes = 0;
  std::size_t tool_call_count = 0;
  bool usage_reported = false;
};

// What to do about it.
struct FailureDecision {
  enum class Action { retry_after_wait, summarize_and_retry, end_run };
  Action action = Action::end_run;
  std::chrono::milliseconds wait{0};
  // Shown as a toast of `toast_type` (none when empty) and as a status (none when empty). A retry is shown as its
  // status only; the toast is the run's end.
  std::string toast;
  std::string toast_type;
  std::string status;
  // The run's error text for end_run.
  std::string message;
  // Log lines, level and text.
  enum class Level { warn, error };
  std::vector<std::pair<Level, std::string>> logs;
  // Emit the retry diagnostics event before waiting.
  bool retry_diagnostics = false;
};

struct FailureContext {
  std::string request_url;
  std::string chat_id;
  // The run's provider reports overload in the energy-billing dialect, whose capacity refusals are retried.
  bool capacity_provider = false;
  // Size of the attempt's chat-completions body and its message count, for the texts.
  std::size_t prompt_bytes = 0;
  std::size_t prompt_messages = 0;
};

// Decides, and updates `state` (counters and delay) as the decision requires.
FailureDecision decide_failure(const AttemptFailure& failure, const FailureContext& context, RetryState& state,
                               RetryClock& clock);

} // namespace morvane::commands::agent::orchestrator
