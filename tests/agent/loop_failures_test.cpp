// Failed requests inside a run: which are retried after which wait, and how a run that gives up reports itself; and
// launches, the refused ones included.

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/loop.hpp"
#include "agent/run_commands.hpp"
#include "core/event_gate.hpp"
#include "loop_fixture.hpp"
#include "settings/credentials.hpp"
#include "storage/database.hpp"
#include "storage/pool.hpp"
#include "support/provider_standin.hpp"
#include "support/scoped_env.hpp"
#include "tree/tree_records.hpp"

namespace {

using namespace morvane;
using namespace morvane::commands::agent::orchestrator;
using morvane::testing::Endpoint;
using morvane::testing::ProviderStandIn;
using morvane::testing::ScriptedAnswer;
namespace answer = morvane::testing::answer;
namespace chat_wire = morvane::testing::chat_wire;

class RunAgainstStandIn : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto& [name, value] : standin.environment())
      environment.push_back(std::make_unique<test_support::ScopedEnv>(name.c_str(), value.c_str()));
    ASSERT_TRUE(user_settings::credentials::set_provider_key(services.data, "xai", "key-xai"));
    chat = agent_test::unique_id("failure-chat");
    agent_test::insert_chat(chat);
  }

  // Run parameters of either kind asking `input` of the test's model in the test's chat.
  template <class Params> Params asking(std::string input) const {
    Params p;
    p.chat_id = chat;
    p.initial_input = std::move(input);
    p.model = "grok-test";
    p.provider = "xai";
    p.mode = "single";
    p.max_context_tokens = 128000;
    p.tools_schema = nlohmann::json::array();
    return p;
  }
  commands::agent::AgentWorkflowParams params() const {
    auto p = asking<commands::agent::AgentWorkflowParams>("hello");
    p.message_id = agent_test::unique_id("ai");
    return p;
  }
  // A launch into the test's chat asking `input` of the same model.
  commands::agent::workflow_launcher::LaunchWorkflowParams launch_params(std::string input) const {
    return asking<commands::agent::workflow_launcher::LaunchWorkflowParams>(std::move(input));
  }
  std::vector<std::chrono::milliseconds> waits() const {
    return static_cast<agent_test::RecordingClock&>(*services.clock).waits;
  }

  ProviderStandIn standin;
  std::vector<std::unique_ptr<test_support::ScopedEnv>> environment;
  llm_test::EventRecorder recorder;
  test_support::TempFolder settings{"morvane-failures"};
  RunServices services = agent_test::test_services(recorder, settings.path() / "data", nullptr);
  std::string chat;
};

TEST_F(RunAgainstStandIn, RetriedFailuresWaitTheirDelaysAndTheRunThenCompletes) {
  struct Case {
    const char* name;
    std::vector<ScriptedAnswer> failures;
    std::vector<std::chrono::milliseconds> waits;
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"two server errors",
       {answer::status(500, "{}"), answer::status(502, "{}")},
       {milliseconds(1000), milliseconds(2000)}},
      {"a rate limit mid-stream waits what the provider asked",
       {answer::stream({chat_wire::rate_limit_chunk("Please try again in 20ms.")})},
       {milliseconds(20)}},
      {"an empty answer", {chat_wire::empty()}, {milliseconds(1000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    static_cast<agent_test::RecordingClock&>(*services.clock).waits.clear();
    for (const auto& failure : c.failures)
      standin.script(Endpoint::chat_completions, failure);
    standin.script(Endpoint::chat_completions, chat_wire::text({"Hi."}));
    auto result = run_agent_loop(services, params(), CancellationToken());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(waits(), c.waits);
    bool completed = false;
    for (const auto& event : recorder.take_agent_events())
      if (event["type"] == "complete") {
        completed = true;
        EXPECT_EQ(event["payload"]["total_loops"], 1) << "a retry counts no new iteration";
      }
    EXPECT_TRUE(completed);
  }
}

TEST_F(RunAgainstStandIn, AClientErrorEndsTheRunWithItsMessageAfterOneRequest) {
  const std::string body = R"({"error":{"message":"No credit left","code":"insufficient_quota"}})";
  standin.script(Endpoint::chat_completions, answer::status(429, body));
  auto result = run_agent_loop(services, params(), CancellationToken());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "API Client Error (429): " + body);
  EXPECT_EQ(standin.requests(Endpoint::chat_completions).size(), 1u);
  EXPECT_TRUE(waits().empty());
  bool error_event = false, toast = false;
  for (const auto& item : recorder.take()) {
    if (item.event == "agent-event" && item.payload["type"] == "error")
      error_event = item.payload["payload"]["message"] == result.error().message;
    if (item.event == "toast-event" && item.payload["type"] == "error")
      toast = true;
  }
  EXPECT_TRUE(error_event);
  EXPECT_TRUE(toast);
}

TEST_F(RunAgainstStandIn, LaunchWorkflowCreatesTheExchangeClosesTheOldAnswerAndStartsItsRun) {
  agent_test::insert_message(chat, "user-old", "user", std::nullopt, 1, {{"text", "first"}});
  agent_test::insert_message(chat, "ai-old", "model", std::string("user-old"), 2,
                             {{"text", "done"}, {"status", "error"}});
  standin.script(Endpoint::chat_completions, chat_wire::text({"Resolved."}));

  auto launch = launch_params("Resolve the open tasks");
  launch.is_task_nag = true;
  launch.old_ai_message_id = "ai-old";
  launch.old_interaction_id = "interaction-9";
  auto launched = commands::agent::workflow_launcher::launch_workflow(services, launch);
  ASSERT_TRUE(launched) << launched.error().message;

  const auto old = agent_test::stored_data("ai-old");
  EXPECT_EQ(old["status"], "complete");
  EXPECT_EQ(old["interactionId"], "interaction-9");
  const auto user = agent_test::stored_data(launched->user_msg_id);
  EXPECT_EQ(user["isTaskNag"], true);
  ASSERT_TRUE(standin.wait_for_requests(Endpoint::chat_completions, 1, std::chrono::seconds(20)));
  EXPECT_TRUE(morvane::shell::testing::eventually(
      [&] { return agent_test::stored_data(launched->ai_msg_id)["status"] == "complete"; }));
  EXPECT_TRUE(morvane::shell::testing::eventually([&] { return services.app_client->runs->size() == 0; }));

  // An earlier answer of another chat is refused before anything is written.
  launch.chat_id = agent_test::unique_id("other-chat");
  agent_test::insert_chat(launch.chat_id);
  auto refused = commands::agent::workflow_launcher::launch_workflow(services, launch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("Failed to query old message: ", 0), 0u) << refused.error().message;
}

// The message of a launch records the tier its requests carry: a tier the provider does not list is left out of
// both, so the answer's cost is not estimated at that tier's price.
TEST_F(RunAgainstStandIn, ALaunchRecordsOnlyTheTierItsRequestsCarry) {
  struct Case {
    std::string tier;
    nlohmann::json stored; // the message's serviceTier, null when it has none
  };
  const std::vector<Case> cases = {{"flex", nullptr}, {"priority", nullptr}, {"default", "default"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tier);
    standin.script(Endpoint::chat_completions, chat_wire::text({"Done."}));
    auto launch = launch_params("Go on"); // the provider, xai, lists no service tier
    launch.service_tier = c.tier;
    const std::size_t before = standin.requests(Endpoint::chat_completions).size();
    auto launched = commands::agent::workflow_launcher::launch_workflow(services, launch);
    ASSERT_TRUE(launched) << launched.error().message;
    ASSERT_TRUE(standin.wait_for_requests(Endpoint::chat_completions, before + 1, std::chrono::seconds(20)));
    EXPECT_FALSE(standin.requests(Endpoint::chat_completions)[before].json().contains("service_tier"));
    EXPECT_TRUE(morvane::shell::testing::eventually([&] { return services.app_client->runs->size() == 0; }));
    auto connection = database::get_connection();
    ASSERT_TRUE(connection);
    auto statement = (*connection)->prepare("SELECT service_tier FROM messages WHERE id = ?1");
    ASSERT_TRUE(statement);
    statement->bind(1, launched->ai_msg_id);
    auto row = statement->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(statement->column_type(0) == database::ColumnType::Text ? nlohmann::json(statement->text(0))
                                                                      : nlohmann::json(),
              c.stored);
  }
}

// The chat's tree as stored: each message's id, parent, role and status, and the chat's leaf, provider and model. The
// running answer's text, which grows as it streams, is left out.
std::string chat_tree_rows(const std::string& chat_id) {
  static constexpr const char* kRows =
      "SELECT id || '|' || ifnull(parentId, '') || '|' || role || '|' || ifnull(status, '') || '|' || is_deleted "
      "FROM messages WHERE chat_id = ?1 "
      "UNION ALL SELECT 'leaf|' || ifnull(currentLeafId, '') || '|' || ifnull(selectedProvider, '') || '|' || "
      "ifnull(selectedModel, '') FROM chats WHERE id = ?1";
  auto connection = database::get_connection();
  if (!connection)
    return connection.error().message;
  auto statement = (*connection)->prepare(kRows);
  if (!statement)
    return statement.error().message;
  statement->bind(1, chat_id);
  std::string rows;
  for (auto row = statement->step(); row && *row; row = statement->step())
    rows += statement->text(0) + "\n";
  return rows;
}

// A run's window whose end waits for `until`: the run's task, whose end has gone out, is still winding down until then.
class WindowEndingLate final : public RunWindow {
public:
  WindowEndingLate(std::unique_ptr<RunWindow> window, std::shared_future<void> until)
      : window_(std::move(window)), until_(std::move(until)) {}
  ~WindowEndingLate() override { until_.wait(); }

  void add_turn(const std::string& role, std::string content, std::optional<TurnEvent> event,
                std::optional<std::string> reasoning, std::optional<nlohmann::json> tool_calls,
                std::optional<std::string> tool_call_id) override {
    window_->add_turn(role, std::move(content), event, std::move(reasoning), std::move(tool_calls),
                      std::move(tool_call_id));
  }
  void tag_newest_turn(TurnEvent event) override { window_->tag_newest_turn(event); }
  std::uint64_t turn_counter() const override { return window_->turn_counter(); }
  void load_checkpoint_summary(std::string summary, std::uint64_t evicted) override {
    window_->load_checkpoint_summary(std::move(summary), evicted);
  }
  std::string truncate_tool_output(std::string text) const override {
    return window_->truncate_tool_output(std::move(text));
  }
  Result<std::vector<nlohmann::json>> build_messages(const std::string& system_prompt) override {
    return window_->build_messages(system_prompt);
  }
  void set_tools_schema_tokens(const nlohmann::json& tools) override { window_->set_tools_schema_tokens(tools); }
  void set_system_prompt_tokens(const std::string& prompt) override { window_->set_system_prompt_tokens(prompt); }
  void set_calibration_ratio(double ratio) override { window_->set_calibration_ratio(ratio); }
  void update_calibration(std::uint32_t tokens) override { window_->update_calibration(tokens); }
  std::optional<std::string> should_summarize() override { return window_->should_summarize(); }
  WindowFigures stats() const override { return window_->stats(); }
  database::StepRecords extract_parts_since(commands::agent::context_window::PartsCursor& cursor) const override {
    return window_->extract_parts_since(cursor);
  }
  commands::agent::context_window::SlidingWindow* sliding() override { return window_->sliding(); }

private:
  std::unique_ptr<RunWindow> window_;
  std::shared_future<void> until_;
};

// Every page hears the event that starts a sub-agent's run and launches it. While the chat's run goes, another launch
// is refused before anything is stored, whatever it asks for; the moment the run's end is heard, a launch runs.
TEST_F(RunAgainstStandIn, ALaunchIntoAChatWhoseRunIsGoingIsRefusedAndOneAfterItsEndRuns) {
  // The first answer sends its first piece, then waits for the test before it ends.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ScriptedAnswer held = chat_wire::text({"Working."});
  std::vector<std::string> rest(held.events.begin() + 2, held.events.end());
  held.events.resize(2);
  held.generate = [released, rest](std::size_t n) -> std::optional<std::string> {
    if (n == 0)
      released.wait();
    return n < rest.size() ? std::optional<std::string>(rest[n]) : std::nullopt;
  };
  standin.script(Endpoint::chat_completions, std::move(held));
  standin.script(Endpoint::chat_completions, chat_wire::text({"Done."}));
  // The runs' tasks wind down only once the launch made on hearing the first run's end has returned.
  std::promise<void> launched;
  std::shared_future<void> launch_returned = launched.get_future().share();
  services.make_window = [make = services.make_window, launch_returned](
                             const std::string& model, const std::string& key, std::optional<std::uint64_t> context) {
    return std::unique_ptr<RunWindow>(std::make_unique<WindowEndingLate>(make(model, key, context), launch_returned));
  };

  // A sub-agent's first run: its task is the chat's first message, and the answer goes under it.
  agent_test::insert_message(chat, "user-task", "user", std::nullopt, 1, {{"text", "Say hi"}});
  auto spawned = launch_params("Say hi");
  spawned.skip_user_message = true;
  auto first = commands::agent::workflow_launcher::launch_workflow(services, spawned);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(standin.wait_for_requests(Endpoint::chat_completions, 1, std::chrono::seconds(20)));
  const std::string going = chat_tree_rows(chat);
  // The launch that runs keeps what it runs with as the chat's choice, with the leaf at its answer.
  EXPECT_NE(going.find("leaf|" + first->ai_msg_id + "|xai|grok-test\n"), std::string::npos) << going;

  // A second page may have chosen otherwise: its launch changes nothing of the chat either.
  auto second_page = spawned;
  second_page.provider = "openai";
  second_page.model = "gpt-other";
  auto follow_up = spawned;
  follow_up.skip_user_message = false;
  follow_up.text = "Resolve the open tasks";
  follow_up.initial_input = "Resolve the open tasks";
  follow_up.is_task_nag = true;
  follow_up.old_ai_message_id = first->ai_msg_id;
  struct Case {
    const char* name;
    commands::agent::workflow_launcher::LaunchWorkflowParams launch;
  };
  for (const Case& c : {Case{"the same launch from a second page", second_page},
                        Case{"a follow-up that would close the running answer", follow_up}}) {
    SCOPED_TRACE(c.name);
    auto refused = commands::agent::workflow_launcher::launch_workflow(services, c.launch);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, commands::agent::workflow_launcher::kRunGoingText);
    EXPECT_EQ(chat_tree_rows(chat), going);
  }

  // A listener of the run's events launches as it hears the end, while the run's task is still winding down.
  std::promise<Result<commands::message_tree::SendMessageResult>> heard;
  auto after_end = heard.get_future();
  const auto listening = recorder.app().listen("agent-event", [&](const nlohmann::json& event) {
    if (event["type"] != "complete" || event["payload"]["message_id"] != first->ai_msg_id)
      return;
    heard.set_value(commands::agent::workflow_launcher::launch_workflow(services, spawned));
    launched.set_value();
  });
  release.set_value();
  ASSERT_EQ(after_end.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  recorder.app().unlisten(listening);
  auto next = after_end.get();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(morvane::shell::testing::eventually(
      [&] { return agent_test::stored_data(next->ai_msg_id)["status"] == "complete"; }));
  EXPECT_TRUE(morvane::shell::testing::eventually([&] { return services.app_client->runs->size() == 0; }));
  EXPECT_EQ(standin.requests(Endpoint::chat_completions).size(), 2u) << "the refused launches asked nothing";
  EXPECT_EQ(agent_test::stored_data(first->ai_msg_id)["status"], "complete");
}

// A page shows the runs it knows of as going and sends nothing into the chat meanwhile; another page's send at the
// same moment is refused while the chat's run goes, the answer it stored saying why, and a send after the run's end
// runs.
TEST_F(RunAgainstStandIn, ARunCommandWhileTheChatsRunGoesIsRefusedAndItsAnswerSaysWhy) {
  auto exchange = [&](const std::string& question) {
    auto run = params();
    agent_test::insert_message(chat, question, "user", std::nullopt, 1, {{"text", "hello"}});
    agent_test::insert_message(chat, run.message_id, "model", question, 2, {{"status", "processing"}});
    return run;
  };
  auto& chats = *services.app_client->running_chats;
  const CancellationToken other_run;
  const auto going = chats.enter(chat, std::make_shared<EventGate>(other_run));

  const auto second = exchange("user-second");
  // Pages that joined the refused answer hear its end, after it is stored: what they read then shows it ended.
  std::mutex heard;
  std::vector<std::pair<nlohmann::json, nlohmann::json>> ends;
  const auto listening = recorder.app().listen("agent-event", [&](const nlohmann::json& event) {
    if (event["payload"].value("message_id", "") != second.message_id)
      return;
    auto status = agent_test::stored_data(second.message_id)["status"];
    const std::lock_guard lock(heard);
    ends.emplace_back(event, std::move(status));
  });
  auto refused = commands::agent::run_agent_workflow(services, second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, commands::agent::workflow_launcher::kRunGoingText);
  const auto stored = agent_test::stored_data(second.message_id);
  EXPECT_EQ(stored["status"], "error");
  EXPECT_EQ(stored["error"], commands::agent::workflow_launcher::kRunGoingText);
  EXPECT_TRUE(morvane::shell::testing::eventually([&] {
    const std::lock_guard lock(heard);
    return !ends.empty();
  }));
  recorder.app().unlisten(listening);
  const std::lock_guard lock(heard);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].first["type"], "error");
  EXPECT_EQ(ends[0].first["payload"]["message"], commands::agent::workflow_launcher::kRunGoingText);
  EXPECT_EQ(ends[0].second, "error");

  chats.leave(going);
  standin.script(Endpoint::chat_completions, chat_wire::text({"Hi."}));
  const auto third = exchange("user-third");
  ASSERT_TRUE(commands::agent::run_agent_workflow(services, third));
  EXPECT_TRUE(morvane::shell::testing::eventually(
      [&] { return agent_test::stored_data(third.message_id)["status"] == "complete"; }));
  EXPECT_TRUE(morvane::shell::testing::eventually([&] { return services.app_client->runs->size() == 0; }));
  EXPECT_EQ(standin.requests(Endpoint::chat_completions).size(), 1u) << "the refused run asked nothing";
}

} // namespace

namespace {

TEST_F(RunAgainstStandIn, WhileAnAnswerStreamsTheTickerSendsTheTextSoFarAndStopsWithTheRun) {
  services.ticker_period = std::chrono::milliseconds(20);
  std::vector<std::string> events;
  for (const auto& piece : {"One ", "two ", "three ", "four."})
    events.push_back(chat_wire::chunk({{"content", piece}}));
  events.push_back(chat_wire::chunk(nlohmann::json::object(), "stop"));
  events.push_back(chat_wire::done());
  standin.script(Endpoint::chat_completions, answer::stream(events, std::chrono::milliseconds(80)));
  ASSERT_TRUE(run_agent_loop(services, params(), CancellationToken()));

  std::vector<std::string> snapshots;
  for (const auto& event : recorder.take_agent_events())
    if (event["type"] == "streamingUpdate") {
      snapshots.push_back(event["payload"]["text"]);
      EXPECT_TRUE(event["payload"]["thoughts"].empty());
    }
  ASSERT_GE(snapshots.size(), 2u);
  // Every snapshot is the whole text so far, so each extends the one before.
  for (std::size_t i = 1; i < snapshots.size(); ++i)
    EXPECT_EQ(snapshots[i].rfind(snapshots[i - 1], 0), 0u) << snapshots[i - 1] << " / " << snapshots[i];
  // Nothing follows the end of the run.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& event : recorder.take_agent_events())
    EXPECT_NE(event["type"], "streamingUpdate");
}

// A page that joins a streaming run takes a snapshot as the whole text and adds the text events after it, so a
// snapshot must hold exactly the text of the events sent before it: an older one cuts the answer short for good.
// Many quick lines with the ticker as fast as it goes give it every chance to fall between a line's event and the
// live text's update. They come in bursts of a hundred a few milliseconds apart, so however quickly the lines are
// read the ticker has had its turn before the answer ends.
TEST_F(RunAgainstStandIn, EverySnapshotHoldsExactlyTheTextOfTheEventsSentBeforeIt) {
  services.ticker_period = std::chrono::milliseconds(1);
  std::vector<std::string> events;
  std::string whole;
  for (int i = 0; i < 3000; ++i) {
    const std::string piece = std::to_string(i) + ' ';
    whole += piece;
    if (i % 100 == 0)
      events.emplace_back();
    events.back() += chat_wire::chunk({{"content", piece}});
  }
  events.push_back(chat_wire::chunk(nlohmann::json::object(), "stop"));
  events.push_back(chat_wire::done());
  standin.script(Endpoint::chat_completions, answer::stream(events, std::chrono::milliseconds(2)));
  ASSERT_TRUE(run_agent_loop(services, params(), CancellationToken()));

  std::string sent;
  std::size_t snapshots = 0;
  std::size_t older = 0;
  std::string first_older;
  for (const auto& event : recorder.take_agent_events()) {
    if (event["type"] == "text")
      sent += event["payload"]["text"].get<std::string>();
    if (event["type"] != "streamingUpdate")
      continue;
    ++snapshots;
    const std::string text = event["payload"]["text"];
    if (text != sent && older++ == 0)
      first_older = text.size() < sent.size() ? "a snapshot lacks \"" + sent.substr(text.size()) + "\""
                                              : "a snapshot runs ahead of the events";
  }
  EXPECT_EQ(sent, whole);
  EXPECT_GT(snapshots, 0u);
  EXPECT_EQ(older, 0u) << older << " of " << snapshots << " snapshots differ from the text sent; " << first_older;
}

TEST(ExtendAgentLoops, TheLaterGrantReplacesOneNotYetTaken) {
  auto state = std::make_shared<commands::tool_executor::ToolState>();
  ASSERT_TRUE(commands::agent::extend_agent_loops("chat-x", 10, state));
  ASSERT_TRUE(commands::agent::extend_agent_loops("chat-x", 25, state));
  ASSERT_TRUE(commands::agent::extend_agent_loops("chat-y", 5, state));
  EXPECT_EQ(state->extensions->by_chat, (std::map<std::string, std::uint32_t>{{"chat-x", 25}, {"chat-y", 5}}));
}

} // namespace
