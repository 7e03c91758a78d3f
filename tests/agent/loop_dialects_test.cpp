// A tool round trip in each provider dialect: the call is executed once, its result goes back in the dialect's own
// form, and the second request continues from the first answer's id where the provider keeps the conversation.

#include <memory>

#include <gtest/gtest.h>

#include "agent/loop.hpp"
#include "loop_fixture.hpp"
#include "settings/credentials.hpp"
#include "support/provider_standin.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace morvane;
using namespace morvane::commands::agent::orchestrator;
using morvane::testing::Endpoint;
using morvane::testing::ProviderStandIn;
using morvane::testing::StandInToolCall;
using morvane::testing::TokenUsage;

// One row of the dialect table. The test calls script before the run and check_second after it, so
// the two must agree on the call id, the tool's result and the answer ids they use.
struct DialectCase {
  const char* name;
  // Serves both as the name the key is stored under and as the run's provider, so the two cannot
  // differ.
  std::string provider;
  std::string model;
  // Where the recorded requests are looked up; script must queue its answers on this same endpoint
  // or the request count fails.
  Endpoint endpoint;
  // Scripts a tool-call answer (id "resp-1") and a text answer (id "resp-2").
  std::function<void(ProviderStandIn&)> script;
  // Checks the second request's body: the tool result, and the id it continues from.
  std::function<void(const nlohmann::json&)> check_second;
  // The interaction id the complete event reports.
  bool stateful;
};

TEST(AgentRunDialects, EachDialectCarriesTheToolResultBackAndChainsItsRequests) {
  const StandInToolCall call{"call_7", "read_file", R"({"path":"a.txt"})"};
  const TokenUsage usage{1200, 30};
  // The script lambdas hold call and usage by reference, which works because both locals outlive
  // the table.
  const std::vector<DialectCase> cases = {
      {"chat completions", "xai", "grok-test", Endpoint::chat_completions,
       [&](ProviderStandIn& standin) {
         standin.script(Endpoint::chat_completions, morvane::testing::chat_wire::tool_calls({call}, usage));
         standin.script(Endpoint::chat_completions, morvane::testing::chat_wire::text({"It says hi."}, usage));
       },
       [](const nlohmann::json& body) {
         // This dialect has no id to continue from, so the result is expected as the last entry of
         // the messages sent.
         const auto& last = body["messages"].back();
         EXPECT_EQ(last["role"], "tool");
         EXPECT_EQ(last["tool_call_id"], "call_7");
         EXPECT_EQ(last["content"], "hi");
       },
       false},
      {"responses", "openai-responses", "gpt-5", Endpoint::responses,
       [&](ProviderStandIn& standin) {
         standin.script(Endpoint::responses, morvane::testing::responses_wire::tool_call(call, "resp-1", usage));
         standin.script(Endpoint::responses, morvane::testing::responses_wire::text({"It says hi."}, "resp-2", usage));
       },
       [](const nlohmann::json& body) {
         EXPECT_EQ(body["previous_response_id"], "resp-1");
         // A failed ASSERT here leaves only this lambda, before an element of a non-array is read;
         // the test itself goes on.
         ASSERT_TRUE(body["input"].is_array());
         EXPECT_EQ(body["input"][0]["type"], "function_call_output");
         EXPECT_EQ(body["input"][0]["call_id"], "call_7");
         EXPECT_EQ(body["input"][0]["output"], "hi");
       },
       true},
      {"interactions", "gemini", "gemini/gemini-test", Endpoint::interactions,
       [&](ProviderStandIn& standin) {
         standin.script(Endpoint::interactions,
                        morvane::testing::interactions_wire::function_call(call, "resp-1", usage));
         standin.script(Endpoint::interactions,
                        morvane::testing::interactions_wire::text({"It says hi."}, "resp-2", usage));
       },
       [](const nlohmann::json& body) {
         EXPECT_EQ(body["previous_interaction_id"], "resp-1");
         ASSERT_TRUE(body["input"].is_array()) << body.dump();
         EXPECT_EQ(body["input"][0]["type"], "function_result");
         EXPECT_EQ(body["input"][0]["call_id"], "call_7");
         // Here the result is a list of parts with the text inside the first, not a plain string
         // as in the responses dialect.
         EXPECT_EQ(body["input"][0]["result"][0]["text"], "hi");
       },
       true},
  };

  // A failed ASSERT in the loop body ends the whole test, so the dialects after it are not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderStandIn standin;
    // Declared outside the inner loop so that the variables stay set until the case ends.
    std::vector<std::unique_ptr<test_support::ScopedEnv>> environment;
    for (const auto& [name, value] : standin.environment())
      environment.push_back(std::make_unique<test_support::ScopedEnv>(name.c_str(), value.c_str()));
    c.script(standin);

    llm_test::EventRecorder recorder;
    test_support::TempFolder settings{"morvane-dialects"};
    auto executor = std::make_shared<agent_test::ScriptedExecutor>();
    // Answers "hi" whatever the tool or arguments, so the arguments are checked separately from
    // the recorded call.
    executor->answer = [](const std::string&,
                          const nlohmann::json&) -> Result<morvane::commands::tool_executor::ToolAnswer> {
      return morvane::commands::tool_executor::ToolAnswer{"hi"};
    };
    auto services = agent_test::test_services(recorder, settings.path() / "data", executor);
    ASSERT_TRUE(user_settings::credentials::set_provider_key(services.data, c.provider, "key-" + c.provider));

    const std::string chat = agent_test::unique_id("dialect-chat");
    agent_test::insert_chat(chat);
    commands::agent::AgentWorkflowParams params;
    params.chat_id = chat;
    params.message_id = agent_test::unique_id("ai");
    // The answer's row, which the run stores its steps and its end in.
    agent_test::insert_message(chat, params.message_id, "model", std::nullopt, 2, {{"status", "processing"}});
    params.initial_input = "What is in a.txt?";
    params.model = c.model;
    params.provider = c.provider;
    params.mode = "single";
    params.max_context_tokens = 128000;
    // The braces make an array of one tool object, whose name matches the scripted call.
    params.tools_schema = nlohmann::json::array(
        {{{"type", "function"}, {"name", "read_file"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}});
    auto result = run_agent_loop(services, params, CancellationToken());
    ASSERT_TRUE(result) << result.error().message;

    ASSERT_EQ(executor->calls().size(), 1u);
    EXPECT_EQ(executor->calls()[0].args, nlohmann::json({{"path", "a.txt"}}));
    const auto requests = standin.requests(c.endpoint);
    // Guards the index below: request 0 brought the tool call, request 1 carries its result.
    ASSERT_EQ(requests.size(), 2u);
    c.check_second(requests[1].json());

    // Stays null if no complete event came, which the is_object check then catches.
    nlohmann::json complete;
    for (const auto& event : recorder.take_agent_events())
      if (event["type"] == "complete")
        complete = event["payload"];
    ASSERT_TRUE(complete.is_object());
    // One loop for the tool call and one for the text answer.
    EXPECT_EQ(complete["total_loops"], 2);
    // A stateful dialect reports the last answer's id, resp-2, not the resp-1 it continued from.
    // Otherwise the id must start with "local_": rfind with position 0 can match only at the
    // start.
    if (c.stateful)
      EXPECT_EQ(complete["interaction_id"], "resp-2");
    else
      EXPECT_EQ(complete["interaction_id"].get<std::string>().rfind("local_", 0), 0u);
  }
}

} // namespace
