// What the run's mode changes: the plan-mode notice and the phase event, the Autopilot immune task with its
// reminder at the end of the run, and a chat continued on a provider that keeps the conversation.

#include <memory>

#include <gtest/gtest.h>

#include "agent/completion.hpp"
#include "agent/loop.hpp"
#include "agent/run_modes.hpp"
#include "loop_fixture.hpp"
#include "settings/credentials.hpp"
#include "storage/database.hpp"
#include "storage/pool.hpp"
#include "support/provider_standin.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace morvane;
using namespace morvane::commands::agent::orchestrator;
using morvane::testing::Endpoint;

TEST(RunModes, OnlyPlanDiscoveryGetsTheNoticeAndThePhaseDefaultsToDiscoveryForPlanOnly) {
  struct Case {
    std::string mode;
    std::optional<std::string> phase;
    bool notice;
    std::optional<std::string> event;
  };
  // The third row tells the two functions apart: plan without a phase reports "discovery" as its
  // event but gets no notice, because the notice needs the phase to be given. The fourth shows a
  // given phase passing through outside plan mode, and the last that "Plan" with a capital does
  // not count as plan.
  const std::vector<Case> cases = {
      {"plan", std::string("discovery"), true, std::string("discovery")},
      {"plan", std::string("implementation"), false, std::string("implementation")},
      {"plan", std::nullopt, false, std::string("discovery")},
      {"single", std::string("commit"), false, std::string("commit")},
      {"regular", std::nullopt, false, std::nullopt},
      {"autopilot", std::nullopt, false, std::nullopt},
      {"Plan", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    commands::agent::AgentWorkflowParams params;
    params.mode = c.mode;
    params.phase = c.phase;
    const std::string input = user_input_with_mode(params, "Find the bug");
    EXPECT_EQ(input, c.notice ? std::string(kPlanModeNotice) + "\n\nFind the bug" : "Find the bug") << c.mode;
    EXPECT_EQ(run_phase(params), c.event) << c.mode;
  }
}

class ModeRun : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto& [name, value] : standin.environment())
      environment.push_back(std::make_unique<test_support::ScopedEnv>(name.c_str(), value.c_str()));
    chat = agent_test::unique_id("mode-chat");
    agent_test::insert_chat(chat, true);
  }
  commands::agent::AgentWorkflowParams params(const std::string& mode) const {
    commands::agent::AgentWorkflowParams p;
    p.chat_id = chat;
    p.message_id = agent_test::unique_id("ai");
    p.initial_input = "Improve things";
    p.model = "grok-test";
    p.provider = "xai";
    p.mode = mode;
    p.max_context_tokens = 128000;
    p.tools_schema = nlohmann::json::array();
    return p;
  }
  // The SQL must refer to the chat as ?1. No row gives -1, so a query that yields nothing cannot
  // pass for a count of 0.
  std::int64_t count(const std::string& sql) const {
    auto connection = database::get_connection();
    auto statement = (*connection)->prepare(sql);
    statement->bind(1, chat);
    return statement->step().value_or(false) ? statement->int64(0) : -1;
  }

  morvane::testing::ProviderStandIn standin;
  std::vector<std::unique_ptr<test_support::ScopedEnv>> environment;
  llm_test::EventRecorder recorder;
  test_support::TempFolder settings{"morvane-modes"};
  RunServices services = agent_test::test_services(recorder, settings.path() / "data", nullptr);
  std::string chat;
};

TEST_F(ModeRun, AutopilotKeepsItsImmuneTaskAndRemindsOfItAnotherAgentModeRemovesIt) {
  ASSERT_TRUE(user_settings::credentials::set_provider_key(services.data, "xai", "key-xai"));
  {
    auto connection = database::get_connection();
    // The task is already completed, so the incomplete_count of 1 checked below can come only from
    // the immune task that the run adds.
    ASSERT_TRUE((*connection)
                    ->execute("INSERT INTO tasks (id, chat_id, title, status) VALUES ('t1', ?1, 'Root', "
                              "'completed')",
                              chat));
  }
  standin.script(Endpoint::chat_completions, morvane::testing::chat_wire::text({"Done."}));
  ASSERT_TRUE(run_agent_loop(services, params("autopilot"), CancellationToken()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE chat_id = ?1 AND is_immune = 1 AND status = 'in_progress'"), 1);
  // The immune task's id is "immune_" followed by the chat id, and the existing root task must now
  // hang under it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE chat_id = ?1 AND parent_id = 'immune_' || ?1"), 1);
  std::vector<std::string> actions;
  nlohmann::json nag;
  for (const auto& event : recorder.take_agent_events()) {
    if (event["type"] == "taskUpdate")
      actions.push_back(event["payload"]["action"]);
    if (event["type"] == "taskNag")
      nag = event["payload"];
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"created", "reparented"}));
  ASSERT_TRUE(nag.is_object());
  EXPECT_EQ(nag["incomplete_count"], 1);
  // A search with rfind from position 0 matches at the start alone, so this is a prefix check.
  EXPECT_EQ(nag["nag_text"].get<std::string>().rfind("The Long Horizon Task is still active.", 0), 0u);

  standin.script(Endpoint::chat_completions, morvane::testing::chat_wire::text({"Done."}));
  ASSERT_TRUE(run_agent_loop(services, params("single"), CancellationToken()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE chat_id = ?1 AND is_immune = 1"), 0);
  // Removing the immune task must not take its child along: t1 survives and is a root again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE chat_id = ?1 AND parent_id IS NULL"), 1);
  bool cleaned = false;
  for (const auto& event : recorder.take_agent_events())
    cleaned = cleaned || (event["type"] == "taskUpdate" && event["payload"]["action"] == "immune_cleaned");
  EXPECT_TRUE(cleaned);
}

TEST_F(ModeRun, AMadeUpIdOnAStatefulProviderIsReplacedByTheNewestRealOneOfTheConversation) {
  ASSERT_TRUE(user_settings::credentials::set_provider_key(services.data, "openai-responses", "key-r"));
  agent_test::insert_message(chat, "u1", "user", std::nullopt, 1, {{"text", "hi"}});
  agent_test::insert_message(chat, "a1", "model", std::string("u1"), 2,
                             {{"text", "yo"}, {"interactionId", "resp-old"}});
  agent_test::insert_message(chat, "u2", "user", std::string("a1"), 3, {{"text", "again"}});
  // The newest answer carries a made-up id, the same one the run is given below as its previous
  // id. The loop has to walk past it to a1, so the request names "resp-old".
  agent_test::insert_message(chat, "a2", "model", std::string("u2"), 4,
                             {{"text", "local answer"}, {"interactionId", "local_17"}});
  standin.script(Endpoint::responses, morvane::testing::responses_wire::text({"ok"}, "resp-new", {100, 5}));
  auto p = params("single");
  p.provider = "openai-responses";
  p.model = "gpt-5";
  p.previous_interaction_id = "local_17";
  ASSERT_TRUE(run_agent_loop(services, p, CancellationToken()));
  const auto requests = standin.requests(Endpoint::responses);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json()["previous_response_id"], "resp-old");
}

} // namespace
