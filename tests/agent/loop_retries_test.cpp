// What a failed provider request leads to: the waits between retries, the failures that end the run, and the
// reading of a provider's suggested wait.

#include <gtest/gtest.h>

#include "agent/retries.hpp"
#include "loop_fixture.hpp"

namespace {

using namespace morvane::commands::agent::orchestrator;
using Action = FailureDecision::Action;
using Kind = AttemptFailure::Kind;
using std::chrono::milliseconds;

AttemptFailure network() {
  return AttemptFailure{Kind::network, "connection refused"};
}
AttemptFailure status(int code, std::string body = "{}", std::optional<std::uint64_t> retry_after = std::nullopt) {
  AttemptFailure failure;
  failure.kind = Kind::status;
  failure.status = code;
  failure.body = std::move(body);
  failure.retry_after_header = retry_after;
  return failure;
}
AttemptFailure stream(std::string text, std::uint64_t bytes = 0) {
  AttemptFailure failure;
  failure.kind = Kind::stream;
  failure.text = std::move(text);
  failure.status = 200;
  failure.bytes_received = bytes;
  return failure;
}

TEST(RetryDecisions, RepeatedFailuresBackOffAndTheCountedOnesEndTheRun) {
  morvane::agent_test::RecordingClock clock;
  FailureContext context{"http://127.0.0.1:1/v1/chat/completions", "chat", false, 1000, 3};

  struct Step {
    AttemptFailure failure;
    Action action;
    milliseconds wait;
  };
  struct Series {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Series> series = {
      {"network errors double the wait up to 15 seconds",
       {{network(), Action::retry_after_wait, milliseconds(1000)},
        {network(), Action::retry_after_wait, milliseconds(2000)},
        {network(), Action::retry_after_wait, milliseconds(4000)},
        {network(), Action::retry_after_wait, milliseconds(8000)},
        {network(), Action::retry_after_wait, milliseconds(15000)},
        {network(), Action::retry_after_wait, milliseconds(15000)}}},
      {"server errors are retried without limit",
       {{status(500), Action::retry_after_wait, milliseconds(1000)},
        {status(502), Action::retry_after_wait, milliseconds(2000)}}},
      {"a 429 from an ordinary provider ends the run", {{status(429), Action::end_run, milliseconds(0)}}},
      {"two forced summarizations, then the refusal ends the run",
       {{status(400, "context_length_exceeded"), Action::summarize_and_retry, milliseconds(0)},
        {status(400, "context_length_exceeded"), Action::summarize_and_retry, milliseconds(0)},
        {status(400, "context_length_exceeded"), Action::end_run, milliseconds(0)}}},
      {"three transport retries, the fourth ends the run",
       {{stream("Transport error during streaming: reset"), Action::retry_after_wait, milliseconds(1000)},
        {stream("Transport error during streaming: reset"), Action::retry_after_wait, milliseconds(2000)},
        {stream("Transport error during streaming: reset"), Action::retry_after_wait, milliseconds(4000)},
        {stream("Transport error during streaming: reset"), Action::end_run, milliseconds(0)}}},
      {"a rejected request ends the run at once",
       {{stream("invalid_request: too big"), Action::end_run, milliseconds(0)}}},
      {"a rate limit waits what the provider asks and resets the delay",
       {{network(), Action::retry_after_wait, milliseconds(1000)},
        {stream("rate_limit_exceeded: please try again in 2.4s"), Action::retry_after_wait, milliseconds(2400)},
        {network(), Action::retry_after_wait, milliseconds(1000)}}},
  };
  for (const auto& s : series) {
    SCOPED_TRACE(s.name);
    RetryState state;
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      SCOPED_TRACE(i);
      auto decision = decide_failure(s.steps[i].failure, context, state, clock);
      EXPECT_EQ(decision.action, s.steps[i].action);
      if (decision.action == Action::retry_after_wait) {
        EXPECT_EQ(decision.wait, s.steps[i].wait);
      }
      if (decision.action == Action::end_run) {
        EXPECT_FALSE(decision.message.empty());
      }
    }
  }
}

TEST(RetryDecisions, ACapacityRefusalWaitsTheHeadersSecondsWithJitterAndDoublesThem) {
  morvane::agent_test::RecordingClock clock;
  clock.jitter = 999;
  RetryState state;
  FailureContext context{"u", "chat", true, 0, 0};
  auto decision =
      decide_failure(status(503, R"({"error":{"code":"model_overloaded","retry_after":3}})", 7), context, state, clock);
  EXPECT_EQ(decision.action, Action::retry_after_wait);
  EXPECT_EQ(decision.wait, milliseconds(7999));
  EXPECT_NE(decision.status.find("Retrying automatically in 7s"), std::string::npos) << decision.status;
  EXPECT_EQ(state.delay_seconds, 14u);
  EXPECT_EQ(decision.toast_type, "warning");

  // The same answer from a provider without capacity refusals is an ordinary server error.
  RetryState other;
  context.capacity_provider = false;
  auto plain = decide_failure(status(503, R"({"error":{"code":"model_overloaded"}})", 7), context, other, clock);
  EXPECT_EQ(plain.wait, milliseconds(1000));
  EXPECT_EQ(plain.status.rfind("API Server Error (503)", 0), 0u) << plain.status;
}

TEST(RetryDecisions, TheEndingMessagesNameWhatWasReceived) {
  morvane::agent_test::RecordingClock clock;
  FailureContext context{"u", "chat", false, 5000, 7};
  for (const auto& [bytes, expected] :
       std::vector<std::pair<std::uint64_t, std::string>>{{0, "service_tier: \"flex\""}, {420, "sent 420 bytes"}}) {
    RetryState state;
    state.transport_errors = 3;
    auto decision = decide_failure(stream("Stream read timeout", bytes), context, state, clock);
    ASSERT_EQ(decision.action, Action::end_run);
    EXPECT_NE(decision.message.find(expected), std::string::npos) << decision.message;
    EXPECT_NE(decision.message.find("5000 chars, 7 messages"), std::string::npos) << decision.message;
  }
  RetryState empty_state;
  empty_state.empty_answers = 3;
  AttemptFailure empty;
  empty.kind = Kind::empty;
  auto decision = decide_failure(empty, context, empty_state, clock);
  EXPECT_EQ(decision.message,
            "Empty response from API after 3 retries. The model may be overloaded or experiencing issues.");
}

TEST(RateLimitWait, TheFirstPhraseThatGivesAPositiveNumberWins) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"Please try again in 2.4s.", 2.4},
      {R"({"retry_after": 30})", 30.0},
      {"try again in 0s, or retry in 4s", 4.0},
      {"try again in 1.2.3s", std::nullopt},
      {"try again in 1.2.3s; retry_after=5", 5.0},
      {"slow down", std::nullopt},
      // A wait given in milliseconds is not read as seconds.
      {"Please try again in 250ms.", 0.25},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_rate_limit_retry_seconds(text), expected) << text;
  EXPECT_EQ(parse_retry_after_header("+12"), 12u);
  EXPECT_EQ(parse_retry_after_header("12s"), std::nullopt);
}

} // namespace
