// Provider requests as they go on the wire: the body of each dialect against a golden file, where each request
// goes and which key it may carry, and the pieces of the bodies that follow from the window's messages.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/provider_request.hpp"
#include "providers/catalog.hpp"
#include "support/build_paths.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using morvane::commands::agent::AgentWorkflowParams;
using morvane::commands::agent::LocalProviderSettings;
using morvane::commands::agent::OpenAISettings;
using morvane::test_support::ScopedEnv;
using nlohmann::json;
using namespace morvane::commands::agent::orchestrator;

// Every provider a request here could reach is a closed loopback port.
class ProviderRequestTest : public ::testing::Test {
protected:
  // These overrides are members, so they are in place before a test body starts and the addresses
  // expected below can be written out in full.
  ScopedEnv gemini_{"MORVANE_BASE_URL_GEMINI", "http://127.0.0.1:9/gemini"};
  ScopedEnv openrouter_{"MORVANE_BASE_URL_OPENROUTER", "http://127.0.0.1:9/openrouter//"};
  ScopedEnv fireworks_{"MORVANE_BASE_URL_FIREWORKS", "http://127.0.0.1:9/fireworks/"};
  ScopedEnv responses_{"MORVANE_BASE_URL_OPENAI_RESPONSES", "http://127.0.0.1:9/openai"};
  ScopedEnv ollama_{"MORVANE_BASE_URL_OLLAMA", "http://127.0.0.1:9/ollama"};
};

// A conversation that ends with two tool results answering the assistant's two calls.
std::vector<json> tool_round_messages() {
  // The order matters: the two tool results stand last, so Interactions sends just those and looks
  // up their names through the ids in tool_calls, while chat completions sends all five messages.
  return {
      json{{"role", "system"}, {"content", "You are terse."}},
      json{{"role", "user"}, {"content", "Which files are there?"}},
      json{{"role", "assistant"},
           {"content", ""},
           {"tool_calls",
            json::array({json{{"id", "call_1"},
                              {"type", "function"},
                              {"function", {{"name", "list_dir"}, {"arguments", R"({"path":"."})"}}}},
                         json{{"id", "call_2"},
                              {"type", "function"},
                              {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a.txt"})"}}}}})}},
      json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "a.txt\nb.txt"}},
      json{{"role", "tool"}, {"tool_call_id", "call_2"}, {"content", "héllo ☕"}},
  };
}

// The run's tools in both shapes, with items that must be left out.
json mixed_tools() {
  // list_dir has its name at the top level, read_file has it nested under "function", and
  // mcp_search brings its schema as inputSchema with no description. The last two entries are the
  // ones to be left out: one has another type, the other is not an object.
  return json::parse(R"([
    {"type": "function", "name": "list_dir", "description": "List a folder",
     "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}},
    {"type": "function", "function": {"name": "read_file", "description": "Read a file",
     "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}}},
    {"type": "function", "name": "mcp_search", "inputSchema": {"type": "object"}},
    {"type": "mcp", "name": "not_a_function"},
    "not an object"
  ])");
}

// Provider and model are left unset, and each test fills them in. The chat id chat-7 comes back in
// a header value that the custom header test looks for.
AgentWorkflowParams base_params() {
  AgentWorkflowParams params;
  params.chat_id = "chat-7";
  params.message_id = "ai-7";
  params.initial_input = "Which files are there?";
  params.mode = "single";
  params.system_prompt = "Be brief.";
  params.tools_schema = mixed_tools();
  return params;
}

fs::path fixture(const std::string& name) {
  return fs::path(morvane::test_support::kTestFixtures) / "agent" / name;
}

// Headers become an array of pairs rather than an object, so their order and any repeated name are
// compared as well. The dialect, the sizes and the written text are not part of this form, so
// tests check those separately.
json wire_form(const ProviderRequest& request) {
  json headers = json::array();
  for (const auto& header : request.headers)
    headers.push_back(json::array({header.name, header.value}));
  return json{{"url", request.url}, {"headers", headers}, {"body", request.body}};
}

// MORVANE_UPDATE_FIXTURES=1 rewrites the golden file (review the diff before committing it).
void expect_golden(const ProviderRequest& request, const std::string& name) {
  const json actual = wire_form(request);
  // Only the presence of the variable is tested, not its value. On this path nothing is compared,
  // so a run with it set says nothing about whether the requests are still the same.
  if (std::getenv("MORVANE_UPDATE_FIXTURES")) {
    std::ofstream(fixture(name)) << actual.dump(2) << "\n";
    return;
  }
  std::ifstream in(fixture(name));
  // Leaves this helper only, not the test that called it; the failure names the missing file.
  ASSERT_TRUE(in) << fixture(name);
  std::stringstream text;
  text << in.rdbuf();
  // Both sides are compared as parsed JSON, so spacing and member order in the file do not matter,
  // while the order of array items does.
  EXPECT_EQ(actual, json::parse(text.str())) << actual.dump(2);
}

TEST_F(ProviderRequestTest, InteractionsBodySendsOnlyTheTrailingToolResultsWithTheirCallNames) {
  AgentWorkflowParams params = base_params();
  params.provider = "gemini";
  params.model = "gemini/gemini-3-flash";
  // The input keeps a pointer to params, so params has to outlive it, and a later change to params
  // shows in the next request built from the same input.
  ProviderRequestInput input{.params = &params,
                             .key = {"gemini", "gemini-key"},
                             .messages = tool_round_messages(),
                             .previous_interaction_id = "v1_previous",
                             .live_service_tier = "flex"};
  const ProviderRequest request = build_provider_request(input);
  EXPECT_EQ(request.dialect, Dialect::interactions);
  expect_golden(request, "request_interactions.json");
}

TEST_F(ProviderRequestTest, ResponsesBodyTurnsToolResultsIntoCallOutputsAndAddsTheWorkspaceSettings) {
  AgentWorkflowParams params = base_params();
  params.provider = "openai-responses";
  params.model = "gpt-4.1-mini";
  params.temperature = 0.2;
  // Zero asks for no limit to be sent at all; leaving the field unset would send the default of
  // 8192 instead, as the defaults test below shows.
  params.max_output_tokens = 0;
  morvane::commands::workspace_settings::OpenAIResponsesSettings settings;
  settings.reasoning_effort = "high";
  settings.reasoning_summary = "";
  settings.text_verbosity = "low";
  settings.web_search.enabled = true;
  settings.web_search.city = "Lyon";
  settings.web_search.allowed_domains = std::vector<std::string>{"example.org"};
  ProviderRequestInput input{.params = &params,
                             .key = {"openai-responses", "responses-key"},
                             .messages = tool_round_messages(),
                             .previous_interaction_id = "resp_previous",
                             .live_service_tier = "flex",
                             .responses_settings = settings};
  const ProviderRequest request = build_provider_request(input);
  EXPECT_EQ(request.dialect, Dialect::responses);
  expect_golden(request, "request_responses.json");
}

TEST_F(ProviderRequestTest, ChatCompletionsBodyCarriesTheWholeWindowAndTheKeyedProvidersExtras) {
  AgentWorkflowParams params = base_params();
  params.provider = "fireworks";
  params.model = "fireworks/openai/gpt-5";
  // JSON has no NaN. The library would print it as null, but a NaN held in the body equals
  // nothing, so the golden comparison can pass only if the builder has replaced or dropped the
  // number beforehand.
  params.temperature = std::numeric_limits<double>::quiet_NaN();
  params.max_output_tokens = 4096;
  params.thinking_level = morvane::json::ThinkingLevel::High;
  ProviderRequestInput input{.params = &params,
                             .key = {"fireworks", "fireworks-key"},
                             .messages = tool_round_messages(),
                             .previous_interaction_id = "local_123",
                             .live_service_tier = "priority"};
  const ProviderRequest request = build_provider_request(input);
  EXPECT_EQ(request.dialect, Dialect::chat_completions);
  // All five messages count, the system message and both tool results included, because this
  // dialect sends the whole window.
  EXPECT_EQ(request.prompt_size.messages, 5u);
  // The size is in bytes of compact JSON, not characters: in the second tool result é takes two
  // bytes and ☕ three.
  EXPECT_EQ(request.prompt_size.bytes, request.body.dump().size());
  expect_golden(request, "request_chat_completions.json");
}

// The text a request is sent as is the compact text of the body its diagnostics show, whichever dialect wrote it
// (text that is not valid UTF-8 goes out replaced, never failing the request).
TEST_F(ProviderRequestTest, TheTextSentIsTheBodyWrittenOut) {
  struct Case {
    const char* provider;
    const char* model;
    Dialect dialect;
  };
  for (const auto& test : {Case{"gemini", "gemini/gemini-3-flash", Dialect::interactions},
                           Case{"openai-responses", "gpt-4.1-mini", Dialect::responses},
                           Case{"fireworks", "fireworks/openai/gpt-5", Dialect::chat_completions}}) {
    SCOPED_TRACE(test.provider);
    AgentWorkflowParams params = base_params();
    params.provider = test.provider;
    params.model = test.model;
    std::vector<json> messages = tool_round_messages();
    // \xC3 opens a two-byte sequence that the following space breaks off, and \xFF is never valid
    // in UTF-8. As the last message this text is also what Interactions sends, since the list no
    // longer ends in tool results and the newest user text is taken.
    messages.push_back(json{{"role", "user"}, {"content", std::string("caf\xC3 and \xFF")}});
    ProviderRequestInput input{.params = &params, .key = {test.provider, "key"}, .messages = messages};
    const ProviderRequest request = build_provider_request(input);
    ASSERT_EQ(request.dialect, test.dialect);
    // The replace handler is needed because a plain dump() throws on invalid UTF-8. Each of the
    // two bad bytes comes out as U+FFFD, which is three bytes long, so the measured size has to be
    // that of the replaced text.
    const std::string written = request.body.dump(-1, ' ', false, json::error_handler_t::replace);
    if (test.dialect == Dialect::chat_completions) {
      ASSERT_TRUE(request.body_text) << "the chat-completions body is written out once, when it is measured";
      EXPECT_EQ(request.prompt_size.bytes, written.size());
    }
    // The other dialects may leave the text unset; if they do set it, it must match the body
    // exactly.
    if (request.body_text) {
      EXPECT_EQ(*request.body_text, written);
    }
  }
}

// Where a request goes and the only key it may carry there.
TEST_F(ProviderRequestTest, AStoredKeyGoesOnlyToTheBaseUrlOfTheProviderItWasStoredFor) {
  struct Case {
    const char* name;
    // When this is nullopt the provider follows from the model: "openrouter/qwen3" goes to
    // OpenRouter and "gemini-3-flash" to Gemini.
    std::optional<std::string> provider;
    std::string model;
    // Shows in the address for Gemini only, where streaming adds ?alt=sse.
    std::optional<bool> stream;
    // The first part names the provider the key was stored for. The key is sent only if that is
    // the provider the request really goes to.
    RequestKey key;
    // An address of the run's own, with or without a key of its own. It replaces the provider's
    // address when no provider is named and is ignored when one is.
    std::optional<OpenAISettings> openai_settings;
    std::optional<std::string> ollama_base;
    std::string url;
    // The Authorization value (the Gemini key header for Interactions); empty: none sent.
    std::string credential;
  };
  // In the "nope" case the unknown name falls back to the model's provider, OpenRouter, but the
  // key at hand was stored for Fireworks, so no credential is sent. The local server gets the
  // fixed token "ollama" and never the Gemini key, and its address "lan-box//" becomes
  // "lan-box/v1/chat/completions".
  const std::vector<Case> cases = {
      {"gemini streaming",
       "gemini",
       "gemini-3-flash",
       true,
       {"gemini", "g-key"},
       {},
       {},
       "http://127.0.0.1:9/gemini/v1beta/interactions?alt=sse",
       "g-key"},
      {"gemini not streaming",
       std::nullopt,
       "gemini-3-flash",
       false,
       {"gemini", "g-key"},
       {},
       {},
       "http://127.0.0.1:9/gemini/v1beta/interactions",
       "g-key"},
      {"a fallback provider's key never goes to gemini",
       std::nullopt,
       "gemini-3-flash",
       true,
       {"openrouter", "or-key"},
       {},
       {},
       "http://127.0.0.1:9/gemini/v1beta/interactions?alt=sse",
       ""},
      {"named keyed provider",
       "openrouter",
       "openrouter/qwen3",
       true,
       {"openrouter", "or-key"},
       {},
       {},
       "http://127.0.0.1:9/openrouter/chat/completions",
       "Bearer or-key"},
      {"unknown named provider: the model's provider, without the fallback's key",
       "nope",
       "openrouter/qwen3",
       true,
       {"fireworks", "fw-key"},
       {},
       {},
       "http://127.0.0.1:9/openrouter/chat/completions",
       ""},
      {"run settings address gets no stored key",
       std::nullopt,
       "openrouter/qwen3",
       true,
       {"openrouter", "or-key"},
       OpenAISettings{std::nullopt, "http://127.0.0.1:9/custom/"},
       {},
       "http://127.0.0.1:9/custom/chat/completions",
       ""},
      {"run settings address with its own key",
       std::nullopt,
       "openrouter/qwen3",
       true,
       {"openrouter", "or-key"},
       OpenAISettings{"own-key", "http://127.0.0.1:9/custom"},
       {},
       "http://127.0.0.1:9/custom/chat/completions",
       "Bearer own-key"},
      {"run settings ignored when a provider is named",
       "openrouter",
       "openrouter/qwen3",
       true,
       {"openrouter", "or-key"},
       OpenAISettings{"own-key", "http://127.0.0.1:9/custom"},
       {},
       "http://127.0.0.1:9/openrouter/chat/completions",
       "Bearer or-key"},
      {"responses",
       "openai-responses",
       "gpt-4.1-mini",
       true,
       {"openai-responses", "oa-key"},
       {},
       {},
       "http://127.0.0.1:9/openai/responses",
       "Bearer oa-key"},
      {"local server from its settings: placeholder token only",
       std::nullopt,
       "ollama/llama3",
       true,
       {"gemini", "g-key"},
       {},
       "http://127.0.0.1:9/lan-box//",
       "http://127.0.0.1:9/lan-box/v1/chat/completions",
       "Bearer ollama"},
      {"local server default",
       "ollama",
       "ollama/llama3",
       true,
       {"", ""},
       {},
       {},
       "http://127.0.0.1:9/ollama/v1/chat/completions",
       "Bearer ollama"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentWorkflowParams params = base_params();
    params.provider = c.provider;
    params.model = c.model;
    params.stream = c.stream;
    params.openai_settings = c.openai_settings;
    // Left unset otherwise, so that the default address from the environment override is used.
    if (c.ollama_base)
      params.ollama_settings = LocalProviderSettings{.base_url = c.ollama_base};
    ProviderRequestInput input{
        .params = &params, .key = c.key, .messages = {json{{"role", "user"}, {"content", "hi"}}}};
    const ProviderRequest request = build_provider_request(input);
    EXPECT_EQ(request.url, c.url);
    // request_url must give the same address for an input as the request built from it, or the two
    // would drift apart.
    EXPECT_EQ(request_url(input), c.url);
    const bool interactions = request.dialect == Dialect::interactions;
    const auto credential =
        morvane::http::find_header(request.headers, interactions ? "x-goog-api-key" : "Authorization");
    // A missing header and an empty one both read as "" here, which stands for no credential.
    EXPECT_EQ(std::string(credential.value_or("")), c.credential);
    // The other credential header is never present.
    EXPECT_FALSE(morvane::http::find_header(request.headers, interactions ? "Authorization" : "x-goog-api-key"));
    // Looks for each key used in the cases in each header, so a key that slipped into some
    // unrelated header is caught too. A key that is part of the expected credential is skipped:
    // with "Bearer own-key" expected, own-key may appear but or-key may not. No key is contained
    // in another, so the skip never hides a second one.
    for (const auto& header : request.headers)
      for (const char* key : {"g-key", "or-key", "fw-key", "oa-key", "own-key"})
        if (c.credential.find(key) == std::string::npos) {
          EXPECT_EQ(header.value.find(key), std::string::npos) << header.name;
        }
  }
}

TEST_F(ProviderRequestTest, CustomHeadersGoToOpenAiKindsWithTheChatIdFilledInAndNeverToGemini) {
  AgentWorkflowParams params = base_params();
  params.provider = "fireworks";
  params.model = "fireworks/llama";
  ProviderRequestInput input{.params = &params, .key = {"fireworks", "k"}, .messages = tool_round_messages()};
  auto request = build_provider_request(input);
  // The value is "velvet-chat-" followed by the chat id "chat-7", which is why "chat" appears
  // twice.
  EXPECT_EQ(morvane::http::find_header(request.headers, "x-session-affinity").value_or(""), "velvet-chat-chat-7");

  // The input is not rebuilt: it points at params, so the next request already sees the new
  // provider and model, while the key is still the one stored for Fireworks.
  params.provider = "gemini";
  params.model = "gemini-3-flash";
  request = build_provider_request(input);
  for (const auto& header : request.headers)
    EXPECT_EQ(header.value.find("chat-7"), std::string::npos) << header.name;
  // Proves that the Gemini request does have headers; with an empty list the loop above would pass
  // without checking anything.
  EXPECT_EQ(morvane::http::find_header(request.headers, "Api-Revision").value_or(""), "2026-05-20");
}

TEST(InteractionsInput, NewestUserTextOrTrailingToolResults) {
  struct Case {
    const char* name;
    json messages;
    // True asks for the Interactions form, either a text or a list of results; false returns the
    // messages unchanged, as chat completions needs them.
    bool stateful;
    json expected;
  };
  const auto tool = [](const char* id, const char* content) {
    return json{{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
  };
  // Builds the expected entry for one tool result, with the text wrapped in a one-item list of
  // parts.
  const auto result = [](const char* name, const char* id, const char* text) {
    return json{{"type", "function_result"},
                {"name", name},
                {"call_id", id},
                {"result", json::array({json{{"type", "text"}, {"text", text}}})}};
  };
  // The id "a" appears twice, and the later entry wins, so its result is named first_again and not
  // first. The entry whose id is the number 5 must be stepped over without failing, since ids are
  // matched as text.
  const json assistant = {{"role", "assistant"},
                          {"tool_calls", json::array({json{{"id", "a"}, {"function", {{"name", "first"}}}},
                                                      json{{"id", "b"}, {"function", {{"name", "second"}}}},
                                                      json{{"id", "a"}, {"function", {{"name", "first_again"}}}},
                                                      json{{"id", 5}, {"function", {{"name", "numeric id"}}}}})}};
  // In the case of three results the names come out as second, first_again and empty, in the order
  // of the results and not of the calls. In the first case the assistant's closing "y" does not
  // matter: the newest user text, "new", is still what is sent.
  const std::vector<Case> cases = {
      {"newest user text",
       json::array({{{"role", "user"}, {"content", "old"}},
                    {{"role", "assistant"}, {"content", "x"}},
                    {{"role", "user"}, {"content", "new"}},
                    {{"role", "assistant"}, {"content", "y"}}}),
       true, "new"},
      {"user content that is not text falls back to the initial input",
       json::array({{{"role", "user"}, {"content", json::array({"part"})}}}), true, "initial"},
      {"no user message", json::array({{{"role", "system"}, {"content", "s"}}}), true, "initial"},
      {"three trailing results in order, a repeated id named by its later entry, an unknown id unnamed",
       json::array({assistant, tool("b", "2"), tool("a", "1"), tool("zz", "3")}), true,
       json::array({result("second", "b", "2"), result("first_again", "a", "1"), result("", "zz", "3")})},
      {"a result without content is sent empty",
       json::array({assistant, json{{"role", "tool"}, {"tool_call_id", "a"}}}), true,
       json::array({result("first_again", "a", "")})},
      {"chat completions keeps the whole list", json::array({{{"role", "user"}, {"content", "q"}}}), false,
       json::array({{{"role", "user"}, {"content", "q"}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "initial" is what the function falls back to when the messages hold neither trailing results
    // nor a user text.
    EXPECT_EQ(interactions_input(c.messages.get<std::vector<json>>(), c.stateful, "initial"), c.expected);
  }
}

// The body's model loses the prefix of the provider the run names, as named, or else of the provider its model names.
TEST_F(ProviderRequestTest, OnlyTheRunsOwnProviderPrefixLeavesTheModelId) {
  struct Case {
    std::optional<std::string> provider;
    std::string model;
    std::string sent;
  };
  // Only the first segment goes, so "openrouter/qwen/qwen3" keeps "qwen/qwen3". The prefix must
  // end at the slash, so "openroutery/x" stays whole, and "fireworks/llama" stays whole because
  // the run names OpenRouter. A named provider that is unknown still loses its prefix: "nope/x" is
  // sent as "x".
  const std::vector<Case> cases = {
      {"openrouter", "openrouter/qwen/qwen3", "qwen/qwen3"},
      {std::nullopt, "openrouter/qwen3", "qwen3"},
      {"openrouter", "qwen3", "qwen3"},
      {"openrouter", "fireworks/llama", "fireworks/llama"},
      {"openrouter", "openroutery/x", "openroutery/x"},
      {"nope", "nope/x", "x"},
      {std::nullopt, "gemini-3-flash", "gemini-3-flash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    AgentWorkflowParams params = base_params();
    params.provider = c.provider;
    params.model = c.model;
    const ProviderRequestInput input{.params = &params, .messages = {json{{"role", "user"}, {"content", "hi"}}}};
    EXPECT_EQ(build_provider_request(input).body["model"], c.sent);
  }
}

TEST_F(ProviderRequestTest, GenerationDefaultsPreviousIdsAndToolListsFollowTheirRules) {
  struct Case {
    const char* name;
    std::string provider;
    std::optional<double> temperature;
    std::optional<std::uint32_t> max_output_tokens;
    // An id starting with "local_" and an empty id are both left out of the body, while "resp_1"
    // is passed on.
    std::optional<std::string> previous;
    std::optional<std::string> tier;
    // A {} in the cases below is a null value. Null, an empty list and a list without function
    // tools all leave "tools" out of the body.
    json tools;
    json expected; // members that must be present with these values; null marks one that must be absent
    // Last in the struct and with a default, so a case that does not care about the model can omit
    // it.
    std::string model = "gpt-5";
  };
  // Marks a member that must not be in the body at all. A null in expected is an ordinary value:
  // the infinite temperature must be present as null.
  const json absent = "<absent>";
  // An unset temperature is sent as 0.7 and an unset limit as 8192, while a limit of 0 sends none.
  // On the Responses side the model decides the rest: with 0.3 and flex, gpt-4o-mini keeps the
  // temperature but loses the tier, o3-2025-04-16 loses the temperature but keeps the tier, and
  // o3-mini loses both.
  const std::vector<Case> cases = {
      {"responses defaults",
       "openai-responses",
       {},
       {},
       "resp_1",
       "default",
       json::array(),
       {{"temperature", 0.7},
        {"max_output_tokens", 8192},
        {"previous_response_id", "resp_1"},
        {"tools", absent},
        {"service_tier", absent}},
       "gpt-4.1"},
      {"responses: local id, zero limit, no function tools",
       "openai-responses",
       1.0,
       0u,
       "local_99",
       "flex",
       json::array({json{{"type", "web_search"}}}),
       {{"temperature", absent},
        {"max_output_tokens", absent},
        {"previous_response_id", absent},
        {"tools", absent},
        {"service_tier", "flex"}}},
      // OpenAI's reasoning models refuse a temperature, and only some models are served at the flex tier.
      {"responses: a model flex is not offered for",
       "openai-responses",
       0.3,
       {},
       {},
       "flex",
       {},
       {{"temperature", 0.3}, {"service_tier", absent}},
       "gpt-4o-mini"},
      {"responses: a dated snapshot of a reasoning model the catalog does not list",
       "openai-responses",
       0.3,
       {},
       {},
       "flex",
       {},
       {{"temperature", absent}, {"service_tier", "flex"}},
       "o3-2025-04-16"},
      {"responses: a small reasoning model flex is not offered for",
       "openai-responses",
       0.3,
       {},
       {},
       "flex",
       {},
       {{"temperature", absent}, {"service_tier", absent}},
       "o3-mini"},
      {"responses: the priority tier for any model",
       "openai-responses",
       {},
       {},
       {},
       "priority",
       {},
       {{"service_tier", "priority"}},
       "gpt-4o-mini"},
      {"responses: empty previous id, tier the provider lacks",
       "openai-responses",
       {},
       {},
       "",
       "scale",
       json(nullptr),
       {{"previous_response_id", absent}, {"service_tier", absent}}},
      {"chat defaults, a tier the provider lacks",
       "openrouter",
       {},
       {},
       {},
       "scale",
       json::array(),
       {{"temperature", 0.7},
        {"max_tokens", 8192},
        {"tools", absent},
        {"service_tier", absent},
        {"stream_options", {{"include_usage", true}}}}},
      {"chat: infinite temperature, zero limit",
       "openrouter",
       std::numeric_limits<double>::infinity(),
       0u,
       {},
       {},
       {},
       {{"temperature", nullptr}, {"max_tokens", absent}}},
      {"local server: asked for its usage, no keyed extras",
       "ollama",
       {},
       {},
       {},
       "priority",
       {},
       {{"stream_options", {{"include_usage", true}}}, {"service_tier", absent}, {"reasoning_effort", absent}}},
      // The Interactions API is sent whatever tier the chat names, however the provider lists its own.
      {"interactions: a tier the catalog does not list",
       "gemini",
       {},
       {},
       {},
       "scale",
       {},
       {{"service_tier", "scale"}},
       "gemini-2.5-pro"},
      {"interactions: the default tier is no tier",
       "gemini",
       {},
       {},
       {},
       "default",
       {},
       {{"service_tier", absent}},
       "gemini-2.5-pro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentWorkflowParams params = base_params();
    params.provider = c.provider;
    // The local server's models are named with their provider's prefix; the other cases give the
    // model bare and rely on the named provider.
    params.model = c.provider == "ollama" ? "ollama/" + c.model : c.model;
    // Set for every case, so that the missing reasoning_effort of the local server is a real
    // result and not just the effect of asking for none.
    params.thinking_level = morvane::json::ThinkingLevel::Low;
    params.temperature = c.temperature;
    params.max_output_tokens = c.max_output_tokens;
    params.tools_schema = c.tools;
    ProviderRequestInput input{.params = &params,
                               .key = {c.provider, "k"},
                               .messages = {json{{"role", "user"}, {"content", "hi"}}},
                               .previous_interaction_id = c.previous,
                               .live_service_tier = c.tier};
    const json body = build_provider_request(input).body;
    // Only the listed members are checked, so the body may hold others. A member that should be
    // there but is not reads as "<missing>", which no case expects.
    for (const auto& [key, value] : c.expected.items()) {
      if (value == absent)
        EXPECT_FALSE(body.contains(key)) << key << " in " << body.dump();
      else
        EXPECT_EQ(body.value(key, json("<missing>")), value) << key;
    }
    // The tier a launch records for the message is the one the body carries.
    const auto sent = sent_service_tier(params, c.tier);
    // The marker stands in on both sides when there is no tier, so the two agree either on the
    // same tier or on there being none.
    EXPECT_EQ(sent ? json(*sent) : absent, body.value("service_tier", absent));
  }
}

TEST_F(ProviderRequestTest, OnlyAKeyedChatBodyAboveTheLimitIsFlaggedAsLarge) {
  AgentWorkflowParams params = base_params();
  params.provider = "openrouter";
  params.model = "openrouter/qwen3";
  ProviderRequestInput input{.params = &params, .key = {"openrouter", "k"}};
  input.messages = {json{{"role", "user"}, {"content", ""}}};
  // The body's size with an empty message text, which is the fixed part that the loop below fills
  // up from.
  const std::size_t bare = build_provider_request(input).prompt_size.bytes;

  for (const std::size_t size : {kLargePayloadBytes, kLargePayloadBytes + 1}) {
    // The letter a needs no escaping, so each one adds exactly one byte and the body comes out at
    // the wanted size: the bare bytes plus size - bare.
    input.messages = {json{{"role", "user"}, {"content", std::string(size - bare, 'a')}}};
    const ProviderRequest request = build_provider_request(input);
    EXPECT_EQ(request.prompt_size.bytes, size);
    // The limit itself is still allowed; the flag starts one byte above it.
    EXPECT_EQ(request.large_payload, size > kLargePayloadBytes) << size;
  }
  params.provider = "ollama";
  params.model = "ollama/llama3";
  // The input still holds the long message of the last round and sees the new provider through its
  // pointer to params; a local server's request is not flagged.
  EXPECT_FALSE(build_provider_request(input).large_payload);
}

} // namespace
