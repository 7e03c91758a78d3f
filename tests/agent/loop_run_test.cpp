// Whole runs against a loopback chat-completions server: a tool round trip over two requests, where the keys go,
// and the registry of running runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "agent/completion.hpp"
#include "agent/loop.hpp"
#include "agent/run_commands.hpp"
#include "http/test_server.hpp"
#include "loop_fixture.hpp"
#include "settings/credentials.hpp"
#include "storage/answer_steps.hpp"
#include "storage/database.hpp"
#include "storage/pool.hpp"
#include "support/scoped_env.hpp"
#include "system/live_tier.hpp"

namespace {

using namespace morvane;
using namespace morvane::commands::agent::orchestrator;
using commands::agent::AgentWorkflowParams;

// Runs the real agent loop against small HTTP servers inside the test process and compares what
// was sent, executed, shown and stored. The AgentRun fixture prepares a chat, a user message, an
// unfinished answer and a key; an environment variable then points the xai provider at a server,
// which has to happen before the run starts. ScriptedProvider plays prepared event streams in
// order, and SilentProvider holds a request open so that cancelling can be tested. The database
// and the kept answers belong to the whole process, so tests use unique ids and remove the
// triggers they add.
std::string sse(const nlohmann::json& chunk) {
  return "data: " + chunk.dump() + "\n\n";
}

// The tool call is deliberately split: the first piece has the id, the name and {"path": while the
// second has just the index and "a.txt"}. The loop must join the pieces by index before the
// arguments are valid JSON. The closing chunk gives the finish reason and the token usage.
std::string tool_call_answer() {
  return sse({{"id", "c1"},
              {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", "Let me look."}}}}}}}) +
         sse({{"choices",
               {{{"index", 0},
                 {"delta",
                  {{"tool_calls",
                    {{{"index", 0},
                      {"id", "call_1"},
                      {"type", "function"},
                      {"function", {{"name", "read_file"}, {"arguments", "{\"path\":"}}}}}}}}}}}}) +
         sse({{"choices",
               {{{"index", 0},
                 {"delta", {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "\"a.txt\"}"}}}}}}}}}}}}) +
         sse({{"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "tool_calls"}}}},
              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}}) +
         "data: [DONE]\n\n";
}

// With no tool call and the finish reason "stop", this answer is the one that lets a run end.
std::string text_answer(const std::string& text) {
  return sse({{"id", "c2"}, {"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}) +
         sse({{"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}},
              {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 6}, {"total_tokens", 36}}}}) +
         "data: [DONE]\n\n";
}

// A scripted chat-completions endpoint: answers in order, every request kept.
struct ScriptedProvider {
  morvane::testing::TestServer server;
  // Guards the request list, which the server's handler fills while the test may be reading it.
  std::mutex mutex;
  std::vector<morvane::testing::ScriptedRequest> requests;
  std::vector<std::string> answers;

  explicit ScriptedProvider(std::vector<std::string> scripted) : answers(std::move(scripted)) {
    server.route("/v1/chat/completions",
                 [this](const morvane::testing::ScriptedRequest& request, morvane::testing::Responder& out) {
                   std::string answer;
                   {
                     std::lock_guard lock(mutex);
                     requests.push_back(request);
                     // The request is stored first, so request n takes answers[n - 1]. One request
                     // too many gets a plain text answer that ends the run, so the mistake shows
                     // up as a wrong request count and not as a run that hangs.
                     answer = requests.size() <= answers.size() ? answers[requests.size() - 1] : text_answer("again");
                   }
                   out.start(200, {{"Content-Type", "text/event-stream"}});
                   out.chunk(answer);
                   out.finish();
                 });
  }
  // Hands out a copy made under the lock, so the caller can walk through it without holding up the
  // handler.
  std::vector<morvane::testing::ScriptedRequest> taken() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

// A provider that never answers: each run waits in its request until it is cancelled.
struct SilentProvider {
  SilentProvider() {
    server.route("/v1/chat/completions",
                 [this](const morvane::testing::ScriptedRequest&, morvane::testing::Responder& out) {
                   ++requests;
                   // The 30 seconds here are longer than the 20 the tests allow a cancelled run,
                   // so a run that ends in time was stopped by the cancel and not by this wait
                   // running out.
                   out.wait_until_peer_closes(std::chrono::seconds(30));
                 });
  }
  // Whether a run's request has come in.
  bool asked() {
    // The counter is not reset, so this tells that a first request has arrived and stays true for
    // later runs on the same provider.
    return morvane::shell::testing::eventually([&] { return requests.load() >= 1; });
  }

  // The handler increments this counter, so it is declared above the server and is still there
  // while the server is being destroyed. The override comes last because it needs the server's
  // address.
  std::atomic<int> requests{0};
  morvane::testing::TestServer server;
  test_support::ScopedEnv base{"MORVANE_BASE_URL_XAI", server.url("/v1").c_str()};
};

AgentWorkflowParams run_params(const std::string& chat, const std::string& message) {
  AgentWorkflowParams params;
  params.chat_id = chat;
  params.message_id = message;
  // Must match the id under which SetUp stores the user message, as the answer's row names it as
  // its parent.
  params.user_message_id = "user-" + message;
  params.initial_input = "What is in a.txt?";
  params.model = "grok-test";
  params.provider = "xai";
  params.mode = "single";
  params.system_prompt = "You are terse.";
  params.tools_schema = nlohmann::json::array({{{"type", "function"},
                                                {"name", "read_file"},
                                                {"description", "Reads a file"},
                                                {"parameters", {{"type", "object"}}}}});
  return params;
}

// The services share the executor and the recorder with the fixture, so a test can script tools
// before a run and read events after it. The members services is built from have to stay above it.
class AgentRun : public ::testing::Test {
protected:
  void SetUp() override {
    // Called for its effect: it initialises the process's database, which the inserts below need.
    agent_test::data_home();
    chat = agent_test::unique_id("run-chat");
    message = agent_test::unique_id("ai");
    agent_test::insert_chat(chat);
    agent_test::insert_message(chat, "user-" + message, "user", std::nullopt, 1, {{"text", "What is in a.txt?"}});
    // The answer's row exists before the run, empty and "processing", and the run brings it to its
    // final status. It comes after the user message because it refers to that as its parent.
    agent_test::insert_message(chat, message, "model", "user-" + message, 2, {{"text", ""}, {"status", "processing"}});
    ASSERT_TRUE(user_settings::credentials::set_provider_key(services.data, "xai", "key-xai"));
  }

  // Taking the events empties the recorder, so a test that needs several facts has to collect them
  // in one pass.
  std::vector<nlohmann::json> agent_events() { return recorder.take_agent_events(); }

  // The error texts the run sent, and whether it also sent "complete".
  std::pair<std::vector<std::string>, bool> how_it_ended() {
    // This uses up the recorded agent events, so the errors and the completion flag are gathered
    // together and returned as a pair.
    std::vector<std::string> errors;
    bool completed = false;
    for (const auto& event : agent_events()) {
      if (event["type"] == "error")
        errors.push_back(event["payload"]["message"]);
      completed |= event["type"] == "complete";
    }
    return {errors, completed};
  }

  // The executor answers every tool call with `text`.
  void answer_every_call_with(std::string text) {
    // The executor reads this function without its lock, so it has to be set before the run starts
    // and left alone until the run ends.
    executor->answer =
        [text = std::move(text)](const std::string&,
                                 const nlohmann::json&) -> Result<morvane::commands::tool_executor::ToolAnswer> {
      return morvane::commands::tool_executor::ToolAnswer{text};
    };
  }

  llm_test::EventRecorder recorder;
  test_support::TempFolder settings{"morvane-agent-run"};
  std::shared_ptr<agent_test::ScriptedExecutor> executor = std::make_shared<agent_test::ScriptedExecutor>();
  RunServices services = agent_test::test_services(recorder, settings.path() / "data", executor);
  std::string chat;
  std::string message;
};

TEST_F(AgentRun, AToolCallIsExecutedAndItsResultSentInTheSecondRequestThenTheMessageIsStoredComplete) {
  // Two answers make two iterations: the first asks for the tool, the second ends the run with
  // text. The total_loops of 2 further down follows from this.
  ScriptedProvider provider({tool_call_answer(), text_answer("The file says hi.")});
  test_support::ScopedEnv base("MORVANE_BASE_URL_XAI", provider.server.url("/v1").c_str());
  answer_every_call_with("hi there");

  auto result = run_agent_loop(services, run_params(chat, message), CancellationToken());
  ASSERT_TRUE(result) << result.error().message;

  // The executor ran the call once, with the arguments assembled from the stream.
  const auto calls = executor->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "read_file");
  EXPECT_EQ(calls[0].args, nlohmann::json({{"path", "a.txt"}}));
  EXPECT_EQ(calls[0].chat_id, chat);

  // Two requests, both to the provider's own address with its own key; the second carries the call and result.
  const auto requests = provider.taken();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests)
    EXPECT_EQ(request.header("Authorization"), "Bearer key-xai");
  const auto second = nlohmann::json::parse(requests[1].body);
  const auto& messages = second["messages"];
  // The least there can be is system, user, assistant and tool. The last two are addressed from
  // the end so that additional earlier messages would not matter.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0]["role"], "system");
  const auto& assistant = messages[messages.size() - 2];
  const auto& tool = messages[messages.size() - 1];
  EXPECT_EQ(assistant["role"], "assistant");
  EXPECT_EQ(assistant["tool_calls"][0]["id"], "call_1");
  // The provider expects the arguments back as a JSON string, here the two streamed pieces joined,
  // while the executor received them parsed.
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["arguments"], "{\"path\":\"a.txt\"}");
  EXPECT_EQ(tool["role"], "tool");
  EXPECT_EQ(tool["tool_call_id"], "call_1");
  EXPECT_EQ(tool["content"], "hi there");

  // The interface saw the call, its result and the end with the run's totals.
  std::vector<std::string> kinds;
  nlohmann::json complete;
  for (const auto& event : agent_events()) {
    const std::string type = event["type"];
    if (type == "toolCall" || type == "toolResult" || type == "complete")
      kinds.push_back(type);
    if (type == "complete")
      complete = event["payload"];
  }
  // Other event types are left out above, so this fixes the order of these three without depending
  // on what is sent between them.
  EXPECT_EQ(kinds, (std::vector<std::string>{"toolCall", "toolResult", "complete"}));
  EXPECT_EQ(complete["message_id"], message);
  EXPECT_EQ(complete["total_loops"], 2);
  EXPECT_TRUE(complete["interaction_id"].is_string());

  // Stored: the status inside the data, the parts of this run's turns, the chat's window figures as the run left
  // them.
  EXPECT_EQ(agent_test::stored_data(message)["status"], "complete");
  auto connection = database::get_connection();
  ASSERT_TRUE(connection);
  {
    auto parts = (*connection)->prepare("SELECT COUNT(*) FROM message_parts WHERE message_id = ?1");
    ASSERT_TRUE(parts) << parts.error().message;
    parts->bind(1, message);
    ASSERT_TRUE(parts->step().value_or(false));
    EXPECT_EQ(parts->int64(0), 2) << "one functionCall and one functionResponse part";
  }
  {
    auto state = (*connection)
                     ->prepare("SELECT active_turn_count, model_name, tools_schema_token_count FROM "
                               "context_window_state WHERE chat_id = ?1");
    ASSERT_TRUE(state);
    state->bind(1, chat);
    ASSERT_TRUE(state->step().value_or(false));
    EXPECT_GT(state->int64(0), 0) << "the turns of the finished run, not zeros";
    EXPECT_EQ(state->text(1), "grok-test");
    EXPECT_GT(state->int64(2), 0);
  }
}

// The chat's window row is written when the figures the run publishes change, never twice with the same figures,
// and holds the last ones once the run ends.
TEST_F(AgentRun, TheWindowRowIsWrittenOncePerChangeOfItsFigures) {
  auto connection = database::get_connection();
  ASSERT_TRUE(connection);
  // The trigger logs a row here for each insert into context_window_state, which makes writes
  // countable even though the state table itself shows just the latest figures.
  ASSERT_TRUE((*connection)->execute("CREATE TABLE IF NOT EXISTS test_window_writes (chat_id TEXT)"));
  ASSERT_TRUE((*connection)
                  ->execute("CREATE TRIGGER IF NOT EXISTS test_window_written AFTER INSERT ON "
                            "context_window_state BEGIN INSERT INTO test_window_writes VALUES "
                            "(new.chat_id); END"));
  ScriptedProvider provider({tool_call_answer(), text_answer("The file says hi.")});
  test_support::ScopedEnv base("MORVANE_BASE_URL_XAI", provider.server.url("/v1").c_str());
  answer_every_call_with("hi there");
  auto result = run_agent_loop(services, run_params(chat, message), CancellationToken());
  ASSERT_TRUE(result) << result.error().message;

  std::vector<nlohmann::json> changes;
  for (const auto& event : agent_events()) {
    if (event["type"] != "contextWindowUpdate")
      continue;
    // Equal neighbours are folded into one change: figures sent as A, A, B, A count as three. The
    // number of logged writes must be the same, so a repeated write or a skipped change both fail
    // the test.
    if (changes.empty() || changes.back() != event["payload"])
      changes.push_back(event["payload"]);
  }
  ASSERT_FALSE(changes.empty());
  {
    auto writes = (*connection)->prepare("SELECT COUNT(*) FROM test_window_writes WHERE chat_id = ?1");
    ASSERT_TRUE(writes);
    writes->bind(1, chat);
    ASSERT_TRUE(writes->step().value_or(false));
    EXPECT_EQ(writes->int64(0), static_cast<std::int64_t>(changes.size()));
    auto row =
        (*connection)->prepare("SELECT active_turn_count, total_tokens FROM context_window_state WHERE chat_id = ?1");
    ASSERT_TRUE(row);
    row->bind(1, chat);
    ASSERT_TRUE(row->step().value_or(false));
    EXPECT_EQ(row->int64(0), changes.back()["active_turn_count"]);
    EXPECT_EQ(row->int64(1), changes.back()["total_tokens"]);
  }
  // The database is shared with the tests that follow. The trigger goes first, because it writes
  // to the table and would fail once that was gone.
  EXPECT_TRUE((*connection)->execute("DROP TRIGGER test_window_written"));
  EXPECT_TRUE((*connection)->execute("DROP TABLE test_window_writes"));
}

// Between iterations that ran tools, the chat's unread group messages go to the model as one user turn, once.
TEST_F(AgentRun, GroupChatUpdatesFollowTheToolResultsOnce) {
  {
    // The inner block gives the connection back to the pool before the run starts.
    auto connection = database::get_connection();
    ASSERT_TRUE(connection);
    const std::string group = "group-" + chat;
    ASSERT_TRUE(
        (*connection)
            ->execute("INSERT INTO group_chats (id, name, parent_chat_id, created_at) VALUES (?1, 'Sub-Agents', ?2, 1)",
                      group, chat));
    ASSERT_TRUE(
        (*connection)
            ->execute("INSERT INTO group_chat_members (group_id, chat_id, joined_at) VALUES (?1, ?2, 1)", group, chat));
    // Three unread messages cover the cases: a system notice, another member's message and one
    // sent by this chat itself. The last must not come back to the model, so the expected text has
    // two lines. The doubled quotes are SQL's way of writing a single one.
    ASSERT_TRUE(
        (*connection)
            ->execute(
                "INSERT INTO group_chat_messages (id, group_id, sender_chat_id, sender_name, message, timestamp, "
                "is_system) "
                "VALUES (?1, ?2, 'coordinator-chat', 'coordinator', 'Sub-agent ''w'' joined the group chat.', 10, 1), "
                "(?3, ?2, 'worker-chat', 'worker-1', 'done: abc123', 11, 0), (?4, ?2, ?5, 'me', 'my own', 12, 0)",
                "g1-" + chat, group, "g2-" + chat, "g3-" + chat, chat));
  }
  // Two tool rounds are needed: the first brings the updates, and the second gives the loop an
  // opportunity to send them again, which it must not take.
  ScriptedProvider provider({tool_call_answer(), tool_call_answer(), text_answer("Done.")});
  test_support::ScopedEnv base("MORVANE_BASE_URL_XAI", provider.server.url("/v1").c_str());
  answer_every_call_with("hi there");
  ASSERT_TRUE(run_agent_loop(services, run_params(chat, message), CancellationToken()));

  const auto requests = provider.taken();
  ASSERT_EQ(requests.size(), 3u);
  // Counts the update turns in a request and checks the wording of each. The two spaces after
  // worker-1 are where "[System]" stands for a system message.
  const auto updates = [](const morvane::testing::ScriptedRequest& request) {
    int found = 0;
    const auto body = nlohmann::json::parse(request.body);
    for (const auto& message : body["messages"])
      if (message["role"] == "user" && message["content"].is_string() &&
          message["content"].get<std::string>().starts_with("[Group Chat Updates]")) {
        ++found;
        EXPECT_EQ(message["content"], "[Group Chat Updates]\ncoordinator [System] said: \"Sub-agent 'w' joined the "
                                      "group chat.\"\nworker-1  said: \"done: abc123\"");
      }
    return found;
  };
  // The first request comes before any tool has run, so the updates are not due yet, although they
  // are already in the database.
  EXPECT_EQ(updates(requests[0]), 0);
  const auto second = nlohmann::json::parse(requests[1].body)["messages"];
  EXPECT_EQ(second.back()["role"], "user") << "after the tool result";
  EXPECT_EQ(updates(requests[1]), 1);
  // The third request repeats the conversation so far, including the earlier update turn. One is
  // therefore right, and a second delivery would make it 2.
  EXPECT_EQ(updates(requests[2]), 1) << "read once, then marked";
}

TEST_F(AgentRun, AStoredKeyNeverGoesToAnAddressTheInterfaceSupplied) {
  ScriptedProvider catalog_address({text_answer("from the catalog address")});
  ScriptedProvider interface_address({text_answer("from the interface address")});
  test_support::ScopedEnv base("MORVANE_BASE_URL_XAI", catalog_address.server.url("/v1").c_str());

  // No provider named: the model's prefix names xai, but the interface gave its own address without a key.
  auto params = run_params(chat, message);
  // With no provider given, the loop has to work it out from the "xai/" in the model name. That is
  // the case in which the stored xai key could be picked up for a foreign address.
  params.provider.reset();
  params.model = "xai/grok-test";
  params.openai_settings = commands::agent::OpenAISettings{std::nullopt, interface_address.server.url("/v1")};
  auto result = run_agent_loop(services, params, CancellationToken());
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(interface_address.taken().size(), 1u);
  // Both servers would answer, so checking each one shows that the supplied address was used and
  // the configured one was left alone.
  EXPECT_TRUE(catalog_address.taken().empty());
  const auto header = interface_address.taken()[0].header("Authorization");
  // The check is for the absence of the stored key, whatever else the header holds.
  EXPECT_EQ(header.find("key-xai"), std::string::npos) << header;
}

TEST_F(AgentRun, AFailingToolAnswersWithItsErrorAndTheRunGoesOn) {
  ScriptedProvider provider({tool_call_answer(), text_answer("Could not read it.")});
  test_support::ScopedEnv base("MORVANE_BASE_URL_XAI", provider.server.url("/v1").c_str());
  // The default executor knows no tool.
  services.tools = std::make_shared<commands::tool_executor::UnknownToolExecutor>();
  ASSERT_TRUE(run_agent_loop(services, run_params(chat, message), CancellationToken()));
  // Using at(1) fails the test with an exception if the run stopped after the tool error and sent
  // no second request.
  const auto second = nlohmann::json::parse(provider.taken().at(1).body);
  EXPECT_EQ(second["messages"].back()["content"], R"({"error":"Unknown tool: read_file"})");
  bool displayed = false;
  for (const auto& event : agent_events())
    if (event["type"] == "toolResult") {
      displayed = true;
      // The model gets the error as JSON text, while the interface gets the same thing as an
      // object. The flag beside it keeps the test from passing when no result event came at all.
      EXPECT_EQ(event["payload"]["result"], nlohmann::json({{"error", "Unknown tool: read_file"}}));
    }
  EXPECT_TRUE(displayed);
}

TEST_F(AgentRun, ASecondRunForTheSameMessageCancelsTheFirstAndAnAbortOfTheChatStopsTheSecond) {
  SilentProvider provider;
  const auto runs = services.app_client->runs;

  auto first = commands::agent::start_workflow_task(services, run_params(chat, message));
  // The first run must be inside its request before the second starts, otherwise the test would
  // not show that a waiting request is interrupted.
  ASSERT_TRUE(provider.asked());
  auto second = commands::agent::start_workflow_task(services, run_params(chat, message));
  EXPECT_TRUE(first.wait_for(std::chrono::seconds(20))) << "the older run of the message was not cancelled";
  EXPECT_TRUE(first.token().cancelled());
  EXPECT_FALSE(second.finished());
  // Both runs are registered under the same message id, so the first one's clean-up must not
  // remove the entry that now belongs to the second.
  EXPECT_TRUE(runs->contains(message));
  EXPECT_EQ(runs->chat_of(message), chat);

  // The return value counts the runs stopped: 1, since the older run has already left the
  // registry.
  EXPECT_EQ(runs->abort_chat(chat), 1u);
  EXPECT_TRUE(second.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(runs->size(), 0u);
  EXPECT_FALSE(services.app_client->abort_flags->contains(message)) << "a run's stop flag goes with it";
}

TEST_F(AgentRun, ARunCancelledInItsRequestLeavesNoLiveTierBehind) {
  SilentProvider provider;
  auto params = run_params(chat, message);
  params.service_tier = "flex";

  auto run = commands::agent::start_workflow_task(services, params);
  // Once the request is out the tier has been recorded, so reading it on the next line does not
  // race with the start of the run.
  ASSERT_TRUE(provider.asked());
  EXPECT_EQ(services.live_tier->get(chat), "flex");
  EXPECT_EQ(services.app_client->runs->abort_chat(chat), 1u);
  ASSERT_TRUE(run.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(services.live_tier->get(chat), std::nullopt) << "a cancelled run keeps its chat's tier live";
}

TEST_F(AgentRun, AFailedRunIsReportedAndLeavesTheRegistry) {
  // Gemini without a stored key: the run stops before any request.
  auto params = run_params(chat, message);
  params.provider = "gemini";
  params.model = "gemini/gemini-2.5-pro";
  auto handle = commands::agent::start_workflow_task(services, params);
  // Waiting for the handle comes first, because the registry, the stored status and the events are
  // settled when the run has finished.
  ASSERT_TRUE(handle.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(services.app_client->runs->size(), 0u);
  EXPECT_EQ(agent_test::stored_data(message)["status"], "error");
  std::vector<std::string> errors;
  bool toast = false;
  // Takes every kind of event and not just the agent's, since the toast arrives under a different
  // event name.
  for (const auto& item : recorder.take()) {
    if (item.event == "agent-event" && item.payload["type"] == "error")
      errors.push_back(item.payload["payload"]["message"]);
    if (item.event == "toast-event" && item.payload["message"] == "\xE2\x9D\x8C Workflow failed: API Key is missing")
      toast = true;
  }
  // The failure is reported twice and in this order: the bare reason first, then the same reason
  // with the workflow prefix.
  EXPECT_EQ(errors, (std::vector<std::string>{"API Key is missing", "Workflow failed: API Key is missing"}));
  EXPECT_TRUE(toast);
}

// Fills the database as far as it goes: every pooled connection may not grow the file beyond its present pages (the
// free ones taken up first), as on a full disk. Lifted when it goes.
class FullDatabase {
public:
  FullDatabase() {
    // The work is passed as a function returning nothing because the ASSERT macros return from the
    // function they stand in, which a constructor does not allow. First a blob uses up the free
    // pages: 12 free pages of 4096 bytes, for example, give one of 49152 bytes. After that the
    // present page count becomes the limit. SQLite keeps this limit per connection, so setting it
    // on one would leave the others free to grow the file.
    each_connection([](database::Connection& connection) {
      (void)connection.execute_batch(
          "INSERT INTO keyval (key, value) SELECT 'test-filler', zeroblob(freelist_count * page_size) FROM "
          "pragma_freelist_count, pragma_page_size WHERE freelist_count > 0;");
      const auto pages = connection.first_row("PRAGMA page_count");
      ASSERT_TRUE(pages && pages->found);
      ASSERT_TRUE(connection.execute_batch(
          ("PRAGMA max_page_count = " + std::to_string(pages->statement.int64(0)) + ";").c_str()));
    });
  }
  ~FullDatabase() {
    // The limit has to be lifted on each connection as well, since they go back to the pool and
    // serve later work. Deleting the filler frees its pages again.
    each_connection([](database::Connection& connection) {
      (void)connection.execute_batch(
          "PRAGMA max_page_count = 1073741823; DELETE FROM keyval WHERE key = 'test-filler';");
    });
  }

private:
  // The pool lends each of its connections once while all are held.
  template <class Work> static void each_connection(Work work) {
    // Connections stay borrowed until the loop is over. If one were returned after its turn, the
    // pool could lend it again and another would be missed.
    std::vector<database::PooledConnection> held;
    for (std::size_t i = 0; i < database::PoolSettings{}.max_size; ++i) {
      auto connection = database::get_connection();
      ASSERT_TRUE(connection) << connection.error().message;
      work(**connection);
      held.push_back(std::move(*connection));
    }
  }
};

// A finished answer that cannot be stored because the disk is full ends the run with an error that says so, not
// with complete. The program keeps the answer, with every step the full disk refused, and once there is space again
// stores it whole, "complete", without a restart, and every window hears that it is saved.
TEST_F(AgentRun, AnAnswerThatCannotBeSavedOnAFullDiskEndsTheRunWithTheDiskFullError) {
  ScriptedProvider provider({tool_call_answer(), text_answer("The file says hi.")});
  test_support::ScopedEnv base("MORVANE_BASE_URL_XAI", provider.server.url("/v1").c_str());
  // A result whose stored step needs more pages than the file has, and small enough for the window.
  answer_every_call_with(std::string(20000, 'x'));
  {
    // The block keeps the database full until the run has finished; leaving it lifts the limit,
    // and from then on the kept answer can be stored.
    FullDatabase full;
    auto handle = commands::agent::start_workflow_task(services, run_params(chat, message));
    ASSERT_TRUE(handle.wait_for(std::chrono::seconds(60)));
  }
  const auto [errors, completed] = how_it_ended();
  EXPECT_FALSE(completed);
  // Exactly one error is expected, so the tool steps refused along the way must not each report
  // their own.
  EXPECT_EQ(errors, (std::vector<std::string>{"Workflow failed: " + std::string(kAnswerNotSavedText)}));
  EXPECT_EQ(provider.taken().size(), 2u) << "the answer itself was whole";

  // Space is back: the next try stores the kept answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The save happens in the background, so the test polls for the kept answers to run out. The
  // deadline turns a save that never comes into failed checks below and not an endless loop.
  while (database::KeptAnswers::global().size() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(agent_test::stored_data(message).value("status", ""), "complete");
  EXPECT_EQ(database::KeptAnswers::global().size(), 0u);
  auto connection = database::get_connection();
  ASSERT_TRUE(connection);
  // The comparison gives 1 for a result longer than 20000 characters, which the 20000 x's exceed
  // once wrapped in JSON. Joined over the rows, "1" means one complete result, while "1,1" would
  // mean it was stored twice and "0" that it was cut.
  auto row = (*connection)
                 ->first_row("SELECT (SELECT count(*) FROM message_parts WHERE message_id = ?1), "
                             "(SELECT group_concat(length(function_response_json) > 20000) FROM "
                             "message_parts WHERE message_id = ?1 AND part_type = 'functionResponse')",
                             message);
  ASSERT_TRUE(row && row->found);
  EXPECT_EQ(row->statement.int64(0), 2) << "the call and its result, refused while the disk was full";
  EXPECT_EQ(row->statement.text(1), "1") << "the whole result";
  bool told = false;
  // The notice is a toast, so it has to be looked for among all events and not just the agent's.
  for (const auto& item : recorder.take())
    told |= item.event == "toast-event" && item.payload["message"] == std::string(kKeptAnswerSavedText);
  EXPECT_TRUE(told);
}

// A finished answer whose save fails for good (here a trigger refuses it, as a broken database would) ends the run
// with the not-saved error and the storage's words, never with complete, and the answer is not marked complete.
TEST_F(AgentRun, AnAnswerThatCannotBeSavedEndsTheRunWithTheNotSavedError) {
  ScriptedProvider provider({text_answer("Never stored.")});
  test_support::ScopedEnv base("MORVANE_BASE_URL_XAI", provider.server.url("/v1").c_str());
  {
    auto connection = database::get_connection();
    ASSERT_TRUE(connection);
    // The trigger is narrowed to this message and to updates that set its status, so the run can
    // write everything else and fails at the finishing step. ABORT undoes that statement and
    // passes its text on as the error, which is how the words reach the message checked below.
    ASSERT_TRUE((*connection)
                    ->execute_batch(("CREATE TRIGGER refuse_finish BEFORE UPDATE OF status ON messages "
                                     "WHEN NEW.id = '" +
                                     message + "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;")
                                        .c_str()));
  }
  auto handle = commands::agent::start_workflow_task(services, run_params(chat, message));
  ASSERT_TRUE(handle.wait_for(std::chrono::seconds(60)));
  const auto [errors, completed] = how_it_ended();
  EXPECT_FALSE(completed);
  EXPECT_EQ(errors, (std::vector<std::string>{"Workflow failed: " + std::string(kAnswerNotStoredPrefix) +
                                              "refused by the test"}));
  // Read from the database itself, so it shows what a reader of the chat would find, whatever the
  // events said.
  EXPECT_NE(agent_test::stored_data(message)["status"], "complete");
  auto connection = database::get_connection();
  ASSERT_TRUE(connection);
  // The trigger is stored in the shared database and would outlive the test.
  ASSERT_TRUE((*connection)->execute_batch("DROP TRIGGER refuse_finish"));
}

} // namespace
