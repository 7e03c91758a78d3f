// The summarizer's batch and merge requests against a scripted provider on loopback: what goes on the wire, how
// the answer stream is read, and the retry policies with their waits (on a clock that records instead of sleeping).

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "http/test_server.hpp"
#include "llm/event_recorder.hpp"
#include "llm/summarizer_clock.hpp"
#include "llm/summarizer_request.hpp"
#include "support/provider_standin.hpp"

namespace {

namespace cw = morvane::commands::agent::context_window;
using morvane::llm_test::EventRecorder;
using morvane::llm_test::RecordingClock;
using morvane::testing::Endpoint;
using morvane::testing::ProviderStandIn;
using morvane::testing::ScriptedAnswer;
namespace answer = morvane::testing::answer;
namespace chat_wire = morvane::testing::chat_wire;
using nlohmann::json;

// Compared word for word. The 3 counts requests made, the first one included, and not repeats
// after it.
constexpr std::string_view kExhausted3 =
    "Summarizer exhausted 3 retries (max=3) — the summarization API may be down or permanently rate-limited.";

struct Harness {
  ProviderStandIn standin;
  EventRecorder recorder;
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  morvane::providers::AbortFlag abort = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<morvane::http::Client> client = std::make_shared<morvane::http::Client>();
  morvane::CancellationToken token;

  // Abort flag, token and clock come from the harness, so a test can stop the call or read its
  // waits through its own members.
  cw::SummarizerSession session() { return {client, token, abort, recorder.emitter(), "ai-1", "c-1", clock}; }
  // The default id belongs to no catalog provider and the default key is empty, so a test gets
  // provider headers or authorization only by asking for them.
  cw::SummarizerProvider endpoint(std::string provider_id = "test-provider", std::string key = "") const {
    return {standin.origin() + "/v1/chat/completions", "summ-model", std::move(key), std::move(provider_id)};
  }
  // Filters out other event types such as progress, so the expected lists hold status texts alone,
  // in the order sent.
  std::vector<std::string> statuses() {
    std::vector<std::string> texts;
    for (const auto& event : recorder.take_agent_events())
      if (event["type"] == "status")
        texts.push_back(event["payload"]["message"]);
    return texts;
  }
};

// `budget` limits the total number of requests: 3 allows three in all, and 0 sends none.
cw::SummarizerCall batch(std::uint32_t budget) {
  cw::SummarizerCall call;
  call.turns = {{"user", "fix the parser"}, {"assistant", "patched parse()"}};
  call.retry_budget = budget;
  return call;
}

// The text comes in two pieces that must be joined to "All done.", and the 120 prompt tokens are
// what the success checks look for.
ScriptedAnswer ok_text() {
  return chat_wire::text({"All ", "done."}, morvane::testing::TokenUsage{120, 30, 0, 0});
}

enum class Abort { never, before_call, during_first_wait };

// One row of the retry table. Rows are filled by position, so a new field or a changed order means
// going through the whole table.
struct RetryCase {
  std::string name;
  std::vector<ScriptedAnswer> answers;
  std::uint32_t budget = 3;
  Abort abort = Abort::never;
  std::size_t requests = 0;
  // Expected waits in milliseconds, in order, as the recording clock notes them.
  std::vector<long long> sleeps;
  // The failure text, or none for a success.
  std::optional<std::string> error;
  // The complete expected list; an additional or missing status text fails the row.
  std::vector<std::string> statuses;
};

// GoogleTest finds this overload through the namespace of the type and prints the row's name in
// place of its raw bytes.
void PrintTo(const RetryCase& c, std::ostream* os) {
  *os << c.name;
}

// The base schedule is 1 s, 2 s, 4 s. A batch also waits after its last failed attempt: three 503
// answers with a budget of 3 give three requests and three waits, and only then the give-up text.
std::vector<RetryCase> retry_cases() {
  // An error body without any retry hint, so rows using it alone show the plain schedule.
  const std::string busy = R"({"error":{"message":"busy"}})";
  // A server's hint changes one wait and leaves the schedule counting: Retry-After 3 sleeps 3000,
  // then the second step gives 2000 and not 6000. A body hint of delay 4 and base 3 sleeps 4000,
  // then 1 s × 3 = 3000. A Retry-After of 120 is cut to 15 s. Statuses 429, 500, 502 and 503 are
  // retried, 400 and 501 are not; an empty answer or an error inside the stream is retried too.
  return {
      {"Status503EveryTimeUsesTheWholeBudget",
       {answer::status(503, busy), answer::status(503, busy), answer::status(503, busy)},
       3,
       Abort::never,
       3,
       {1000, 2000, 4000},
       std::string(kExhausted3),
       {"Summarizer 503 (retry 1). Retrying in 1s...", "Summarizer 503 (retry 2). Retrying in 2s...",
        "Summarizer 503 (retry 3). Retrying in 4s...",
        "Summarizer failed after 3 retries. Context compression skipped — the API may be down."}},
      {"RetryAfterHeaderReplacesOneWaitOnly",
       {answer::status(429, busy, {{"retry-after", "3"}}), answer::status(503, busy), ok_text()},
       3,
       Abort::never,
       3,
       {3000, 2000},
       std::nullopt,
       {"Summarizer 429 (retry 1). Retrying in 3s...", "Summarizer 503 (retry 2). Retrying in 2s..."}},
      {"RetryStrategyInTheBodySetsDelayAndBackoffBase",
       {answer::status(503, R"({"error":{"retry_strategy":{"suggested_initial_delay_s":4,"backoff_base":3}}})"),
        answer::status(503, busy), ok_text()},
       3,
       Abort::never,
       3,
       {4000, 3000},
       std::nullopt,
       {"Summarizer 503 (retry 1). Retrying in 4s...", "Summarizer 503 (retry 2). Retrying in 3s..."}},
      {"LongRetryAfterIsCappedAndAnHttpDateIsIgnored",
       {answer::status(500, busy, {{"retry-after", "120"}}),
        answer::status(502, busy, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}), ok_text()},
       3,
       Abort::never,
       3,
       {15000, 2000},
       std::nullopt,
       {"Summarizer 500 (retry 1). Retrying in 15s...", "Summarizer 502 (retry 2). Retrying in 2s..."}},
      {"Status400FailsAtOnce",
       {answer::status(400, R"({"error":"bad model"})")},
       3,
       Abort::never,
       1,
       {},
       R"(Summarizer API error 400 Bad Request: {"error":"bad model"})",
       {}},
      {"Status501IsNotRetried",
       {answer::status(501, "nope")},
       3,
       Abort::never,
       1,
       {},
       "Summarizer API error 501 Not Implemented: nope",
       {}},
      {"StreamWithoutContentIsRetriedAsEmpty",
       {chat_wire::empty(), ok_text()},
       3,
       Abort::never,
       2,
       {1000},
       std::nullopt,
       {"Summarizer empty response (retry 1). Retrying in 1s..."}},
      {"PlainJsonAnswerIsRetriedAsEmpty",
       {answer::stream({R"({"id":"x","choices":[{"message":{"content":"not streamed"}}]})"}), ok_text()},
       3,
       Abort::never,
       2,
       {1000},
       std::nullopt,
       {"Summarizer empty response (retry 1). Retrying in 1s..."}},
      {"ErrorReportedInTheStreamIsRetriedAfterTheStreamEnds",
       {answer::stream({chat_wire::rate_limit_chunk(), chat_wire::done()}), ok_text()},
       3,
       Abort::never,
       2,
       {1000},
       std::nullopt,
       {"Summarizer stream error (retry 1). Retrying in 1s..."}},
      {"AbortFlagSetDuringAWaitStopsBeforeTheNextRequest",
       {answer::status(503, busy), ok_text()},
       3,
       Abort::during_first_wait,
       1,
       {1000},
       "Summarizer aborted by user",
       {"Summarizer 503 (retry 1). Retrying in 1s..."}},
      {"AbortFlagAlreadySetSendsNothing", {ok_text()}, 3, Abort::before_call, 0, {}, "Summarizer aborted by user", {}},
      {"BudgetZeroSendsNothing",
       {ok_text()},
       0,
       Abort::never,
       0,
       {},
       "Summarizer exhausted 0 retries (max=0) — the summarization API may be down or permanently rate-limited.",
       {"Summarizer failed after 0 retries. Context compression skipped — the API may be down."}},
  };
}

class SummarizerRetries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(SummarizerRetries, FollowTheRetryPolicy) {
  const RetryCase& c = GetParam();
  Harness h;
  // Answers are used up in the order they are queued, one for each request.
  for (const auto& scripted : c.answers)
    h.standin.script(Endpoint::summarizer, scripted);
  if (c.abort == Abort::before_call)
    h.abort->store(true);
  // The hook runs inside the recorded wait. The lambda copies the shared pointer, so it raises the
  // same flag that the session holds.
  if (c.abort == Abort::during_first_wait)
    h.clock->on_sleep([flag = h.abort] { flag->store(true); });

  auto result = cw::call_summarizer(batch(c.budget), h.endpoint(), h.session());

  // Checked for failures as well as successes, since several rows differ only in how many requests
  // went out.
  EXPECT_EQ(h.standin.requests(Endpoint::summarizer).size(), c.requests);
  EXPECT_EQ(h.clock->sleeps(), c.sleeps);
  EXPECT_EQ(h.statuses(), c.statuses);
  // A failing row ends here; the checks below read a result that exists only on success.
  if (c.error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, *c.error);
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->summary, "All done.");
  // Only the successful attempt's usage is kept; the waits are part of the duration.
  EXPECT_EQ(result->usage.prompt_tokens, 120u);
  // Repeats after the first request: three requests give a count of 2.
  EXPECT_EQ(result->usage.retry_count, c.requests - 1);
  // The recording clock moves only by waits, so the reported duration can be compared exactly:
  // waits of 3000 and 2000 give 5000 ms.
  long long waited = 0;
  for (auto ms : c.sleeps)
    waited += ms;
  EXPECT_EQ(result->usage.duration_ms, static_cast<std::uint64_t>(waited));
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, SummarizerRetries, ::testing::ValuesIn(retry_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(SummarizerRequest, TransportErrorsAreRetriedWithDoublingWaits) {
  Harness h;
  // Started only to obtain a local address, then stopped, so that connecting to it fails.
  morvane::testing::TestServer closed;
  const std::string url = closed.url("/v1/chat/completions");
  closed.stop();

  cw::SummarizerProvider endpoint{url, "m", "", "test-provider"};
  // With a budget of 2, both attempts fail to connect and each is followed by a wait, on the same
  // schedule as HTTP errors.
  auto result = cw::call_summarizer(batch(2), endpoint, h.session());

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Summarizer exhausted 2 retries (max=2) — the summarization API may be down or "
                                    "permanently rate-limited.");
  EXPECT_EQ(h.clock->sleeps(), (std::vector<long long>{1000, 2000}));
  EXPECT_EQ(h.statuses(),
            (std::vector<std::string>{"Summarizer network error (retry 1). Retrying in 1s...",
                                      "Summarizer network error (retry 2). Retrying in 2s...",
                                      "Summarizer failed after 2 retries. Context compression skipped — the API may "
                                      "be down."}));
}

TEST(SummarizerRequest, SendsTheBatchAndReadsTheStreamLineByLine) {
  Harness h;
  // A catalog provider with its own header: its "{chat_id}" stands for the summarizer's label.
  const auto endpoint = h.endpoint("neuralwatt", "sk-summ");
  // The bytes C3 A9 form one "é". They arrive in separate chunks, so the reader has to collect
  // whole lines before it parses them; handling each chunk by itself would break both the
  // character and the JSON.
  h.standin.script(Endpoint::summarizer,
                   answer::stream({chat_wire::chunk({{"content", "Sum: caf"}}),
                                   // One character split across two network chunks, and a line split in the middle.
                                   "data: {\"choices\":[{\"delta\":{\"content\":\"\xC3",
                                   "\xA9\"}}]}\n\n: energy 0.25\n\n", chat_wire::usage_chunk({200, 40, 16, 0}),
                                   "data: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}"},
                                  std::chrono::milliseconds(20)));

  cw::SummarizerCall call = batch(3);
  // Both fields matter: the flag asks for the task section and the text fills it.
  call.include_task = true;
  call.current_task = "Fix the bug";
  auto result = cw::call_summarizer(call, endpoint, h.session());
  ASSERT_TRUE(result.has_value()) << result.error().message;

  // The last line arrived without a line feed and still counts.
  EXPECT_EQ(result->summary, "Sum: café!");
  EXPECT_EQ(result->usage.prompt_tokens, 200u);
  EXPECT_EQ(result->usage.completion_tokens, 40u);
  EXPECT_EQ(result->usage.cached_tokens, 16u);
  EXPECT_EQ(result->usage.retry_count, 0u);
  // The five are "Sum: caf", "é", the energy comment, the usage chunk and "!".
  ASSERT_EQ(result->raw_chunks.size(), 5u);
  // A line starting with a colon is an SSE comment. This one is kept as an object of its own, in
  // its place in the stream.
  EXPECT_EQ(result->raw_chunks[2], (json{{"object", "provider.comment"}, {"type", "energy"}, {"energy", 0.25}}));
  EXPECT_EQ(result->response_headers.at("x-request-id"), "req_standin");
  EXPECT_TRUE(result->response_headers.contains("content-type"));

  const auto requests = h.standin.requests(Endpoint::summarizer);
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-summ");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The label ends with the session's chat id, "c-1", and names the kind of request; the merge
  // test below expects "merge" in the same place.
  EXPECT_EQ(sent.header("X-Session-ID"), "velvet-chat-velvet-summarize-c-1");
  EXPECT_EQ(sent.header("X-Request-Allowance-USD"), "5.00");
  // The payload returned for debugging has to equal what went over the wire.
  EXPECT_EQ(sent.json(), result->request_payload);
  const json body = sent.json();
  EXPECT_EQ(body["model"], "summ-model");
  EXPECT_EQ(body["stream"], true);
  // Roles are upper-cased in brackets and turns are separated by a blank line.
  EXPECT_EQ(body["messages"][1]["content"],
            "Summarize the following conversation turns:\n\n[USER]: fix the parser\n\n[ASSISTANT]: patched parse()");
  const std::string system = body["messages"][0]["content"];
  // Only the beginning is compared, up to the quoted task, so the rules that follow it can change
  // without touching this test.
  EXPECT_TRUE(system.starts_with("You are a conversation summarizer for a coding agent mid-task.\n\nCURRENT TASK "
                                 "(CRITICAL — the agent MUST know this after reading the summary):\n\"Fix the "
                                 "bug\"\n\n"))
      << system;
}

TEST(SummarizerRequest, WithoutKeyOrCatalogProviderOnlyTheContentTypeIsAdded) {
  Harness h;
  h.standin.script(Endpoint::summarizer, ok_text());
  cw::SummarizerCall call = batch(1);
  // A prior summary belongs in the user message ahead of the turns; the system text stays the same
  // as for a call without one.
  call.prior_summary = "earlier work";
  auto result = cw::call_summarizer(call, h.endpoint(), h.session());
  ASSERT_TRUE(result.has_value()) << result.error().message;

  const auto sent = h.standin.requests(Endpoint::summarizer).at(0);
  // An empty key must not turn into a "Bearer " header with nothing behind it.
  EXPECT_EQ(sent.header("Authorization"), "");
  EXPECT_EQ(sent.header("X-Session-ID"), "");
  const json body = sent.json();
  // Compared with the function that builds the text, so this checks which arguments the call
  // passes and not the wording.
  EXPECT_EQ(body["messages"][0]["content"], cw::summarizer_system_text(std::nullopt, false));
  EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().starts_with(
      "Here is the prior summary of earlier conversation turns:\n\nearlier work\n\n---\n\nNow summarize"));
}

TEST(SummarizerRequest, CancellingTheTaskEndsAStreamAtOnce) {
  Harness h;
  // The answer starts and then stays open, so without the cancel the call would keep waiting for
  // the rest.
  h.standin.script(Endpoint::summarizer, answer::stall_after(ok_text(), 2));
  auto running =
      std::async(std::launch::async, [&] { return cw::call_summarizer(batch(3), h.endpoint(), h.session()); });
  // Cancelling earlier could stop the call before it sends anything, which would test a different
  // path.
  ASSERT_TRUE(h.standin.wait_for_requests(Endpoint::summarizer, 1, std::chrono::seconds(10)));
  h.token.cancel();

  // The limit turns a call that ignores the cancel into a failure here, before `get` could block
  // on it.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THROW(running.get(), morvane::Cancelled);
  // The held-open answer sees its client leave.
  EXPECT_TRUE(h.standin.wait_for_finished_streams(1, std::chrono::seconds(10)));
  // A cancelled stream must not be taken for a network error and retried, although the budget of 3
  // would allow it.
  EXPECT_EQ(h.standin.requests(Endpoint::summarizer).size(), 1u);
}

TEST(SummarizerRequest, CancellingTheTaskEndsARetryWait) {
  Harness h;
  h.standin.script(Endpoint::summarizer, answer::status(503, "busy"));
  // Cancels from inside the wait. The recording clock checks the token again after the hook, so
  // the exception leaves `sleep_for` itself. A copy of the token is enough to cancel the original.
  h.clock->on_sleep([token = h.token] { token.cancel(); });
  EXPECT_THROW((void)cw::call_summarizer(batch(3), h.endpoint(), h.session()), morvane::Cancelled);
  // Two attempts were left in the budget, but none may start after the cancel.
  EXPECT_EQ(h.standin.requests(Endpoint::summarizer).size(), 1u);
}

// Each reading of the time moves it 300 ms on, so progress may go out at most on every second chunk.
class SteppingClock final : public cw::SummarizerClock {
public:
  // Readings run 300, 600, 900 and so on. One step after a progress event is under half a second
  // and two steps are over it.
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::milliseconds(300);
    return now_;
  }
  // Does nothing, because the single scripted answer succeeds and no retry wait is expected.
  void sleep_for(std::chrono::milliseconds, const morvane::CancellationToken&) override {}

private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
};

TEST(SummarizerRequest, ProgressWhileStreamingIsPacedToHalfASecond) {
  Harness h;
  std::vector<std::string> events;
  // Twelve content chunks plus the end marker make 13 events, enough for several progress events
  // even when paced.
  for (int i = 0; i < 12; ++i)
    events.push_back(chat_wire::chunk({{"content", "piece "}}));
  events.push_back(chat_wire::done());
  h.standin.script(Endpoint::summarizer, answer::stream(events, std::chrono::milliseconds(10)));
  auto session = h.session();
  // Replaces the clock in this session only; the harness keeps its recording clock, which this
  // call does not use.
  session.clock = std::make_shared<SteppingClock>();
  cw::SummarizerCall call = batch(3);
  // Batch position and count are set only to be found again in the progress payloads.
  call.batch_index = 1;
  call.batch_count = 2;

  auto result = cw::call_summarizer(call, h.endpoint(), session);
  ASSERT_TRUE(result.has_value()) << result.error().message;

  std::vector<json> progress;
  for (const auto& event : h.recorder.take_agent_events())
    if (event["type"] == "summarizationProgress")
      progress.push_back(event["payload"]);
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(progress.empty());
  // 13 / 2 is 6 in whole numbers, the most that one event on every second chunk could give.
  EXPECT_LE(progress.size(), events.size() / 2);
  std::uint64_t last_elapsed = 0;
  for (const auto& payload : progress) {
    EXPECT_EQ(payload["phase"], "");
    EXPECT_EQ(payload["batch_index"], 1);
    EXPECT_EQ(payload["batch_count"], 2);
    EXPECT_EQ(payload["chat_id"], "c-1");
    // The smallest multiple of 300 that reaches half a second is 600, so neighbouring events lie
    // at least that far apart. As `last_elapsed` starts at 0, the first one is held to the same
    // distance from the start.
    EXPECT_GE(payload["elapsed_ms"].get<std::uint64_t>(), last_elapsed + 600);
    last_elapsed = payload["elapsed_ms"];
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Merge request

struct MergeCase {
  // Doubles as the test name, so the naming rule of the batch table applies here too.
  std::string name;
  std::vector<ScriptedAnswer> answers;
  // A plain flag is enough because the merge table aborts only during a wait.
  bool abort_during_first_wait = false;
  std::size_t requests = 0;
  std::vector<long long> sleeps;
  std::optional<std::string> error;
};

void PrintTo(const MergeCase& c, std::ostream* os) {
  *os << c.name;
}

// The merge has no budget argument: it makes five attempts with waits of 1, 2, 4 and 8 s between
// them. Unlike a batch request it does not wait after the last failure, so five requests go with
// four waits.
std::vector<MergeCase> merge_cases() {
  std::vector<ScriptedAnswer> five_503;
  // Numbered bodies show which failure is reported: the expected text ends in "busy 5", the last
  // one.
  for (int i = 1; i <= 5; ++i)
    five_503.push_back(answer::status(503, "busy " + std::to_string(i)));
  // Five copies of a stream that carries an error chunk under a successful HTTP status. Such
  // errors use up the same attempts as HTTP errors do.
  std::vector<ScriptedAnswer> five_broken(5, answer::stream({chat_wire::rate_limit_chunk(), chat_wire::done()}));
  return {
      {"Status400FailsAtOnce", {answer::status(400, "bad")}, false, 1, {}, "Merge call HTTP 400: bad"},
      // 2.5 s sleeps 2,750 ms; the next wait doubles from 1 s, not from the server's hint.
      {"RetryAfterIsUsedOnceThenTheOwnWait",
       {answer::status(429, "slow", {{"retry-after", "2.5"}}), answer::status(503, "busy"), ok_text()},
       false,
       3,
       {2750, 2000},
       std::nullopt},
      {"FiveServerErrorsGiveUpWithTheLastOne",
       five_503,
       false,
       5,
       {1000, 2000, 4000, 8000},
       "Merge call HTTP 503: busy 5"},
      {"EmptyAnswerIsRetried", {chat_wire::empty(), ok_text()}, false, 2, {1000}, std::nullopt},
      {"StreamErrorsUseTheSameFiveAttempts",
       five_broken,
       false,
       5,
       {1000, 2000, 4000, 8000},
       "Merge SSE stream error: rate_limit_exceeded: Rate limit reached for gpt-4o-mini in organization org-standin on "
       "tokens per min (TPM): Limit 200000, Used 199800, Requested 1523. Please try again in 20ms."},
      {"AbortFlagSetDuringAWait",
       {answer::status(503, "busy"), ok_text()},
       true,
       1,
       {1000},
       "Summarizer aborted by user"},
  };
}

class MergeRetries : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeRetries, FollowTheMergePolicy) {
  const MergeCase& c = GetParam();
  Harness h;
  for (const auto& scripted : c.answers)
    h.standin.script(Endpoint::summarizer, scripted);
  // The hook raises the shared flag during the first wait, so the second scripted answer is not
  // requested.
  if (c.abort_during_first_wait)
    h.clock->on_sleep([flag = h.abort] { flag->store(true); });

  // No prior summary and no task, so a row varies only in how the provider answers.
  auto result =
      cw::merge_partial_summaries({"first part", "second part"}, "", std::nullopt, false, h.endpoint(), h.session());

  EXPECT_EQ(h.standin.requests(Endpoint::summarizer).size(), c.requests);
  EXPECT_EQ(h.clock->sleeps(), c.sleeps);
  if (c.error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, *c.error);
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->summary, "All done.");
  // Counts repeats only: the row with three requests expects 2.
  EXPECT_EQ(result->usage.retry_count, c.requests - 1);
}

INSTANTIATE_TEST_SUITE_P(Table, MergeRetries, ::testing::ValuesIn(merge_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(MergeRequest, CarriesTheSegmentsThePriorSummaryAndTheTask) {
  Harness h;
  h.standin.script(Endpoint::summarizer, ok_text());
  // Asks for the task section but passes no task, which brings in the "(task not available)" text
  // checked below.
  auto result = cw::merge_partial_summaries({"alpha", "beta"}, "old checkpoint", std::nullopt, true,
                                            h.endpoint("neuralwatt", "sk-1"), h.session());
  ASSERT_TRUE(result.has_value()) << result.error().message;

  const auto sent = h.standin.requests(Endpoint::summarizer).at(0);
  EXPECT_EQ(sent.header("X-Session-ID"), "velvet-chat-velvet-merge-c-1");
  const json body = sent.json();
  // The whole user text is compared: prior checkpoint first, then the numbered segments in the
  // order passed, then the closing instruction.
  EXPECT_EQ(body["messages"][1]["content"],
            "Here is the prior checkpoint summary from earlier conversation turns:\n\nold checkpoint\n\n---\n\n"
            "Here are partial summaries from consecutive conversation segments. Merge them into a SINGLE coherent "
            "summary:\n\n--- Segment 1 ---\nalpha\n\n--- Segment 2 ---\nbeta\n\nMerge all segments above into one "
            "coherent summary, preserving all key information and removing duplicates.");
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with(
      "You are a conversation summarizer. Multiple partial summaries have been generated from different segments of "
      "a conversation. Your job is to merge them into a SINGLE coherent summary.\n\n\nCURRENT TASK (CRITICAL — "
      "preserve in the merged summary):\n\"(task not available)\"\n\nRules:\n"));
  // With an empty prior summary its heading disappears too, and the text opens with the segments.
  EXPECT_TRUE(cw::merge_user_text({"a", "b"}, "").starts_with("Here are partial summaries"));
  EXPECT_TRUE(cw::merge_system_text(std::nullopt, false).find("single coherent summary.\n\nRules:\n") ==
              std::string::npos);
  // Without the task section the rules follow directly after one blank line, so no empty task
  // heading is left behind.
  EXPECT_NE(cw::merge_system_text(std::nullopt, false).find("SINGLE coherent summary.\n\nRules:\n"), std::string::npos);
}

TEST(SummarizerWaits, SleepWholeMillisecondsWithTheHalfSecondRule) {
  // In these rows the fraction of a second counts one and a half times: 2.5 gives 2000 + 750 =
  // 2750, and 0.3 gives 450. Whole seconds stay as they are, and a negative value becomes 0, not a
  // negative wait.
  const std::vector<std::pair<double, long long>> cases = {
      {1.0, 1000}, {2.5, 2750}, {15.0, 15000}, {0.3, 450}, {-1.0, 0}};
  for (auto [seconds, ms] : cases)
    EXPECT_EQ(cw::retry_sleep(seconds).count(), ms) << seconds;
}

} // namespace
