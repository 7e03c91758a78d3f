// The provider stand-in checked against the core's own readers: its answers fetched with the core's HTTP client
// and read by the stream parsers of each dialect, so a run that fails against it fails in the loop, not in the
// stand-in's wire forms.
#include <map>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "llm/event_recorder.hpp"
#include "llm/stream_replay.hpp"
#include "support/build_paths.hpp"
#include "support/provider_standin.hpp"

namespace morvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Fetched {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::optional<std::string> failure; // the transfer's end, when it failed
};

Fetched fetch(const std::string& url, const std::string& body, http::Headers headers = {}) {
  http::Client client;
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  request.headers = std::move(headers);
  request.timeout = 20s;
  auto stream = client.stream(std::move(request));
  Fetched fetched;
  for (;;) {
    auto event = stream.receive();
    if (auto* head = std::get_if<http::Head>(&event)) {
      fetched.status = head->status;
      fetched.headers = head->headers;
    } else if (auto* chunk = std::get_if<http::BodyChunk>(&event)) {
      fetched.body += chunk->bytes;
    } else {
      const auto& end = std::get<http::End>(event);
      if (!end.ok())
        fetched.failure = end.failure->message;
      return fetched;
    }
  }
}

struct ParsedCase {
  std::string name;
  Endpoint endpoint;
  llm_test::Dialect dialect;
  ScriptedAnswer answer;
  std::string text;        // the answer text the parser assembles
  std::string tool_name;   // the one tool call's name, when there is one
  std::string tool_args;   // and its arguments
  std::string response_id; // the answer's own id (stateful dialects)
  bool done = false;       // the end marker arrived
  std::string error_part;  // a text the stream error contains; empty: no error
  std::optional<std::uint32_t> prompt_tokens;
};

void PrintTo(const ParsedCase& c, std::ostream* os) {
  *os << c.name;
}

std::string path_of(Endpoint endpoint) {
  switch (endpoint) {
  case Endpoint::responses:
    return "/v1/responses";
  case Endpoint::interactions:
    return "/v1beta/interactions?alt=sse";
  default:
    return "/v1/chat/completions";
  }
}

const TokenUsage kUsage{.prompt = 812, .completion = 57, .cached = 512};

std::vector<ParsedCase> parsed_cases() {
  const StandInToolCall call{"call_01", "read_file", R"({"path": "README.md"})"};
  return {
      {"chat_text", Endpoint::chat_completions, llm_test::Dialect::chat, chat_wire::text({"Hello", " there"}, kUsage),
       "Hello there", "", "", "", true, "", 812},
      {"chat_tool_call", Endpoint::chat_completions, llm_test::Dialect::chat, chat_wire::tool_calls({call}), "",
       "read_file", call.arguments, "", true, "", std::nullopt},
      {"chat_empty", Endpoint::chat_completions, llm_test::Dialect::chat, chat_wire::empty(), "", "", "", "", true, "",
       std::nullopt},
      {"chat_rate_limit", Endpoint::chat_completions, llm_test::Dialect::chat,
       answer::stream({chat_wire::rate_limit_chunk()}), "", "", "", "", false, "rate_limit_exceeded", std::nullopt},
      {"chat_without_end", Endpoint::chat_completions, llm_test::Dialect::chat,
       answer::without_end(chat_wire::text({"Half"})), "Half", "", "", "", false, "", std::nullopt},
      {"responses_text", Endpoint::responses, llm_test::Dialect::responses,
       responses_wire::text({"Hi", " there"}, "resp_standin_1", kUsage), "Hi there", "", "", "resp_standin_1", false,
       "", std::nullopt},
      {"responses_tool_call", Endpoint::responses, llm_test::Dialect::responses,
       responses_wire::tool_call(call, "resp_standin_2", kUsage), "", "read_file", call.arguments, "resp_standin_2",
       false, "", std::nullopt},
      {"responses_rate_limit", Endpoint::responses, llm_test::Dialect::responses,
       responses_wire::failed("resp_standin_3", "rate_limit_exceeded", "Rate limit reached. Please try again in 2s."),
       "", "", "", "", false, "rate_limit_exceeded", std::nullopt},
      {"interactions_text", Endpoint::interactions, llm_test::Dialect::interactions,
       interactions_wire::text({"Hello", " from Gemini"}, "v1_standin_1", kUsage), "Hello from Gemini", "", "",
       "v1_standin_1", false, "", std::nullopt},
      {"interactions_function_call", Endpoint::interactions, llm_test::Dialect::interactions,
       interactions_wire::function_call(call, "v1_standin_2", kUsage), "", "read_file", call.arguments, "v1_standin_2",
       false, "", std::nullopt},
      {"recorded_chat_fixture", Endpoint::chat_completions, llm_test::Dialect::chat,
       answer::recorded(std::string(morvane::test_support::kTestFixtures) + "/llm/chat/text_only.sse"),
       "Hello! The café opens at 9\u00a0am — see you 👋.", "", "", "", true, "", std::nullopt},
  };
}

class StandInParsedTest : public ::testing::TestWithParam<ParsedCase> {};

TEST_P(StandInParsedTest, TheCoreReadsWhatTheStandInSends) {
  const auto& param = GetParam();
  ProviderStandIn standin;
  standin.script(param.endpoint, param.answer);
  auto fetched = fetch(standin.origin() + path_of(param.endpoint), R"({"model":"m","stream":true})");
  ASSERT_EQ(fetched.status, 200);
  ASSERT_FALSE(fetched.failure) << *fetched.failure;
  EXPECT_EQ(http::find_header(fetched.headers, "content-type").value_or(""), "text/event-stream; charset=utf-8");

  llm_test::EventRecorder recorder;
  commands::agent::StreamContext context{recorder.emitter(), "ai-1", 1, std::chrono::steady_clock::now()};
  // Cut as a network would: a chunk boundary inside lines and inside UTF-8 sequences.
  auto outcome = llm_test::replay(param.dialect, fetched.body, context, {}, 7);
  EXPECT_EQ(outcome.state.text, param.text);
  EXPECT_EQ(outcome.done, param.done);
  if (param.error_part.empty()) {
    EXPECT_FALSE(outcome.error) << *outcome.error;
  } else {
    ASSERT_TRUE(outcome.error);
    EXPECT_NE(outcome.error->find(param.error_part), std::string::npos) << *outcome.error;
  }
  if (!param.response_id.empty()) {
    EXPECT_EQ(outcome.state.response_id.value_or(""), param.response_id);
  }
  if (param.prompt_tokens) {
    EXPECT_EQ(outcome.state.last_prompt_tokens, param.prompt_tokens);
  }

  // Tool calls: the chat dialect assembles them by index, the others as whole function-call objects.
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& [index, entry] : outcome.state.tool_calls)
    calls.emplace_back(entry.name, entry.arguments);
  for (const auto& call : outcome.state.function_calls)
    calls.emplace_back(call.name, call.args.is_string() ? call.args.get<std::string>() : call.args.dump());
  if (param.tool_name.empty()) {
    EXPECT_TRUE(calls.empty());
  } else {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, param.tool_name);
    EXPECT_EQ(json::parse(calls[0].second), json::parse(param.tool_args));
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, StandInParsedTest, ::testing::ValuesIn(parsed_cases()),
                         [](const auto& info) { return info.param.name; });

// Failures the loop must tell apart arrive as the client sees them from a real provider: a status with its body
// and headers, a body cut off mid-transfer, a stream that stalls until the client leaves.
TEST(StandInTransport, StatusesCutsAndStallsReachTheClientAsTheyWould) {
  ProviderStandIn standin;
  standin.script(Endpoint::chat_completions,
                 answer::status(429, chat_wire::error_body("Too many requests", "requests", "rate_limit_exceeded"),
                                {{"Retry-After", "3"}}));
  standin.script(Endpoint::chat_completions, answer::disconnect_after(chat_wire::text({"a", "b", "c"}), 2));
  standin.script(Endpoint::interactions,
                 answer::status(503, interactions_wire::error_body(503, "The model is overloaded.", "UNAVAILABLE")));

  auto limited = fetch(standin.origin() + "/v1/chat/completions", "{}");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(http::find_header(limited.headers, "retry-after").value_or(""), "3");
  EXPECT_EQ(json::parse(limited.body)["error"]["code"], "rate_limit_exceeded");

  auto cut = fetch(standin.origin() + "/v1/chat/completions", "{}");
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.failure) << "a body cut off before its end must fail the transfer";
  EXPECT_EQ(cut.body,
            chat_wire::chunk({{"role", "assistant"}, {"content", ""}}) + chat_wire::chunk({{"content", "a"}}));

  auto overloaded = fetch(standin.origin() + "/v1beta/interactions?alt=sse", "{}");
  EXPECT_EQ(overloaded.status, 503);
  EXPECT_EQ(json::parse(overloaded.body)["error"]["status"], "UNAVAILABLE");

  // Nothing scripted: a client error that names the endpoint, never an endless retry.
  auto unscripted = fetch(standin.origin() + "/v1/responses", "{}");
  EXPECT_EQ(unscripted.status, 400);
  EXPECT_NE(unscripted.body.find("no scripted answer left for responses"), std::string::npos);

  // A stalled stream stays open until the client cancels; the cancellation ends the transfer.
  standin.script(Endpoint::chat_completions, answer::stall_after(chat_wire::text({"slow"}), 2));
  http::Client client;
  CancellationToken token;
  http::Request request;
  request.method = "POST";
  request.url = standin.origin() + "/v1/chat/completions";
  request.body = "{}";
  auto stream = client.stream(std::move(request), token);
  std::string received;
  while (received.find("slow") == std::string::npos) {
    auto event = stream.receive();
    if (auto* chunk = std::get_if<http::BodyChunk>(&event))
      received += chunk->bytes;
    ASSERT_FALSE(std::holds_alternative<http::End>(event)) << "the stalled stream ended by itself";
  }
  token.cancel();
  bool ended = false;
  try {
    ended = std::holds_alternative<http::End>(stream.receive());
  } catch (const Cancelled&) {
    ended = true;
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(standin.wait_for_abandoned_streams(1, 5s)) << "the stand-in never saw the client leave";
}

// Every request is kept as sent, and the summarizer's calls are told apart from agent turns by their body.
TEST(StandInCapture, KeepsRequestsAndSeparatesTheSummarizer) {
  ProviderStandIn standin;
  standin.script(Endpoint::chat_completions, chat_wire::text({"turn"}));
  const json turn = {{"model", "m"},
                     {"messages", {{{"role", "system"}, {"content", "s"}}, {{"role", "user"}, {"content", "u"}}}},
                     {"temperature", 0.8},
                     {"max_tokens", 8192},
                     {"stream", true}};
  json summarizer = turn;
  summarizer["temperature"] = 0.3;
  summarizer["max_tokens"] = 4096;
  fetch(standin.origin() + "/v1/chat/completions", turn.dump(), {{"Authorization", "Bearer sk-1"}});
  auto summary = fetch(standin.origin() + "/v1/chat/completions", summarizer.dump());
  EXPECT_NE(summary.body.find("Summary:"), std::string::npos);

  auto turns = standin.requests(Endpoint::chat_completions);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].method, "POST");
  EXPECT_EQ(turns[0].target, "/v1/chat/completions");
  EXPECT_EQ(turns[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(turns[0].json(), turn);
  EXPECT_EQ(standin.requests(Endpoint::summarizer).size(), 1u);
  EXPECT_TRUE(standin.wait_for_finished_streams(2, 5s));
}

// The program is pointed at the stand-in for every catalog provider; no provider is left at its public address.
TEST(StandInCapture, EnvironmentCoversEveryProvider) {
  ProviderStandIn standin;
  auto variables = standin.environment();
  std::map<std::string, std::string> by_name(variables.begin(), variables.end());
  EXPECT_EQ(by_name.at("MORVANE_BASE_URL_OPENROUTER"), standin.origin() + "/v1");
  EXPECT_EQ(by_name.at("MORVANE_BASE_URL_OPENAI_RESPONSES"), standin.origin() + "/v1");
  EXPECT_EQ(by_name.at("MORVANE_BASE_URL_GEMINI"), standin.origin());
  EXPECT_EQ(by_name.at("MORVANE_BASE_URL_OLLAMA"), standin.origin());
  for (const auto& [name, value] : variables)
    EXPECT_TRUE(value.starts_with("http://127.0.0.1:")) << name;
}

} // namespace
} // namespace morvane::testing
