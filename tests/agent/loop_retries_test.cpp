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

// Feeds hand-made failures to decide_failure and checks the action, wait and texts it returns,
// with no request sent and no time spent waiting. The small builders below fill an AttemptFailure
// the way a refused connection, an HTTP status, a broken stream or a provider's own error would.
// RetryState carries the delay and the counters from one call to the next, so the order of calls
// on one state is part of what is tested, and a new series needs a new state. The last test covers
// the two parsers that read a suggested wait from error text and from a header.
AttemptFailure network() {
  return AttemptFailure{Kind::network, "connection refused"};
}
// The default body holds no error code, so the decision then rests on the status and the header
// alone.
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
  // A stream failure comes after the response has begun, hence the 200: the status alone does not
  // show that anything went wrong.
  failure.status = 200;
  failure.bytes_received = bytes;
  return failure;
}
// The provider's own error object or event, as opposed to a transfer that broke.
AttemptFailure provider_error(std::string text) {
  // The nonzero byte count marks a stream that had delivered something, so the failure cannot be
  // taken for a connection that dropped before the first byte.
  AttemptFailure failure = stream(std::move(text), 300);
  failure.provider_said = true;
  return failure;
}

TEST(RetryDecisions, RepeatedFailuresBackOffAndTheCountedOnesEndTheRun) {
  morvane::agent_test::RecordingClock clock;
  // The last two values are the request's characters and messages, which the ending messages
  // quote; the false says that the provider has no capacity refusals.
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
  // The delay starts at 1 second and doubles after each use: 1, 2, 4, 8, then 16 cut to 15, where
  // it stays. Network errors go on being retried here, while server, transport and rate-limit
  // failures have three retries and end at the fourth. A Retry-After of 0 means retry at once and
  // is not treated as a missing header. In the last series the rate limit puts the delay back to 1
  // second; without that the second network error would wait 2 seconds.
  const std::vector<Series> series = {
      {"network errors double the wait up to 15 seconds",
       {{network(), Action::retry_after_wait, milliseconds(1000)},
        {network(), Action::retry_after_wait, milliseconds(2000)},
        {network(), Action::retry_after_wait, milliseconds(4000)},
        {network(), Action::retry_after_wait, milliseconds(8000)},
        {network(), Action::retry_after_wait, milliseconds(15000)},
        {network(), Action::retry_after_wait, milliseconds(15000)}}},
      {"server errors are retried three times, the fourth ends the run",
       {{status(500), Action::retry_after_wait, milliseconds(1000)},
        {status(502), Action::retry_after_wait, milliseconds(2000)},
        {status(503), Action::retry_after_wait, milliseconds(4000)},
        {status(500), Action::end_run, milliseconds(0)}}},
      {"a Retry-After sets the wait, up to a minute",
       {{status(503, "{}", 7), Action::retry_after_wait, milliseconds(7000)},
        {status(500, "{}", 3600), Action::retry_after_wait, milliseconds(60000)}}},
      {"a 429 is a rate limit waited out as asked, a bounded number of times",
       {{status(429, "{}", 2), Action::retry_after_wait, milliseconds(2000)},
        {status(429), Action::retry_after_wait, milliseconds(2000)},
        {status(429, "{}", 0), Action::retry_after_wait, milliseconds(0)},
        {status(429), Action::end_run, milliseconds(0)}}},
      {"a 429 for a spent quota ends the run at once",
       {{status(429, R"({"error":{"code":"insufficient_quota"}})"), Action::end_run, milliseconds(0)}}},
      {"a key the provider refuses ends the run at once", {{status(401), Action::end_run, milliseconds(0)}}},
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
      {"an error no retry can mend ends the run at once",
       {{provider_error("Responses API response.failed [rate_limit_exceeded]: Request too large for gpt-4o-mini on "
                        "tokens per min (TPM): Limit 30000, Requested 35364."),
         Action::end_run, milliseconds(0)}}},
      {"a rate limit is waited out a bounded number of times",
       {{stream("rate_limit_exceeded: try again in 1s"), Action::retry_after_wait, milliseconds(1000)},
        {stream("rate_limit_exceeded: try again in 1s"), Action::retry_after_wait, milliseconds(1000)},
        {stream("rate_limit_exceeded: try again in 1s"), Action::retry_after_wait, milliseconds(1000)},
        {stream("rate_limit_exceeded: try again in 1s"), Action::end_run, milliseconds(0)}}},
      {"a rate limit waits what the provider asks and resets the delay",
       {{network(), Action::retry_after_wait, milliseconds(1000)},
        {stream("rate_limit_exceeded: please try again in 2.4s"), Action::retry_after_wait, milliseconds(2400)},
        {network(), Action::retry_after_wait, milliseconds(1000)}}},
  };
  for (const auto& s : series) {
    SCOPED_TRACE(s.name);
    // One state serves all steps of a series, since the counters and the delay must build up, and
    // a fresh one starts the next series so that nothing carries over.
    RetryState state;
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      SCOPED_TRACE(i);
      auto decision = decide_failure(s.steps[i].failure, context, state, clock);
      EXPECT_EQ(decision.action, s.steps[i].action);
      // A retry is shown as a status line; only the run's end is a toast (the loop's, with the message).
      EXPECT_TRUE(decision.toast.empty()) << decision.toast;
      // The wait is compared for a retry alone; the zero beside the other actions in the table is
      // a filler that is not checked.
      if (decision.action == Action::retry_after_wait) {
        EXPECT_EQ(decision.wait, s.steps[i].wait);
      }
      if (decision.action == Action::end_run) {
        EXPECT_FALSE(decision.message.empty());
      }
    }
  }
}

// Each retry says why and when as its one status line; an attempt that ends the run promises nothing.
TEST(RetryDecisions, ARetryShowsOneStatusAndTheEndNone) {
  morvane::agent_test::RecordingClock clock;
  FailureContext context{"u", "chat", false, 0, 0};
  RetryState state;
  // A delay already grown to 4 seconds shows that the status line quotes the current delay, not
  // the starting one.
  state.delay_seconds = 4;
  auto retried =
      decide_failure(provider_error("Stream Error (UNAVAILABLE): The model is overloaded."), context, state, clock);
  EXPECT_EQ(retried.status, "Stream error: Stream Error (UNAVAILABLE): The model is overloaded. Retrying in 4s...");
  // The same state has seen a single failure, so the end comes from the kind of error and not from
  // a spent counter. That is also why the message is the provider's text without the "Stream
  // failed after 3 retries" lead.
  auto ended = decide_failure(provider_error("Stream Error (RESOURCE_EXHAUSTED): You exceeded your current quota."),
                              context, state, clock);
  EXPECT_EQ(ended.action, Action::end_run);
  EXPECT_TRUE(ended.status.empty());
  EXPECT_EQ(ended.message, "Stream Error (RESOURCE_EXHAUSTED): You exceeded your current quota.");
}

TEST(RetryDecisions, ACapacityRefusalWaitsTheHeadersSecondsWithJitterAndDoublesThem) {
  morvane::agent_test::RecordingClock clock;
  // The fixed jitter is capped by the bound the caller passes, so getting the full 999 also shows
  // that the bound is at least that large.
  clock.jitter = 999;
  RetryState state;
  FailureContext context{"u", "chat", true, 0, 0};
  auto decision =
      decide_failure(status(503, R"({"error":{"code":"model_overloaded","retry_after":3}})", 7), context, state, clock);
  EXPECT_EQ(decision.action, Action::retry_after_wait);
  // The header's 7 seconds win over the 3 in the body, and the jitter is added: 7000 + 999 = 7999
  // ms. The status line leaves the jitter out and says 7s, and the next delay is 7 doubled, 14.
  EXPECT_EQ(decision.wait, milliseconds(7999));
  EXPECT_NE(decision.status.find("Retrying automatically in 7s"), std::string::npos) << decision.status;
  EXPECT_EQ(state.delay_seconds, 14u);
  EXPECT_TRUE(decision.toast.empty());

  // The same answer from a provider without capacity refusals is an ordinary server error: the header's wait,
  // without jitter, and the delay grows as for any server error.
  RetryState other;
  // The clock still offers 999 ms of jitter, so a wait of exactly 7000 shows that it is not
  // applied. The delay becomes 2, the starting 1 doubled, because here the header's 7 sets this
  // wait and does not feed the next.
  context.capacity_provider = false;
  auto plain = decide_failure(status(503, R"({"error":{"code":"model_overloaded"}})", 7), context, other, clock);
  EXPECT_EQ(plain.wait, milliseconds(7000));
  EXPECT_EQ(other.delay_seconds, 2u);
  EXPECT_EQ(plain.status.rfind("API Server Error (503)", 0), 0u) << plain.status;
  EXPECT_NE(plain.status.find("Retrying in 7s"), std::string::npos) << plain.status;
}

TEST(RetryDecisions, TheEndingMessagesNameWhatWasReceived) {
  morvane::agent_test::RecordingClock clock;
  struct Case {
    AttemptFailure failure;
    bool capacity_provider;
    std::vector<std::string> named; // parts of the message
    std::vector<std::string> not_named;
  };
  // The last two rows differ only in the bytes received: with none the message carries the service
  // tier advice, with 420 it gives the count. The other provider's messages must not mention
  // either name listed as unwanted.
  const std::vector<Case> cases = {
      // The provider's own words, whoever the provider is, and nothing about backends or tiers.
      {provider_error("Stream Error (UNAVAILABLE): The model is overloaded."),
       false,
       {"Stream failed after 3 retries: Stream Error (UNAVAILABLE): The model is overloaded."},
       {"NeuralWatt", "Flex"}},
      {stream("Transport error during streaming: connection reset", 420),
       false,
       {"Transport error during streaming: connection reset", "HTTP 200", "sent 420 bytes", "5000 chars, 7 messages"},
       {"NeuralWatt", "Flex"}},
      // The energy-billing provider's own advice where its backend drops connections.
      {stream("Stream read timeout", 0), true, {"service_tier: \"flex\"", "5000 chars, 7 messages"}, {}},
      {stream("Stream read timeout", 420), true, {"sent 420 bytes", "5000 chars, 7 messages"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.text);
    FailureContext context{"u", "chat", c.capacity_provider, 5000, 7};
    RetryState state;
    // Three transport errors are already counted, so the failure under test is the fourth and has
    // to end the run at once.
    state.transport_errors = 3;
    auto decision = decide_failure(c.failure, context, state, clock);
    ASSERT_EQ(decision.action, Action::end_run);
    for (const auto& part : c.named)
      EXPECT_NE(decision.message.find(part), std::string::npos) << decision.message;
    for (const auto& part : c.not_named)
      EXPECT_EQ(decision.message.find(part), std::string::npos) << decision.message;
  }
  FailureContext context{"u", "chat", false, 5000, 7};
  RetryState empty_state;
  // Empty answers have a counter of their own, set here to its limit in the same way.
  empty_state.empty_answers = 3;
  AttemptFailure empty;
  empty.kind = Kind::empty;
  auto decision = decide_failure(empty, context, empty_state, clock);
  EXPECT_EQ(decision.message,
            "Empty response from API after 3 retries. The model may be overloaded or experiencing issues.");
}

TEST(RateLimitWait, TheFirstPhraseThatGivesAPositiveNumberWins) {
  // Phrases are tried until one gives a usable number. In the third text 0 is not positive, so the
  // later 4 is taken; "1.2.3" is not a number, so that text alone gives nothing, but with
  // retry_after=5 behind it the result is 5. The milliseconds case divides: 250 / 1000 = 0.25.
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
  // The header parser accepts a leading plus sign but refuses the whole value when a unit follows
  // the digits, instead of reading the 12 in front.
  EXPECT_EQ(parse_retry_after_header("+12"), 12u);
  EXPECT_EQ(parse_retry_after_header("12s"), std::nullopt);
}

} // namespace
