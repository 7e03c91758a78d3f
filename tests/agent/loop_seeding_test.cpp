// Stored messages turned back into window turns, and the queued user messages of a chat.

#include <gtest/gtest.h>

#include "agent/completion.hpp"
#include "agent/seeding.hpp"
#include "agent/sliding_run_window.hpp"
#include "loop_fixture.hpp"
#include "storage/database.hpp"
#include "tasks/pending_queue.hpp"

namespace {

using namespace morvane;
using namespace morvane::commands::agent::orchestrator;
using Turn = commands::agent::context_window::Turn;

// Builds a message in memory, without touching the database. Each top-level key of data becomes an
// entry of message.data, so {{"text", "hi"}} is read back as message.data["text"]; data should
// therefore be a JSON object. Passing nullopt leaves the message without a status, as the user
// message and the summary card below do.
commands::database::Message stored(std::string id, std::string role, std::optional<std::string> status,
                                   nlohmann::json data) {
  commands::database::Message message;
  message.id = std::move(id);
  message.role = std::move(role);
  message.status = std::move(status);
  for (auto& [key, value] : data.items())
    message.data[key] = value;
  return message;
}

// The tests pass args in both forms: R"({"path":"a"})" converts to a JSON string holding that text
// and is not parsed, while nlohmann::json{{"path", "b"}} is an object. Replay has to turn either
// one into argument text.
nlohmann::json call_part(std::string id, std::string name, nlohmann::json args, std::optional<std::string> snapshot) {
  nlohmann::json part{{"id", id}, {"functionCall", {{"name", name}, {"args", args}}}};
  // Without a snapshot the key is absent, not null.
  if (snapshot)
    part["textSnapshot"] = *snapshot;
  return part;
}

// The id is written twice, on the part and inside functionResponse. The name can be a fixed "x"
// because describe shows a result by its call id alone. A string response is expected back bare
// (contents), an object as its JSON text ({"ok":true}).
nlohmann::json result_part(std::string id, nlohmann::json response) {
  return {{"id", id}, {"functionResponse", {{"id", id}, {"name", "x"}, {"response", response}}}};
}

// Flattens a turn into one line, so that whole conversations compare as lists of strings. A turn
// with a call but no text still has the space before the call: "assistant: call[c2 ...]". The
// arguments are fetched as std::string, which throws on a JSON object, so the helper also insists
// that replay stores them as text.
std::string describe(const Turn& turn) {
  std::string text = turn.role + ":" + turn.content;
  if (turn.tool_calls)
    for (const auto& call : *turn.tool_calls)
      text += " call[" + call["id"].get<std::string>() + " " + call["function"]["name"].get<std::string>() + " " +
              call["function"]["arguments"].get<std::string>() + "]";
  if (turn.tool_call_id)
    text += " for " + *turn.tool_call_id;
  return text;
}

SlidingRunWindow new_window() {
  return SlidingRunWindow(commands::agent::context_window::SlidingWindow::new_for_model("m", "", std::nullopt));
}

// Replays one message into a window of its own, so the turns returned come from that message alone
// and no case affects the next. "user-now" is passed as the id of the run's own user message.
std::vector<std::string> replayed(const commands::database::Message& message) {
  auto window = new_window();
  replay_message(window, message, std::string("user-now"), ReplayCheckpoint{});
  std::vector<std::string> turns;
  for (const auto& turn : window.sliding()->turns)
    turns.push_back(describe(turn));
  return turns;
}

// Replay cuts the parts into steps: c1 and its result come first, then the unanswered c2 and c3
// share a second assistant turn, followed by one placeholder each in the same order. With no
// snapshots the whole text "Working" goes to the first turn, which leaves the second without text.
TEST(Seeding, CallsLeftWithoutResultsAreAnsweredWithThePlaceholderAndNeverRunAgain) {
  const std::string placeholder(kInterruptedToolResult);
  // The first call was answered; the two after it were not, because the run that asked for them ended.
  const nlohmann::json parts = nlohmann::json::array(
      {call_part("c1", "read_file", R"({"path":"a"})", std::nullopt), result_part("c1", "contents"),
       call_part("c2", "run_terminal_command", R"({"command":"git push --force"})", std::nullopt),
       call_part("c3", "delete_file", nlohmann::json{{"path", "b"}}, std::nullopt)});
  struct Case {
    const char* status;
    std::vector<std::string> turns;
  };
  // The three statuses expect the same turns: how the message ended must not change how its open
  // calls are answered. The arguments of c3 went in as an object and come out as the text
  // {"path":"b"}.
  const std::vector<Case> cases = {
      {"aborted",
       {R"(assistant:Working call[c1 read_file {"path":"a"}])", "tool:contents for c1",
        R"(assistant: call[c2 run_terminal_command {"command":"git push --force"}] call[c3 delete_file {"path":"b"}])",
        "tool:" + placeholder + " for c2", "tool:" + placeholder + " for c3"}},
      {"error",
       {R"(assistant:Working call[c1 read_file {"path":"a"}])", "tool:contents for c1",
        R"(assistant: call[c2 run_terminal_command {"command":"git push --force"}] call[c3 delete_file {"path":"b"}])",
        "tool:" + placeholder + " for c2", "tool:" + placeholder + " for c3"}},
      // A message that ended normally also keeps its final text.
      {"complete",
       {R"(assistant:Working call[c1 read_file {"path":"a"}])", "tool:contents for c1",
        R"(assistant: call[c2 run_terminal_command {"command":"git push --force"}] call[c3 delete_file {"path":"b"}])",
        "tool:" + placeholder + " for c2", "tool:" + placeholder + " for c3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(replayed(stored("ai-1", "model", std::string(c.status), {{"text", "Working"}, {"parts", parts}})),
              c.turns);
  }
}

// A snapshot holds all the text written up to its call, so a step's share is what its snapshot
// adds to the one before: "First." and then "First. Second." gives " Second." with its leading
// space. The rest after the last snapshot, " Third.", becomes a closing assistant turn.
TEST(Seeding, SnapshotsSplitTheTextBetweenToolStepsAndBrokenArgumentsAreRepairedOrReplaced) {
  // The first argument text lacks just its closing brace and comes back as {"x": 1}, spacing kept.
  // The second is beyond repair, so an error object takes its place; the call itself stays,
  // because the result for c2 needs a call to answer.
  const nlohmann::json parts = nlohmann::json::array(
      {call_part("c1", "a", R"({"x": 1)", std::string("First.")), result_part("c1", nlohmann::json{{"ok", true}}),
       call_part("c2", "b", "not json at all {{{", std::string("First. Second.")), result_part("c2", "done")});
  const auto turns =
      replayed(stored("ai-2", "model", std::string("complete"), {{"text", "First. Second. Third."}, {"parts", parts}}));
  const std::vector<std::string> expected = {
      R"(assistant:First. call[c1 a {"x": 1}])",
      R"(tool:{"ok":true} for c1)",
      R"(assistant: Second. call[c2 b {"error":"malformed arguments - original was not valid JSON and could not be repaired"}])",
      "tool:done for c2",
      "assistant: Third.",
  };
  EXPECT_EQ(turns, expected);
}

// Each skipped message has its own reason: its id equals "user-now", it carries
// summarizationEvent, or it has status error and no tool parts. An error message with calls is
// replayed, as the first test shows.
TEST(Seeding, TheRunsOwnUserMessageSummaryCardsAndFailedPlainMessagesGiveNoTurn) {
  EXPECT_TRUE(replayed(stored("user-now", "user", std::nullopt, {{"text", "hello"}})).empty());
  EXPECT_TRUE(replayed(stored("card", "model", std::nullopt, {{"text", "x"}, {"summarizationEvent", true}})).empty());
  EXPECT_TRUE(replayed(stored("failed", "model", std::string("error"), {{"text", "partial"}})).empty());
  // The counterpart that does give a turn; its thoughtText stays out of the content.
  EXPECT_EQ(replayed(stored("old", "model", std::string("complete"), {{"text", "hi"}, {"thoughtText", "hmm"}})),
            std::vector<std::string>{"assistant:hi"});
}

class PendingQueue : public ::testing::Test {
protected:
  llm_test::EventRecorder recorder;
  test_support::TempFolder settings{"morvane-queue"};
  // Members are initialised in the order they are declared, so recorder and settings must stay
  // above services, whose construction uses both.
  RunServices services = agent_test::test_services(recorder, settings.path(), nullptr);

  // The answer's id is derived from the chat's. The window sits behind a shared pointer, so what
  // the run adds through these handles can be read back with turns_of.
  static RunHandles handles_for(const std::string& chat) {
    return RunHandles{
        .chat_id = chat,
        .message_id = "ai-" + chat,
        .window =
            std::make_shared<SharedWindow>(std::make_unique<SlidingRunWindow>(new_window()), "", nlohmann::json()),
        .live = std::make_shared<LiveStreamState>(),
    };
  }
  // Copies the turns inside the callback, so the assertions hold no reference into the window
  // after use returns.
  static std::deque<commands::agent::context_window::Turn> turns_of(const RunHandles& handles) {
    std::deque<commands::agent::context_window::Turn> turns;
    handles.window->use([&](RunWindow& window) { turns = window.sliding()->turns; });
    return turns;
  }
  // Opens the chat's queue before appending. A second call for the same chat must keep the first
  // text, although open then meets a queue that already holds one. A failed ASSERT ends this
  // helper but not the test that called it.
  void queue(const std::string& chat, std::string text) {
    services.pending->open(chat);
    ASSERT_TRUE(services.pending->append(chat, std::move(text)));
  }
  std::vector<nlohmann::json> queue_counts() {
    std::vector<nlohmann::json> counts;
    for (auto& item : recorder.take())
      if (item.event == "pending-queue-update")
        counts.push_back(item.payload);
    return counts;
  }
};

// Taken, the queued texts are one user turn, stored with the answer before the interface hears of them: the queue no
// longer holds them, so from here the answer is what keeps them (a reload or a restart draws them from it).
TEST_F(PendingQueue, QueuedTextsBecomeOneUserTurnAndTheInterfaceHearsTheRealCount) {
  const std::string chat = agent_test::unique_id("queue-chat");
  agent_test::insert_chat(chat);
  const auto handles = handles_for(chat);
  // The answer needs its row first, because the queued text is stored as a part of this message.
  agent_test::insert_message(chat, handles.message_id, "model", std::nullopt, 1, nlohmann::json::object());
  auto connection = database::get_connection();
  ASSERT_TRUE(connection);
  ASSERT_TRUE((*connection)->execute("UPDATE messages SET status = 'processing' WHERE id = ?1", handles.message_id));
  // The interjection event must report this iteration as its turn.
  RunState run{.iteration = 3};
  // An empty queue gives false and must add no turn: the window is expected to hold exactly one
  // after the second call.
  EXPECT_FALSE(process_pending_queue(services, handles, run));
  queue(chat, "first");
  queue(chat, "second");
  ASSERT_TRUE(process_pending_queue(services, handles, run));
  const auto turns = turns_of(handles);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].role, "user");
  EXPECT_EQ(turns[0].content, "first\n\nsecond");
  // Joins type and text so that one comparison covers both. In SQL, || with a NULL gives NULL, so
  // a part lacking either would not match.
  auto stored = (*connection)
                    ->first_row("SELECT part_type || '|' || text_snapshot FROM message_parts WHERE message_id = ?1",
                                handles.message_id);
  ASSERT_TRUE(stored && stored->found);
  EXPECT_EQ(stored->statement.text(0), "userInterjection|first\n\nsecond");
  // Without this flag the expectations inside the loop would be passed over silently if no such
  // event came.
  bool interjection = false;
  std::vector<nlohmann::json> counts;
  for (auto& item : recorder.take()) {
    if (item.event == "pending-queue-update")
      counts.push_back(item.payload);
    if (item.event == "agent-event" && item.payload["type"] == "userInterjection") {
      interjection = true;
      EXPECT_EQ(item.payload["payload"]["text"], "first\n\nsecond");
      EXPECT_EQ(item.payload["payload"]["turn"], 3);
    }
  }
  EXPECT_TRUE(interjection);
  // Exactly one update is expected, already with count 0, so queueing the two texts must not have
  // announced counts of its own.
  EXPECT_EQ(counts, (std::vector<nlohmann::json>{{{"chat_id", chat},
                                                  {"count", 0},
                                                  {"messages", nlohmann::json::array()},
                                                  {"returned", nlohmann::json::array()}}}));
}

// The run's end leaves the queue to the task that ran it (which hands the rest back): finishing says nothing of it.
TEST_F(PendingQueue, FinishingTheRunLeavesTheQueueToTheRunsTask) {
  const std::string chat = agent_test::unique_id("queue-chat");
  agent_test::insert_chat(chat);
  const auto handles = handles_for(chat);
  RunState run{.iteration = 3};
  queue(chat, "typed while the answer finished");
  RunPlan plan;
  plan.params.mode = "regular";
  ASSERT_TRUE(finish_run(services, plan, handles, run));
  // The text is still queued after a successful finish, and the next line checks that no count was
  // sent for it.
  EXPECT_EQ(services.pending->length(chat), 1u);
  EXPECT_TRUE(queue_counts().empty());
}

} // namespace
