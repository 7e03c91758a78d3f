#include "agent/retries.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

class RealRetryClock final : public RetryClock {
public:
  void sleep(std::chrono::milliseconds duration, const CancellationToken& token) override { token.sleep_for(duration); }
  std::uint64_t jitter_ms(std::uint64_t max_inclusive) override {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::uint64_t>(0, max_inclusive)(generator);
  }
};

// Digits and points right at `from`, parsed as a decimal number of seconds; none when nothing is taken or it does
// not parse whole (two points). Providers also write short waits in milliseconds ("try again in 20ms"), which a
// reading in seconds would turn into a wait a thousand times too long.
std::optional<double> number_at(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
    ++end;
  if (end == from)
    return std::nullopt;
  std::string_view digits = text.substr(from, end - from);
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size())
    return std::nullopt;
  if (text.substr(end, 2) == "ms")
    value /= 1000.0;
  return value;
}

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

} // namespace

std::shared_ptr<RetryClock> real_retry_clock() {
  return std::make_shared<RealRetryClock>();
}

std::uint64_t grown_delay(std::uint64_t delay_seconds) {
  const std::uint64_t doubled = delay_seconds * 2;
  return doubled < 16 ? doubled : 15;
}

std::optional<double> parse_rate_limit_retry_seconds(std::string_view text) {
  if (auto at = text.find("try again in "); at != std::string_view::npos)
    if (auto value = positive(number_at(text, at + 13)))
      return value;
  if (auto at = text.find("retry_after"); at != std::string_view::npos) {
    std::size_t digit = at;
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
  const std::string lowered = ascii_lowercase(provider_text);
  for (std::string_view marker : kHopeless)
    if (lowered.find(marker) != std::string::npos)
      return true;
  return false;
}

FailureDecision decide_failure(const AttemptFailure& failure, const FailureContext& context, RetryState& state,
                               RetryClock& clock) {
  using Action = FailureDecision::Action;
  using Level = FailureDecision::Level;
  FailureDecision decision;
  const auto wait_delay = [&](std::uint64_t seconds) {
    decision.action = Action::retry_after_wait;
    decision.wait = std::chrono::seconds(seconds);
    state.delay_seconds = grown_delay(state.delay_seconds);
  };
  const auto end_run = [&](std::string message) {
    decision.action = Action::end_run;
    decision.message = std::move(message);
  };
  // A transient failure once more: true while it may still be retried.
  const auto transient_retry_left = [&] { return ++state.transient_retries <= kTransientRetries; };

  switch (failure.kind) {
  case AttemptFailure::Kind::network: {
    decision.logs.emplace_back(Level::error, "[Stream] Network error sending request to API: " + failure.text);
    decision.logs.emplace_back(Level::error, url_line(context));
    decision.status = fmt::format("Network error: {}. Retrying in {}s...", failure.text, state.delay_seconds);
    wait_delay(state.delay_seconds);
    return decision;
  }
  case AttemptFailure::Kind::status: {
    std::uint64_t wait = state.delay_seconds;
    bool overloaded = failure.status == 503 || failure.status == 429;
    auto body = nlohmann::json::parse(failure.body, nullptr, false);
    if (body.is_object()) {
      if (auto error = body.find("error"); error != body.end() && error->is_object()) {
        if (auto after = error->find("retry_after");
            after != error->end() && after->is_number_integer() && after->get<std::int64_t>() >= 0)
          wait = after->get<std::uint64_t>();
        if (auto code = error->find("code"); code != error->end() && code->is_string() && *code == "model_overloaded")
          overloaded = true;
      }
    }
    if (failure.retry_after_header)
      wait = *failure.retry_after_header;
    wait = std::min(wait, kLongestRetryWaitSeconds);
    const bool client_error = failure.status >= 400 && failure.status <= 499;
    const bool hopeless = client_error &&
                          (cannot_succeed(failure.body) || failure.status == 401 || failure.status == 403) &&
                          failure.body.find("context_length_exceeded") == std::string::npos;
    const std::string client_message = fmt::format("API Client Error ({}): {}", failure.status, failure.body);
    if (overloaded && context.capacity_provider && !hopeless) {
      if (!transient_retry_left()) {
        end_run(fmt::format("Provider is still at capacity after {} retries. API Server Error ({}): {}",
                            kTransientRetries, failure.status, failure.body));
        decision.logs.emplace_back(Level::error, "[Stream] " + decision.message);
        return decision;
      }
      decision.status = fmt::format(
          "Provider is at capacity (model_overloaded). Retrying automatically in {}s (exponential backoff)...", wait);
      decision.action = Action::retry_after_wait;
      decision.wait = std::chrono::milliseconds(wait * 1000 + clock.jitter_ms(999));
      state.delay_seconds = std::min<std::uint64_t>(wait * 2, 60);
      return decision;
    }
    if (client_error && failure.body.find("context_length_exceeded") != std::string::npos &&
        state.context_length_refusals < kForcedSummarizations) {
      ++state.context_length_refusals;
      decision.logs.emplace_back(Level::warn,
                                 fmt::format("[SlidingWindow] Context length exceeded (attempt {}/{}). Forcing "
                                             "aggressive summarization...",
                                             state.context_length_refusals, kForcedSummarizations));
      decision.status = fmt::format("Context limit exceeded. Compressing context (attempt {}/{})...",
                                    state.context_length_refusals, kForcedSummarizations);
      decision.action = Action::summarize_and_retry;
      return decision;
    }
    // A rate limit passes: it is waited out as the provider asks, a bounded number of times.
    if (failure.status == 429 && !hopeless && transient_retry_left()) {
      decision.logs.emplace_back(Level::warn,
                                 fmt::format("[Stream] Rate limited (429): {}. Retry {}/{} in {}s", failure.body,
                                             state.transient_retries, kTransientRetries, wait));
      decision.status = fmt::format("Rate limit reached (429). Retrying in {}s ({}/{})...", wait,
                                    state.transient_retries, kTransientRetries);
      wait_delay(wait);
      return decision;
    }
    if (client_error) {
      decision.logs.emplace_back(Level::error,
                                 fmt::format("[Stream] API Client Error {}: {}", failure.status, failure.body));
      decision.logs.emplace_back(Level::error, url_line(context));
      end_run(client_message);
      return decision;
    }
    decision.logs.emplace_back(Level::error,
                               fmt::format("[Stream] API Server Error {}: {}", failure.status, failure.body));
    decision.logs.emplace_back(Level::error, url_line(context));
    if (!transient_retry_left()) {
      end_run(
          fmt::format("API Server Error ({}) after {} retries: {}", failure.status, kTransientRetries, failure.body));
      return decision;
    }
    decision.status = fmt::format("API Server Error ({}): {}. Retrying in {}s...", failure.status, failure.body, wait);
    wait_delay(wait);
    return decision;
  }
  case AttemptFailure::Kind::stream: {
    const std::string& text = failure.text;
    if (failure.provider_said && cannot_succeed(text)) {
      decision.logs.emplace_back(Level::error, "[Stream] Not retried, no retry can mend it: " + text);
      end_run(text);
      return decision;
    }
    if (text.find("rate_limit_exceeded") != std::string::npos) {
      if (!transient_retry_left()) {
        end_run(fmt::format("Rate limit still exceeded after {} retries: {}", kTransientRetries, text));
        decision.logs.emplace_back(Level::error, "[Stream] " + decision.message);
        return decision;
      }
      const double seconds =
          std::min(parse_rate_limit_retry_seconds(text).value_or(static_cast<double>(state.delay_seconds)),
                   static_cast<double>(kLongestRetryWaitSeconds));
      const std::uint64_t sleep_ms = static_cast<std::uint64_t>(seconds * 1000.0) + clock.jitter_ms(499);
      decision.logs.emplace_back(
          Level::warn, fmt::format("[Stream] Rate limit exceeded. Waiting {:.1f}s (server-provided: {:.3f}s) before "
                                   "retry...",
                                   static_cast<double>(sleep_ms) / 1000.0, seconds));
      decision.status = fmt::format("Rate limit exceeded. Waiting {:.1f}s before retry...", seconds);
      decision.retry_diagnostics = true;
      decision.action = Action::retry_after_wait;
      decision.wait = std::chrono::milliseconds(sleep_ms);
      state.delay_seconds = 1;
      return decision;
    }
    if (text.find("invalid_request") != std::string::npos) {
      std::string message = "API rejected the request (invalid_request). The conversation context may be too large "
                            "for the server. Error: " +
                            text;
      decision.logs.emplace_back(Level::error, "[Stream] " + message);
      decision.logs.emplace_back(Level::error, fmt::format("[Stream] Request payload size: {} chars, messages: {}",
                                                           context.prompt_bytes, context.prompt_messages));
      end_run(std::move(message));
      return decision;
    }
    ++state.transport_errors;
    if (state.transport_errors <= kTransportRetries) {
      decision.logs.emplace_back(Level::warn,
                                 fmt::format("[Stream] Transport error retry {}/{}. Backing off {}s...",
                                             state.transport_errors, kTransportRetries, state.delay_seconds));
      decision.retry_diagnostics = true;
      // A provider's sentence keeps its one full stop.
      const std::string_view said = text.ends_with('.') ? std::string_view(text).substr(0, text.size() - 1) : text;
      decision.status = fmt::format("Stream error: {}. Retrying in {}s...", said, state.delay_seconds);
      wait_delay(state.delay_seconds);
      return decision;
    }
    std::string message;
    if (failure.provider_said)
      message = fmt::format("Stream failed after {} retries: {}", kTransportRetries, text);
    else if (!context.capacity_provider)
      message = fmt::format("Stream failed after {} retries: {}. The server returned HTTP {} and sent {} bytes of "
                            "data. Prompt size: {}.",
                            kTransportRetries, text, failure.status, failure.bytes_received, prompt_size_note(context));
    // The energy-billing provider drops connections when its backend is full; its flex tier holds them instead.
    else if (failure.bytes_received > 0)
      message = fmt::format("Stream failed after {} retries (connection interrupted mid-stream). The server returned "
                            "HTTP {} and sent {} bytes of data before the connection was lost. This often happens "
                            "when the NeuralWatt backend is overloaded and drops active connections. Prompt size: {}. "
                            "Consider retrying or switching to Flex tier.",
                            kTransportRetries, failure.status, failure.bytes_received, prompt_size_note(context));
    else
      message = fmt::format("Stream failed after {} retries (transport error). The server accepted the request but "
                            "never sent data. This often happens on the standard tier when the backend is overloaded "
                            "with a large prompt ({}). Consider switching to Flex tier (service_tier: \"flex\") which "
                            "uses keepalive events to hold requests until capacity is available.",
                            kTransportRetries, prompt_size_note(context));
    decision.logs.emplace_back(Level::error, "[Stream] " + message);
    end_run(std::move(message));
    return decision;
  }
  case AttemptFailure::Kind::too_large:
    end_run(failure.text);
    return decision;
  case AttemptFailure::Kind::empty: {
    decision.logs.emplace_back(
        Level::warn,
        fmt::format("[Stream] Empty response detected: {} raw SSE chunks received. Content={}, Reasoning={}, "
                    "ToolCalls={}, Usage={}. Raw chunks preview:\n{}",
                    failure.raw_chunk_count, failure.text_bytes, failure.reasoning_bytes, failure.tool_call_count,
                    failure.usage_reported ? "true" : "false",
                    failure.raw_chunks_preview.empty() ? "(no chunks)" : failure.raw_chunks_preview));
    ++state.empty_answers;
    if (state.empty_answers <= kEmptyAnswerRetries) {
      std::string message =
          fmt::format("Empty response from API ({} chunks, no content/tool_calls/usage). Retrying ({}/{}) in {}s...",
                      failure.raw_chunk_count, state.empty_answers, kEmptyAnswerRetries, state.delay_seconds);
      decision.logs.emplace_back(Level::warn, "[Stream] " + message);
      decision.status = message;
      wait_delay(state.delay_seconds);
      return decision;
    }
    std::string message =
        fmt::format("Empty response from API after {} retries. The model may be overloaded or experiencing issues.",
                    kEmptyAnswerRetries);
    decision.logs.emplace_back(Level::error, "[Stream] " + message);
    end_run(std::move(message));
    return decision;
  }
  }
  return decision;
}

} // namespace morvane::commands::agent::orchestrator
