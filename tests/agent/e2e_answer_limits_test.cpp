// Provider answers that would exhaust the program, through the whole program: an answer without end, one event
// without end, a reader of the program's output that stops reading while an answer pours in, and Stop pressed then.
// What is checked is counted, never timed: the run's end and its text, the bytes the provider got to send, and the
// program's peak memory.
#include "agent/e2e_fixture.hpp"
#include "llm/answer_limits.hpp"
#include "support/processes.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace morvane::e2e {
namespace {

namespace chat_wire = testing::chat_wire;
namespace answer = testing::answer;
namespace limits = commands::agent;

// The most memory the program may have held at once (its peak resident size); without the limits such answers took
// it to 7 GB and more.
constexpr long kPeakLimitKib = 768 * 1024;

class AnswerLimits : public AgentRunTest {
protected:
  // A chat with its first message sent, ready for its run.
  Exchange prepare(const std::string& chat_id) {
    create_chat(chat_id);
    set_key(chat_completions());
    return send(chat_id, "Hi", chat_completions());
  }

  // The run's own error text, after checking that it ended with one, having asked the provider `requests` times
  // in all (an answer past a limit is not asked for again).
  std::string error_of(const Exchange& exchange, std::size_t requests = 1) {
    const json end = wait_for_end(exchange.ai_id);
    if (!end.is_object())
      return "the run never ended";
    EXPECT_EQ(end["type"], "error") << end.dump();
    EXPECT_EQ(standin.requests(Endpoint::chat_completions).size(), requests);
    // The message is stored as failed before the task wrapper reports the run's end.
    EXPECT_TRUE(program->wait_for(
        [&](const json& line) {
          return line.value("event", "") == "agent-event" && line["payload"].value("type", "") == "error" &&
                 line["payload"]["payload"].value("message_id", "") == exchange.ai_id &&
                 line["payload"]["payload"].value("message", "").starts_with("Workflow failed: ");
        },
        kRunLimit));
    EXPECT_EQ(
        query("SELECT json_extract(data, '$.status') FROM messages WHERE id = '" + checked_id(exchange.ai_id) + "'"),
        "error");
    return end["payload"].value("message", "");
  }
};

TEST_F(AnswerLimits, AnAnswerPastALimitEndsTheRunNamingIt) {
  struct Case {
    std::string name;
    ScriptedAnswer streamed;
    std::string error;
  };
  const Case cases[] = {
      {"endless-text", chat_wire::endless(true), limits::answer_text_too_large_text()},
      {"endless-chunks", chat_wire::endless(false), limits::answer_too_large_text()},
      {"one-endless-event", chat_wire::one_endless_event(), limits::event_too_large_text()},
  };
  std::size_t ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++ran;
    standin.script(Endpoint::chat_completions, c.streamed);
    const Exchange exchange = prepare("chat-" + c.name);
    E2E_START_RUN(run_params(chat_completions(), "chat-" + c.name, exchange, "Hi"));
    EXPECT_EQ(error_of(exchange, ran), c.error);
    // The transfer was dropped at the limit: the provider could not send much past it.
    ASSERT_TRUE(standin.wait_for_finished_streams(ran, kRunLimit));
    EXPECT_LT(standin.last_stream_bytes(), 2 * limits::kAnswerByteLimit);
    EXPECT_LT(test_support::peak_resident_kib(program->pid()), kPeakLimitKib);
    restart();
  }
}

// Nobody reads the program's output while an answer without end arrives: the run waits for its reader instead of
// queueing lines, and the provider's transfer stops at the answer's limit instead of filling the memory.
TEST_F(AnswerLimits, AReaderThatStopsReadingSlowsTheAnswerInsteadOfFillingTheMemory) {
  standin.script(Endpoint::chat_completions, chat_wire::endless(true));
  const Exchange exchange = prepare("chat-unread");
  program->hold_output();
  program->send("run_agent_workflow", {{"params", run_params(chat_completions(), "chat-unread", exchange, "Hi")}});
  ASSERT_TRUE(standin.wait_for_finished_streams(1, kRunLimit)) << "the answer was read without end";
  EXPECT_LT(standin.last_stream_bytes(), 2 * limits::kAnswerByteLimit);
  EXPECT_LT(test_support::peak_resident_kib(program->pid()), kPeakLimitKib);
  program->resume_output();
  EXPECT_EQ(error_of(exchange), limits::answer_text_too_large_text());
}

// Stop while an answer without end arrives and nobody reads the output: the provider's transfer ends at once, long
// before the answer's limit, and once the output is read the run ends as stopped.
TEST_F(AnswerLimits, StopEndsTheAnswerWhateverIsQueued) {
  // Paced so that reaching the answer's limit would take the provider many seconds.
  standin.script(Endpoint::chat_completions, chat_wire::endless(false, std::chrono::milliseconds(5)));
  const Exchange exchange = prepare("chat-stop");
  E2E_START_RUN(run_params(chat_completions(), "chat-stop", exchange, "Hi"));
  ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "text", kRunLimit)) << "no text streamed";
  program->hold_output();
  program->send("abort_request", {{"messageId", exchange.ai_id}});
  ASSERT_TRUE(standin.wait_for_finished_streams(1, kRunLimit)) << "Stop did not end the provider's transfer";
  EXPECT_LT(standin.last_stream_bytes(), limits::kAnswerByteLimit);
  program->resume_output();
  const json end = wait_for_end(exchange.ai_id);
  ASSERT_TRUE(end.is_object());
  EXPECT_EQ(end["type"], "aborted");
  EXPECT_TRUE(events_of_type(exchange.ai_id, "complete").empty());
}

// Two threads that keep two cores busy while they live, so that the program's threads (a run, its snapshot ticker,
// the HTTP client's I/O thread, the output's writer) are preempted at any point of their work, as on a loaded machine.
class BusyCores {
public:
  BusyCores() {
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& thread : threads_)
      thread.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The trial that once stopped the whole program for good (about one in fifteen): nobody reads the output while an
// answer without end pours in on a busy machine. Whichever of the run, its snapshot ticker and the HTTP client's I/O
// thread meets the full output first, the provider's transfer still ends while the output is held, at the answer's
// limit, or at Stop in every other trial; once the output is read the run ends as it should.
TEST_F(AnswerLimits, AHeldOutputOnABusyMachineHoldsUpNoTransferAndNoStop) {
  constexpr int kTrials = 30;
  const BusyCores busy;
  for (int trial = 0; trial < kTrials; ++trial) {
    const bool stop = trial % 2 == 1;
    SCOPED_TRACE(fmt::format("trial {} ({})", trial, stop ? "Stop" : "the limit"));
    // Paced for Stop, so that the answer's limit is seconds away when it is pressed.
    standin.script(Endpoint::chat_completions,
                   stop ? chat_wire::endless(true, std::chrono::milliseconds(2)) : chat_wire::endless(true));
    const std::string chat_id = fmt::format("chat-held-{}", trial);
    const Exchange exchange = prepare(chat_id);
    program->hold_output();
    program->send("run_agent_workflow", {{"params", run_params(chat_completions(), chat_id, exchange, "Hi")}});
    if (stop) {
      // Long enough for the output to fill: each snapshot of the ticker carries the whole text.
      std::this_thread::sleep_for(1500ms);
      program->send("abort_request", {{"messageId", exchange.ai_id}});
    }
    ASSERT_TRUE(standin.wait_for_finished_streams(static_cast<std::size_t>(trial) + 1, kRunLimit))
        << "the provider's transfer stayed open while the output was held";
    EXPECT_LT(standin.last_stream_bytes(), (stop ? 1 : 2) * limits::kAnswerByteLimit);
    program->resume_output();
    const json end = wait_for_end(exchange.ai_id);
    ASSERT_TRUE(end.is_object()) << "the run never ended";
    if (stop) {
      EXPECT_EQ(end["type"], "aborted") << end.dump().substr(0, 300);
    } else {
      EXPECT_EQ(end["type"], "error");
      EXPECT_EQ(end["payload"].value("message", ""), limits::answer_text_too_large_text());
    }
  }
}

// An answer asking for thousands of tool calls ends the run at the limit, naming it, before any call runs.
TEST_F(AnswerLimits, AnAnswerWithThousandsOfToolCallsEndsAtTheLimit) {
  std::vector<testing::StandInToolCall> calls;
  for (std::size_t i = 0; i < 5 * limits::kAnswerToolCallLimit; ++i)
    calls.push_back({"call_" + std::to_string(i), "get_current_time", "{}"});
  standin.script(Endpoint::chat_completions, chat_wire::tool_calls(calls));
  const Exchange exchange = prepare("chat-many-calls");
  E2E_START_RUN(run_params(chat_completions(), "chat-many-calls", exchange, "Hi"));
  EXPECT_EQ(error_of(exchange), limits::too_many_tool_calls_text());
  EXPECT_TRUE(events_of_type(exchange.ai_id, "toolCall").empty());
}

// Stop while an answer of small pieces pours in without end: once "aborted" is out, nothing more of the run follows,
// neither the pieces read before Stop nor anything the run sends as it winds down.
TEST_F(AnswerLimits, NothingOfAStoppedRunFollowsItsEnd) {
  // Many small pieces per chunk, paced so that no limit of the answer is reached for many seconds.
  ScriptedAnswer pouring =
      answer::stream({chat_wire::chunk({{"role", "assistant"}, {"content", ""}})}, std::chrono::milliseconds(2));
  std::string pieces;
  for (int i = 0; i < 100; ++i)
    pieces += chat_wire::chunk({{"content", "x"}}) + "\n\n";
  pouring.generate = [pieces](std::size_t) { return std::optional<std::string>(pieces); };
  standin.script(Endpoint::chat_completions, pouring);
  const Exchange exchange = prepare("chat-pouring");
  E2E_START_RUN(run_params(chat_completions(), "chat-pouring", exchange, "Hi"));
  ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "text", kRunLimit)) << "no text streamed";
  std::this_thread::sleep_for(1s);
  program->ok("abort_request", {{"messageId", exchange.ai_id}});
  const json end = wait_for_end(exchange.ai_id);
  ASSERT_TRUE(end.is_object());
  ASSERT_EQ(end["type"], "aborted") << end.dump();
  ASSERT_TRUE(standin.wait_for_finished_streams(1, kRunLimit)) << "Stop did not end the provider's transfer";
  // Room for whatever a run still going would send, then one answer more, which comes after all of it.
  std::this_thread::sleep_for(1s);
  program->ok("get_connectivity_status", json::object());

  const auto lines = program->lines();
  const auto of_the_run = [&](const json& line) {
    return line.value("event", "") == "agent-event" && line["payload"].is_object() &&
           line["payload"]["payload"].is_object() &&
           line["payload"]["payload"].value("message_id", "") == exchange.ai_id;
  };
  std::size_t texts = 0;
  std::optional<std::size_t> ended;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!of_the_run(lines[i]))
      continue;
    if (ended) {
      ADD_FAILURE() << "after the end: " << lines[i].dump().substr(0, 300);
      break;
    }
    const std::string type = lines[i]["payload"].value("type", "");
    texts += type == "text";
    if (type == "aborted")
      ended = i;
  }
  EXPECT_TRUE(ended.has_value());
  EXPECT_GT(texts, 0u);
}

} // namespace
} // namespace morvane::e2e
