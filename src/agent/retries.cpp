/*
 * Turns one failed provider attempt into a decision: end the run, retry after a wait, or summarise
 * the context and retry. decide_failure builds a Decider for the failure and picks the handler for
 * its kind; the handler reads any wait hints from the provider's answer, collects log lines and a
 * status text, and returns them with the action. Nothing here sleeps or sends while deciding: the
 * clock supplies only jitter, and the wait is handed back to the caller. What carries over between
 * failures is RetryState, with its counters and current delay, so the same state has to be passed
 * for successive attempts of a run.
 */
#include "agent/retries.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/random_id.hpp"
#include "core/text.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

// The wait goes through the cancellation token instead of a plain thread sleep, so that a
// cancelled run need not sit out its delay. The clock holds no state of its own; the random engine
// comes from thread_engine.
class RealRetryClock final : public RetryClock {
public:
  void sleep(std::chrono::milliseconds duration, const CancellationToken& token) override { token.sleep_for(duration); }
  std::uint64_t jitter_ms(std::uint64_t max_inclusive) override {
    // Both ends are included: jitter_ms(999) gives 0 to 999.
    return std::uniform_int_distribution<std::uint64_t>(0, max_inclusive)(thread_engine<std::mt19937_64>());
  }
};

// Digits and points right at `from`, parsed as a decimal number of seconds; none when nothing is taken or it does
// not parse whole (two points). Providers also write short waits in milliseconds ("try again in 20ms"), which a
// reading in seconds would turn into a wait a thousand times too long.
std::optional<double> number_at(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
    ++end;
  // Also taken when `from` is the end of the text, so callers may pass a position where no digit
  // was found.
  if (end == from)
    return std::nullopt;
  std::string_view digits = text.substr(from, end - from);
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it can't use, so the end pointer has to be checked
  // too: "1.5.2" yields 1.5 without an error, yet is refused because ".2" is left over. A lone "."
  // fails outright.
  if (ec != std::errc() || ptr != digits.data() + digits.size())
    return std::nullopt;
  // The unit must follow the digits directly: "20ms" becomes 0.02, while "20s" stays 20.
  if (text.substr(end, 2) == "ms")
    value /= 1000.0;
  return value;
}

// Drops zero and non-finite values, so that a useless number counts as no number and the caller
// goes on to its next phrase or its own delay.
std::optional<double> positive(std::optional<double> value) {
  if (value && *value > 0 && std::isfinite(*value))
    return value;
  return std::nullopt;
}

std::string prompt_size_note(const FailureContext& context) {
  return fmt::format("{} chars, {} messages", context.prompt_bytes, context.prompt_messages);
}

std::string url_line(const FailureContext& context) {
  return fmt::format("[Stream] Request URL: {}, chat_id: {}", context.request_url, context.chat_id);
}

// The text that ends a run whose stream broke on every retry.
std::string stream_failed_text(const AttemptFailure& failure, const FailureContext& context) {
  const std::string& text = failure.text;
  // The provider's own words explain the failure, so the byte counts and advice below are left for
  // breaks it said nothing about.
  if (failure.provider_said)
    return fmt::format("Stream failed after {} retries: {}", kTransportRetries, text);
  if (!context.capacity_provider)
    return fmt::format("Stream failed after {} retries: {}. The server returned HTTP {} and sent {} bytes of data. "
                       "Prompt size: {}.",
                       kTransportRetries, text, failure.status, failure.bytes_received, prompt_size_note(context));
  // The energy-billing provider drops connections when its backend is full; its flex tier holds them instead.
  if (failure.bytes_received > 0)
    return fmt::format("Stream failed after {} retries (connection interrupted mid-stream). The server returned "
                       "HTTP {} and sent {} bytes of data before the connection was lost. This often happens "
                       "when the NeuralWatt backend is overloaded and drops active connections. Prompt size: {}. "
                       "Consider retrying or switching to Flex tier.",
                       kTransportRetries, failure.status, failure.bytes_received, prompt_size_note(context));
  // Reached only with no bytes received, which is why the text can say that data never came.
  return fmt::format("Stream failed after {} retries (transport error). The server accepted the request but "
                     "never sent data. This often happens on the standard tier when the backend is overloaded "
                     "with a large prompt ({}). Consider switching to Flex tier (service_tier: \"flex\") which "
                     "uses keepalive events to hold requests until capacity is available.",
                     kTransportRetries, prompt_size_note(context));
}

// What a refusing server's answer says about waiting: its retry_after (then the Retry-After header, which wins),
// capped, and whether it calls the model overloaded.
struct StatusHints {
  // In whole seconds, unlike FailureDecision's wait, which is built from milliseconds where jitter
  // is added.
  std::uint64_t wait = 0;
  bool overloaded = false;
};

StatusHints status_hints(const AttemptFailure& failure, std::uint64_t delay_seconds) {
  // The run's current delay is the fallback when the server names no wait. A 503 or 429 counts as
  // overloaded by its status alone; the body can add that verdict for other statuses but never
  // withdraw it.
  StatusHints hints{delay_seconds, failure.status == 503 || failure.status == 429};
  // With exceptions turned off, a body that isn't JSON, such as an HTML error page or an empty
  // one, gives a discarded value. That is no object, so the fallback hints stand.
  auto body = nlohmann::json::parse(failure.body, nullptr, false);
  if (body.is_object()) {
    if (auto error = body.find("error"); error != body.end() && error->is_object()) {
      // A fractional, negative or quoted retry_after is ignored, not rounded or converted.
      if (auto after = error->find("retry_after");
          after != error->end() && after->is_number_integer() && after->get<std::int64_t>() >= 0)
        hints.wait = after->get<std::uint64_t>();
      if (auto code = error->find("code"); code != error->end() && code->is_string() && *code == "model_overloaded")
        hints.overloaded = true;
    }
  }
  // The header replaces the body's value even when it is shorter: 30 in the body and 5 in the
  // header give 5.
  if (failure.retry_after_header)
    hints.wait = *failure.retry_after_header;
  // Capping comes last so that the limit holds for the run's delay, the body's value and the
  // header's alike.
  hints.wait = std::min(hints.wait, kLongestRetryWaitSeconds);
  return hints;
}

// One failure being decided on: each kind of failure has its own rules, which update the run's retry state as
// they decide.
class Decider {
public:
  using Action = FailureDecision::Action;
  using Level = FailureDecision::Level;

  // Failure, context, state and clock are kept by reference and must outlive the Decider. Use one
  // Decider per failure: its handlers move decision_ out on return, leaving nothing dependable for
  // a second call.
  Decider(const AttemptFailure& failure, const FailureContext& context, RetryState& state, RetryClock& clock)
      : failure_(failure), context_(context), state_(state), clock_(clock) {}

  FailureDecision end_run(std::string message) {
    decision_.action = Action::end_run;
    decision_.message = std::move(message);
    // The explicit move is needed because decision_ is a member; a plain return would copy it with
    // all its log lines.
    return std::move(decision_);
  }

  // No counter is touched, so a network failure never ends the run from here; only the delay
  // between attempts grows.
  FailureDecision network() {
    log(Level::error, "[Stream] Network error sending request to API: " + failure_.text);
    log(Level::error, url_line(context_));
    decision_.status = fmt::format("Network error: {}. Retrying in {}s...", failure_.text, state_.delay_seconds);
    return retry_after(state_.delay_seconds);
  }

  FailureDecision status() {
    // Must be read before any handler changes the delay, since that delay is the fallback wait.
    const StatusHints hints = status_hints(failure_, state_.delay_seconds);
    const int status = failure_.status;
    const std::string& body = failure_.body;
    const bool client_error = status >= 400 && status <= 499;
    const bool context_too_long = client_error && body.find("context_length_exceeded") != std::string::npos;
    // cannot_succeed also matches "context_length_exceeded", so without the last condition an
    // overlong context would count as hopeless. With it, a 400 carrying that code reaches
    // summarize_first, while a 429 saying "insufficient_quota" skips both waiting branches and
    // ends the run.
    const bool hopeless = client_error && (cannot_succeed(body) || status == 401 || status == 403) && !context_too_long;
    // Tested ahead of the ordinary 429 branch, because this provider's refusals follow their own
    // backoff, up to 60 seconds instead of 15.
    if (hints.overloaded && context_.capacity_provider && !hopeless)
      return at_capacity(hints.wait);
    if (context_too_long && state_.context_length_refusals < kForcedSummarizations)
      return summarize_first();
    // A rate limit passes: it is waited out as the provider asks, a bounded number of times.
    if (status == 429 && !hopeless && transient_retry_left()) {
      // The count shown already includes this failure: transient_retry_left raised it in the
      // condition above, which evaluates it last so that other statuses don't use up a retry.
      log(Level::warn, fmt::format("[Stream] Rate limited (429): {}. Retry {}/{} in {}s", body,
                                   state_.transient_retries, kTransientRetries, hints.wait));
      decision_.status = fmt::format("Rate limit reached (429). Retrying in {}s ({}/{})...", hints.wait,
                                     state_.transient_retries, kTransientRetries);
      return retry_after(hints.wait);
    }
    // Takes the 4xx answers no branch above claimed: hopeless ones, a 429 with its retries used
    // up, and ordinary refusals such as 404.
    if (client_error) {
      log(Level::error, fmt::format("[Stream] API Client Error {}: {}", status, body));
      log(Level::error, url_line(context_));
      return end_run(fmt::format("API Client Error ({}): {}", status, body));
    }
    log(Level::error, fmt::format("[Stream] API Server Error {}: {}", status, body));
    log(Level::error, url_line(context_));
    // The test itself counts the failure, so call it once per failure. Server errors, capacity
    // refusals and rate limits, in the status or in the stream, all draw on this one counter: two
    // 503s and a 429 use three retries.
    if (!transient_retry_left())
      return end_run(fmt::format("API Server Error ({}) after {} retries: {}", status, kTransientRetries, body));
    decision_.status = fmt::format("API Server Error ({}): {}. Retrying in {}s...", status, body, hints.wait);
    return retry_after(hints.wait);
  }

  FailureDecision stream() {
    const std::string& text = failure_.text;
    // Only the provider's own words are searched for hopeless markers; a transport error's text
    // that happens to contain one is still retried. This comes first, so a hopeless message that
    // also mentions a rate limit ends the run.
    if (failure_.provider_said && cannot_succeed(text)) {
      log(Level::error, "[Stream] Not retried, no retry can mend it: " + text);
      return end_run(text);
    }
    if (text.find("rate_limit_exceeded") != std::string::npos)
      return stream_rate_limited();
    if (text.find("invalid_request") != std::string::npos) {
      std::string message = "API rejected the request (invalid_request). The conversation context may be too large "
                            "for the server. Error: " +
                            text;
      log(Level::error, "[Stream] " + message);
      log(Level::error, fmt::format("[Stream] Request payload size: {} chars, messages: {}", context_.prompt_bytes,
                                    context_.prompt_messages));
      return end_run(std::move(message));
    }
    // Counted before the comparison, so kTransportRetries failures are retried and the next one
    // ends the run. Rate limits returned earlier and don't count here.
    ++state_.transport_errors;
    if (state_.transport_errors <= kTransportRetries) {
      log(Level::warn, fmt::format("[Stream] Transport error retry {}/{}. Backing off {}s...", state_.transport_errors,
                                   kTransportRetries, state_.delay_seconds));
      decision_.retry_diagnostics = true;
      // A provider's sentence keeps its one full stop.
      const std::string_view said = text.ends_with('.') ? std::string_view(text).substr(0, text.size() - 1) : text;
      // "Overloaded." with a delay of 2 reads "Stream error: Overloaded. Retrying in 2s...",
      // without a doubled stop. The view points into failure_.text, which outlives the formatting.
      decision_.status = fmt::format("Stream error: {}. Retrying in {}s...", said, state_.delay_seconds);
      return retry_after(state_.delay_seconds);
    }
    std::string message = stream_failed_text(failure_, context_);
    log(Level::error, "[Stream] " + message);
    return end_run(std::move(message));
  }

  FailureDecision empty() {
    // Logged before the retry count is looked at, so the final empty answer leaves its preview as
    // well.
    log(Level::warn,
        fmt::format("[Stream] Empty response detected: {} raw SSE chunks received. Content={}, Reasoning={}, "
                    "ToolCalls={}, Usage={}. Raw chunks preview:\n{}",
                    failure_.raw_chunk_count, failure_.text_bytes, failure_.reasoning_bytes, failure_.tool_call_count,
                    failure_.usage_reported ? "true" : "false",
                    failure_.raw_chunks_preview.empty() ? "(no chunks)" : failure_.raw_chunks_preview));
    ++state_.empty_answers;
    if (state_.empty_answers <= kEmptyAnswerRetries) {
      std::string message =
          fmt::format("Empty response from API ({} chunks, no content/tool_calls/usage). Retrying ({}/{}) in {}s...",
                      failure_.raw_chunk_count, state_.empty_answers, kEmptyAnswerRetries, state_.delay_seconds);
      // The concatenation makes a new string, so the message is still whole when it is moved into
      // the status.
      log(Level::warn, "[Stream] " + message);
      decision_.status = std::move(message);
      return retry_after(state_.delay_seconds);
    }
    std::string message =
        fmt::format("Empty response from API after {} retries. The model may be overloaded or experiencing issues.",
                    kEmptyAnswerRetries);
    log(Level::error, "[Stream] " + message);
    return end_run(std::move(message));
  }

private:
  void log(Level level, std::string text) { decision_.logs.emplace_back(level, std::move(text)); }

  // A retry after `seconds`; the run's delay grows for the retry after it.
  FailureDecision retry_after(std::uint64_t seconds) {
    decision_.action = Action::retry_after_wait;
    decision_.wait = std::chrono::seconds(seconds);
    // Growth starts from the run's own delay, not from the wait just used: if the server asks for
    // 30 seconds while the delay is 2, this wait is 30 and the next fallback is 4.
    state_.delay_seconds = grown_delay(state_.delay_seconds);
    return std::move(decision_);
  }

  // A transient failure once more: true while it may still be retried.
  bool transient_retry_left() { return ++state_.transient_retries <= kTransientRetries; }

  // The energy-billing provider's capacity refusal, waited out with jitter and a doubling wait.
  FailureDecision at_capacity(std::uint64_t wait) {
    if (!transient_retry_left()) {
      std::string message = fmt::format("Provider is still at capacity after {} retries. API Server Error ({}): {}",
                                        kTransientRetries, failure_.status, failure_.body);
      log(Level::error, "[Stream] " + message);
      return end_run(std::move(message));
    }
    decision_.status = fmt::format(
        "Provider is at capacity (model_overloaded). Retrying automatically in {}s (exponential backoff)...", wait);
    decision_.action = Action::retry_after_wait;
    // A wait of 5 becomes 5000 to 5999 ms, which keeps clients refused together from all returning
    // at the same moment.
    decision_.wait = std::chrono::milliseconds(wait * 1000 + clock_.jitter_ms(999));
    // Unlike retry_after, this doubles the wait actually used, the server's hint included: after 5
    // the next fallback is 10, and after 40 it is 60.
    state_.delay_seconds = std::min<std::uint64_t>(wait * 2, 60);
    return std::move(decision_);
  }

  // A context the provider finds too long is summarised hard and sent again at once, a bounded number of times.
  FailureDecision summarize_first() {
    // status() compares this count with the limit before calling, so it is raised here exactly
    // once per forced summarisation. The delay and the transient retries stay as they were.
    ++state_.context_length_refusals;
    log(Level::warn, fmt::format("[SlidingWindow] Context length exceeded (attempt {}/{}). Forcing aggressive "
                                 "summarization...",
                                 state_.context_length_refusals, kForcedSummarizations));
    decision_.status = fmt::format("Context limit exceeded. Compressing context (attempt {}/{})...",
                                   state_.context_length_refusals, kForcedSummarizations);
    decision_.action = Action::summarize_and_retry;
    return std::move(decision_);
  }

  // A rate limit reported inside the stream: waited out as long as its text asks (capped), with jitter.
  FailureDecision stream_rate_limited() {
    const std::string& text = failure_.text;
    if (!transient_retry_left()) {
      std::string message = fmt::format("Rate limit still exceeded after {} retries: {}", kTransientRetries, text);
      log(Level::error, "[Stream] " + message);
      return end_run(std::move(message));
    }
    // Without a usable number in the text, the run's delay is used. Capping while the value is
    // still a double also keeps the conversion to an integer below within range.
    const double seconds =
        std::min(parse_rate_limit_retry_seconds(text).value_or(static_cast<double>(state_.delay_seconds)),
                 static_cast<double>(kLongestRetryWaitSeconds));
    // A parsed 1.5 seconds gives 1500 to 1999 ms. The status shows the 1.5 without jitter, while
    // the log gives both figures.
    const std::uint64_t sleep_ms = static_cast<std::uint64_t>(seconds * 1000.0) + clock_.jitter_ms(499);
    log(Level::warn, fmt::format("[Stream] Rate limit exceeded. Waiting {:.1f}s (server-provided: {:.3f}s) before "
                                 "retry...",
                                 static_cast<double>(sleep_ms) / 1000.0, seconds));
    decision_.status = fmt::format("Rate limit exceeded. Waiting {:.1f}s before retry...", seconds);
    decision_.retry_diagnostics = true;
    decision_.action = Action::retry_after_wait;
    decision_.wait = std::chrono::milliseconds(sleep_ms);
    // The delay starts over at 1, so backoff built up by earlier failures doesn't lengthen the
    // next one's wait.
    state_.delay_seconds = 1;
    return std::move(decision_);
  }

  const AttemptFailure& failure_;
  const FailureContext& context_;
  RetryState& state_;
  RetryClock& clock_;
  FailureDecision decision_;
};

} // namespace

std::shared_ptr<RetryClock> real_retry_clock() {
  return std::make_shared<RealRetryClock>();
}

// Doubles up to a ceiling of 15: 1, 2, 4, 8, 15, 15. Zero stays zero, and a 60 left by at_capacity
// drops back to 15 here.
std::uint64_t grown_delay(std::uint64_t delay_seconds) {
  const std::uint64_t doubled = delay_seconds * 2;
  return doubled < 16 ? doubled : 15;
}

// Tries three phrasings in order and returns the first positive number, in seconds. A phrase
// without a usable number falls through to the next one. The offsets 13 and 9 are the lengths of
// the phrases, so change them together.
std::optional<double> parse_rate_limit_retry_seconds(std::string_view text) {
  if (auto at = text.find("try again in "); at != std::string_view::npos)
    if (auto value = positive(number_at(text, at + 13)))
      return value;
  if (auto at = text.find("retry_after"); at != std::string_view::npos) {
    std::size_t digit = at;
    // Skips whatever stands between the key and its value, such as the quote, colon and space in
    // `"retry_after": 7`.
    while (digit < text.size() && !std::isdigit(static_cast<unsigned char>(text[digit])))
      ++digit;
    if (auto value = positive(number_at(text, digit)))
      return value;
  }
  if (auto at = text.find("retry in "); at != std::string_view::npos)
    if (auto value = positive(number_at(text, at + 9)))
      return value;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_retry_after_header(std::string_view value) {
  return parse_decimal_allowing_plus<std::uint64_t>(value);
}

bool cannot_succeed(std::string_view provider_text) {
  // Error codes and the phrases providers put in their messages, compared without regard to case.
  static constexpr std::string_view kHopeless[] = {
      "insufficient_quota",      "exceeded your current quota", "quota exceeded",
      "billing_hard_limit",      "request too large",           "invalid_api_key",
      "incorrect api key",       "api key not valid",           "api_key_invalid",
      "unauthenticated",         "permission_denied",           "authentication_error",
      "context_length_exceeded", "content_policy_violation",    "content_filter",
  };
  // Only the text is lowered, so a marker added to the list must be written in lower case or it
  // will never match.
  const std::string lowered = ascii_lowercase(provider_text);
  for (std::string_view marker : kHopeless)
    if (lowered.find(marker) != std::string::npos)
      return true;
  return false;
}

FailureDecision decide_failure(const AttemptFailure& failure, const FailureContext& context, RetryState& state,
                               RetryClock& clock) {
  Decider decider{failure, context, state, clock};
  switch (failure.kind) {
  case AttemptFailure::Kind::network:
    return decider.network();
  case AttemptFailure::Kind::status:
    return decider.status();
  case AttemptFailure::Kind::stream:
    return decider.stream();
  case AttemptFailure::Kind::too_large:
    // Ends the run with the failure's text unchanged, and without a log line or any change to the
    // retry state.
    return decider.end_run(failure.text);
  case AttemptFailure::Kind::empty:
    return decider.empty();
  }
  // Reached only if kind holds a value outside the cases above; the switch has no default.
  return {};
}

} // namespace morvane::commands::agent::orchestrator
