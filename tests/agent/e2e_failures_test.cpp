// Failed provider requests through the whole program: which failures are retried, which end the run, and what
// the run says and stores on the way.
#include "agent/e2e_fixture.hpp"

namespace morvane::e2e {
namespace {

using testing::TokenUsage;
namespace answer = testing::answer;
namespace chat_wire = testing::chat_wire;

const TokenUsage kUsage{.prompt = 40, .completion = 3};

struct FailureCase {
  std::string name;
  std::vector<ScriptedAnswer> answers; // in the order the requests get them
  std::size_t requests = 0;            // requests the run makes
  std::string end;                     // "complete" or "error"
  std::string message;                 // the error event's text begins with it; for "complete", the answer text
  std::vector<std::string> statuses;   // statuses the run shows, in this order (others may come between); each is
                                       // matched by its beginning
  std::string toast;                   // a toast the run sends begins with it; empty: not checked
  Dialect dialect = chat_completions();
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

ScriptedAnswer fine() {
  return chat_wire::text({"All ", "good"}, kUsage);
}

std::vector<FailureCase> failure_cases() {
  const std::string overloaded =
      chat_wire::error_body("The server is overloaded or not ready yet.", "server_error", "");
  const std::string too_long = chat_wire::context_length_body();
  auto cut = answer::disconnect_after(chat_wire::text({"Part", "ial"}), 2);
  return {
      {"server_error_then_success",
       {answer::status(503, overloaded), fine()},
       2,
       "complete",
       "All good",
       {"API Server Error (503): " + overloaded + ". Retrying in 1s..."},
       ""},
      {"four_disconnects",
       {cut, cut, cut, cut},
       4,
       "error",
       "Stream failed after 3 retries: Transport error during streaming: ",
       {},
       "Stream failed after 3 retries"},
      {"three_disconnects_then_success", {cut, cut, cut, fine()}, 4, "complete", "All good", {}, ""},
      {"four_empty_answers",
       {chat_wire::empty(), chat_wire::empty(), chat_wire::empty(), chat_wire::empty()},
       4,
       "error",
       "Empty response from API after 3 retries. The model may be overloaded or experiencing issues.",
       {"Empty response from API (2 chunks, no content/tool_calls/usage). Retrying (1/3) in 1s...",
        "Empty response from API (2 chunks, no content/tool_calls/usage). Retrying (2/3) in 2s...",
        "Empty response from API (2 chunks, no content/tool_calls/usage). Retrying (3/3) in 4s..."},
       "Empty response from API"},
      {"context_length_three_times",
       {answer::status(400, too_long), answer::status(400, too_long), answer::status(400, too_long)},
       3,
       "error",
       "API Client Error (400): " + too_long,
       {"Context limit exceeded. Compressing context (attempt 1/2)...",
        "Context limit exceeded. Compressing context (attempt 2/2)..."},
       "API Client Error (400): "},
      {"context_length_once_then_success",
       {answer::status(400, too_long), fine()},
       2,
       "complete",
       "All good",
       {"Context limit exceeded. Compressing context (attempt 1/2)..."},
       ""},
      {"rate_limit_chunk_then_success",
       {answer::stream({chat_wire::rate_limit_chunk("Please try again in 0.05s.")}), fine()},
       2,
       "complete",
       "All good",
       {"Rate limit exceeded. Waiting 0.1s before retry..."},
       ""},
      // The stateful dialects: a rate limit reported by a failed-response event, an overloaded Gemini API.
      {"responses_rate_limit_event_then_success",
       {testing::responses_wire::failed("resp_limited", "rate_limit_exceeded",
                                        "Rate limit reached for gpt-4o-mini. Please try again in 0.05s."),
        testing::responses_wire::text({"All ", "good"}, "resp_fine", kUsage)},
       2,
       "complete",
       "All good",
       {"Rate limit exceeded. Waiting 0.1s before retry..."},
       "",
       responses()},
      {"interactions_overloaded_then_success",
       {answer::status(503, testing::interactions_wire::error_body(503, "The model is overloaded.", "UNAVAILABLE")),
        testing::interactions_wire::text({"All ", "good"}, "v1_fine", kUsage)},
       2,
       "complete",
       "All good",
       {"API Server Error (503): "},
       "",
       interactions()},
      // An answer whose end marker never came may be missing any part of itself: it is asked for again.
      {"stream_cut_short_then_success",
       {answer::without_end(fine()), fine()},
       2,
       "complete",
       "All good",
       {"Stream error: Stream ended before completion ("},
       ""},
  };
}

class RunFailures : public AgentRunTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunFailures, RetryOrEndAsTheFailureAsks) {
  const auto& param = GetParam();
  const Dialect& dialect = param.dialect;
  const std::string chat_id = "chat-" + param.name;
  for (const auto& scripted : param.answers)
    standin.script(dialect.endpoint, scripted);
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Hi", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Hi"));

  const json end = wait_for_end(exchange.ai_id);
  ASSERT_TRUE(end.is_object()) << "the run never ended";
  EXPECT_EQ(end["type"], param.end) << end.dump();
  EXPECT_EQ(standin.requests(dialect.endpoint).size(), param.requests);

  const std::string ai = checked_id(exchange.ai_id);
  if (param.end == "complete") {
    std::string text;
    for (const auto& piece : events_of_type(exchange.ai_id, "text"))
      text += piece.value("text", "");
    // Text of failed attempts is not withdrawn, so only the end is compared.
    EXPECT_TRUE(text.ends_with(param.message)) << text;
    EXPECT_EQ(query("SELECT json_extract(data, '$.status') FROM messages WHERE id = '" + ai + "'"), "complete");
    // Each retry was a status line: a run that completes sends no toast.
    EXPECT_TRUE(program->events("toast-event").empty());
  } else {
    const std::string message = end["payload"].value("message", "");
    EXPECT_TRUE(message.starts_with(param.message)) << message;
    // Stored as failed, with the text of this report, before the report went out: a page that saves the answer when
    // it hears of the end reads it as the run left it. The task's later report changes nothing stored.
    EXPECT_EQ(query("SELECT status || ' ' || json_extract(data, '$.status') || ' ' || json_extract(data, '$.error') "
                    "FROM messages WHERE id = '" +
                    ai + "'"),
              "error error " + message);
    // The run's own error, then the task wrapper's.
    EXPECT_TRUE(program->wait_for(
        [&](const json& line) {
          return line.value("event", "") == "agent-event" && line["payload"].value("type", "") == "error" &&
                 line["payload"]["payload"].value("message", "").starts_with("Workflow failed: ");
        },
        20s));
    const auto errors = events_of_type(exchange.ai_id, "error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1]["message"], "Workflow failed: " + message);
    EXPECT_EQ(query("SELECT json_extract(data, '$.error') FROM messages WHERE id = '" + ai + "'"), message);
    EXPECT_TRUE(events_of_type(exchange.ai_id, "complete").empty());
  }

  // The statuses come in order.
  expect_statuses_in_order(exchange.ai_id, param.statuses);
  if (!param.toast.empty()) {
    bool toasted = false;
    for (const auto& toast : program->events("toast-event"))
      toasted = toasted || toast.value("message", "").starts_with(param.toast);
    EXPECT_TRUE(toasted) << "no toast beginning with " << param.toast;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, RunFailures, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

// A missing key stops the run before any request.
TEST_F(AgentRunTest, MissingKeyEndsTheRunBeforeAnyRequest) {
  const Dialect& dialect = interactions();
  const std::string chat_id = "chat-no-key";
  create_chat(chat_id);
  const Exchange exchange = send(chat_id, "Hi", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Hi"));
  const json end = wait_for_end(exchange.ai_id);
  ASSERT_TRUE(end.is_object());
  EXPECT_EQ(end["type"], "error");
  EXPECT_TRUE(standin.requests(Endpoint::interactions).empty());
  // The task wrapper's toast follows the loop's end.
  const json toast = {{"message", "❌ Workflow failed: API Key is missing"}, {"type", "error"}};
  EXPECT_TRUE(program->wait_for(
      [&](const json& line) { return line.value("event", "") == "toast-event" && line["payload"] == toast; }, 20s));
}

} // namespace
} // namespace morvane::e2e

namespace morvane::e2e {
namespace {

// A context-length refusal in a chat with history: the earlier turns are summarized by a chat-completions call to
// the run's provider, and the retried request carries the summary in their place.
TEST_F(AgentRunTest, ContextLengthRefusalSummarizesEarlierTurns) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-summarized";
  standin.script(Endpoint::chat_completions, chat_wire::text({"The first answer."}, kUsage));
  standin.script(Endpoint::chat_completions, answer::status(400, chat_wire::context_length_body()));
  standin.script(Endpoint::chat_completions, chat_wire::text({"The second answer."}, kUsage));
  standin.script(Endpoint::summarizer, chat_wire::text({"SUMMARY-OF-EARLIER-TURNS"}, kUsage));
  create_chat(chat_id);
  set_key(dialect);

  const Exchange first = send(chat_id, "The first question.", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, first, "The first question."));
  ASSERT_EQ(wait_for_end(first.ai_id).value("type", ""), "complete");
  save_answer(chat_id, first, dialect, "The first answer.");

  const Exchange second = send(chat_id, "The second question.", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, second, "The second question."));
  const json end = wait_for_end(second.ai_id);
  ASSERT_EQ(end.value("type", ""), "complete") << end.dump();

  // The summarizer spoke the chat-completions dialect to the run's provider, with the run's key.
  auto summaries = standin.requests(Endpoint::summarizer);
  ASSERT_GE(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].header("Authorization"), "Bearer " + key_of(dialect));
  const json asked = summaries[0].json();
  EXPECT_EQ(asked["stream"], true);
  EXPECT_NE(asked["messages"][1]["content"].dump().find("The first question."), std::string::npos) << asked.dump();

  // The retried request: the summary stands where the first exchange stood, and the new question is last.
  auto requests = standin.requests(Endpoint::chat_completions);
  ASSERT_EQ(requests.size(), 3u);
  const std::string retried = requests[2].json()["messages"].dump();
  EXPECT_NE(retried.find("SUMMARY-OF-EARLIER-TURNS"), std::string::npos) << retried;
  EXPECT_EQ(retried.find("The first answer."), std::string::npos) << retried;
  EXPECT_EQ(requests[2].json()["messages"].back(), (json{{"role", "user"}, {"content", "The second question."}}));
}

} // namespace
} // namespace morvane::e2e
