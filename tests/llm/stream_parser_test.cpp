// The chat-completions and Responses parsers line by line: what each kind of line returns, which events it sends,
// what it leaves in the state and in the raw chunks. The recorded fixtures cover whole streams.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/event_recorder.hpp"
#include "llm/stream_parser.hpp"

namespace {

using namespace morvane::commands::agent;
using nlohmann::json;

// The parsers' caller: one request's state, its context and the events that reached the window.
class ParserTest : public ::testing::Test {
protected:
  ParserTest() {
    state.raw_chunks = std::make_shared<RawChunkList>();
    context = StreamContext{.emitter = recorder.emitter(),
                            .message_id = "ai-7",
                            .turn = 2,
                            .request_start = std::chrono::steady_clock::now()};
  }

  morvane::Result<bool> chat(std::string_view line) {
    return stream_parser::UnifiedStreamParser::parse_line(line, context, true, state, billing);
  }
  morvane::Result<bool> responses(const json& event) {
    return stream_parser::parse_responses_sse_line(event.dump(), context, state);
  }

  // The agent events since the last call, each as "type payload-without-message_id".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& event : recorder.take_agent_events()) {
      EXPECT_EQ(event["payload"].value("message_id", ""), "ai-7");
      event["payload"].erase("message_id");
      out.push_back(event["type"].get<std::string>() + " " + event["payload"].dump());
    }
    return out;
  }

  std::vector<json> chunks() const { return state.raw_chunks->snapshot(); }

  morvane::llm_test::EventRecorder recorder;
  StreamContext context;
  StreamState state;
  sse_utils::BillingInfo billing{.provider_id = "nanogpt", .energy_billing = false};
};

using Events = std::vector<std::string>;
const std::string kStreaming = R"(status {"message":"Turn 2... Streaming active"})";

json chunk(json delta) {
  return {{"id", "c-1"}, {"object", "chat.completion.chunk"}, {"choices", {{{"index", 0}, {"delta", delta}}}}};
}
std::string data(const json& value) {
  return "data: " + value.dump();
}

TEST_F(ParserTest, ChatLinesThatAreNotChunks) {
  struct Case {
    std::string line;
    bool handled;
    std::size_t recorded;
  };
  const std::vector<Case> cases = {
      {"", false, 0}, {"data: [DONE]", true, 0},    {"data:[DONE]", false, 0},           {": keep-alive", true, 0},
      {":", true, 0}, {"event: message", false, 0}, {"data: {\"choices\": [", false, 0}, {"data: [1,2]", false, 1},
  };
  std::size_t recorded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto result = chat(c.line);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.handled);
    recorded += c.recorded;
    EXPECT_EQ(chunks().size(), recorded);
  }
  // Another dialect's lines are not looked at.
  EXPECT_EQ(
      stream_parser::UnifiedStreamParser::parse_line(data(chunk({{"content", "x"}})), context, false, state, billing),
      false);
  EXPECT_EQ(events(), Events{});
  EXPECT_FALSE(state.response_id);
  EXPECT_EQ(state.text, "");
}

TEST_F(ParserTest, ChatErrorChunksEndTheStreamAndStayRecorded) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"error", "overloaded"}}, "Server error in SSE stream [unknown]: Unknown error"},
      {{{"error", {{"code", 429}, {"message", "slow down"}}}}, "Server error in SSE stream [unknown]: slow down"},
      {{{"error", {{"code", "context_length_exceeded"}, {"message", "too long"}, {"type", "invalid_request_error"}}}},
       "Server error in SSE stream [context_length_exceeded]: too long"},
  };
  for (const auto& [value, text] : cases) {
    auto result = chat(data(value));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, text);
  }
  EXPECT_EQ(chunks().size(), cases.size());
  EXPECT_EQ(events(), Events{});
}

TEST_F(ParserTest, ChatFirstContentIsReasoningTextOrToolCallsButNotRoleOrUsage) {
  ASSERT_TRUE(chat(data(chunk({{"role", "assistant"}, {"content", ""}}))));
  json usage_only = {{"id", "c-1"}, {"choices", json::array()}, {"usage", nullptr}};
  ASSERT_TRUE(chat(data(usage_only)));
  EXPECT_FALSE(state.first_token_ms);
  EXPECT_EQ(state.last_prompt_tokens, 0u);

  ASSERT_TRUE(chat(data(chunk({{"tool_calls", json::array()}}))));
  EXPECT_TRUE(state.first_token_ms);
  ASSERT_TRUE(chat(data(chunk({{"reasoning_content", "a"}, {"thinking", ""}, {"reasoning", "b"}}))));
  EXPECT_EQ(
      events(),
      (Events{
          R"(usage {"cached_tokens":null,"candidates_tokens":0,"prompt_tokens":0,"thought_tokens":null,"total_tokens":0})",
          kStreaming,
          R"(thought {"text":"a"})",
          R"(thought {"text":"b"})",
      }));
  EXPECT_EQ(state.thinking, "ab");
  EXPECT_EQ(state.response_id, "c-1");
}

TEST_F(ParserTest, ChatThinkSectionsAcrossChunks) {
  const std::vector<std::string> pieces = {"<think>plan</think>Answer", "<think>", "still thinking",
                                           "a</think>b</think>c", "after"};
  for (const auto& piece : pieces)
    ASSERT_TRUE(chat(data(chunk({{"content", piece}}))));
  EXPECT_EQ(events(), (Events{
                          kStreaming,
                          R"(thought {"text":"plan"})",
                          R"(text {"text":"Answer"})",
                          R"(thought {"text":"still thinking"})",
                          // Two closing tags: the section ends and the piece goes on whole.
                          R"(text {"text":"a</think>b</think>c"})",
                          R"(text {"text":"after"})",
                      }));
  EXPECT_FALSE(state.in_think);
  EXPECT_EQ(state.thinking, "planstill thinking");
  EXPECT_EQ(state.text, "Answera</think>b</think>cafter");
}

TEST_F(ParserTest, ChatToolCallsAssembleByIndex) {
  const std::vector<json> deltas = {
      {{"index", 0},
       {"id", "call_a"},
       {"type", "function"},
       {"function", {{"name", "grep"}, {"arguments", "{\"q\":"}}}},
      {{"index", 2}, {"id", "call_c"}, {"function", {{"name", "ls"}, {"arguments", ""}}}},
      {{"index", 0}, {"function", {{"arguments", "\"x\"}"}}}},
      // Without an index: key 0; a later id and name replace the earlier ones.
      {{"id", "call_a2"}, {"function", {{"name", "grep2"}}}},
      {{"index", -1}, {"function", {{"arguments", 7}}}},
      "not an object",
  };
  for (const auto& delta : deltas)
    ASSERT_TRUE(chat(data(chunk({{"tool_calls", {delta}}}))));
  ASSERT_EQ(state.tool_calls.size(), 2u);
  EXPECT_EQ(state.tool_calls[0], (ToolCallEntry{"call_a2", "grep2", "{\"q\":\"x\"}", std::nullopt}));
  EXPECT_EQ(state.tool_calls[2], (ToolCallEntry{"call_c", "ls", "", std::nullopt}));
  EXPECT_EQ(events(), Events{kStreaming});
}

TEST_F(ParserTest, ChatUsageCounts) {
  struct Case {
    json usage;
    std::string event;
  };
  const std::vector<Case> cases = {
      {{{"prompt_tokens", 100},
        {"completion_tokens", 40},
        {"total_tokens", 140},
        {"prompt_tokens_details", {{"cached_tokens", 64}}},
        {"completion_tokens_details", {{"reasoning_tokens", 30}}}},
       R"({"cached_tokens":64,"candidates_tokens":10,"prompt_tokens":100,"thought_tokens":30,"total_tokens":140})"},
      // More reasoning than completion: no negative count. The flat members stand in for missing details.
      {{{"prompt_tokens", 5}, {"completion_tokens", 3}, {"reasoning_tokens", 9}, {"cached_tokens", 2}},
       R"({"cached_tokens":2,"candidates_tokens":0,"prompt_tokens":5,"thought_tokens":9,"total_tokens":0})"},
      // A fraction-form or negative count is no count; the details' value wins over the flat one.
      {{{"prompt_tokens", 12.0},
        {"completion_tokens", -1},
        {"prompt_tokens_details", {{"cached_tokens", 1}}},
        {"cached_tokens", 2},
        {"completion_tokens_details", {{"reasoning_tokens", 12.0}}}},
       R"({"cached_tokens":1,"candidates_tokens":0,"prompt_tokens":0,"thought_tokens":null,"total_tokens":0})"},
      // Counts keep their low 32 bits.
      {{{"prompt_tokens", 4294967297ull}},
       R"({"cached_tokens":null,"candidates_tokens":0,"prompt_tokens":1,"thought_tokens":null,"total_tokens":0})"},
      {"not an object",
       R"({"cached_tokens":null,"candidates_tokens":0,"prompt_tokens":0,"thought_tokens":null,"total_tokens":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage.dump());
    json value = {{"id", "c-1"}, {"choices", json::array()}, {"usage", c.usage}};
    ASSERT_TRUE(chat(data(value)));
    EXPECT_EQ(events(), Events{"usage " + c.event});
  }
  EXPECT_EQ(state.last_prompt_tokens, 0u);
}

TEST_F(ParserTest, ChatBillingNotices) {
  // A cost comment, an energy comment of an energy-billed provider, and an inference-cost chunk.
  ASSERT_EQ(chat(R"(: cost {"request_cost_usd": 0.01, "cache_savings_usd": 0.002})"), true);
  billing = {.provider_id = "neuralwatt", .energy_billing = true};
  ASSERT_EQ(chat(R"(: energy {"joules": 12.5})"), true);
  ASSERT_EQ(chat(data({{"x-opencode-type", "inference-cost"}, {"cost", "0.5"}})), true);
  ASSERT_EQ(chat(": PROCESSING"), true);

  const json cost_a = {{"request_cost_usd", 0.01},
                       {"cache_savings_usd", 0.002},
                       {"source", "nanogpt_billed"},
                       {"cost_billing", "token"}};
  const json cost_b = {{"request_cost_usd", 0.5},
                       {"cache_savings_usd", 0.0},
                       {"source", "neuralwatt_billed"},
                       {"cost_billing", "energy"}};
  EXPECT_EQ(chunks(), (std::vector<json>{
                          {{"object", "provider.comment"}, {"type", "cost"}, {"cost", cost_a}},
                          {{"object", "provider.comment"}, {"type", "energy"}, {"energy", {{"joules", 12.5}}}},
                          {{"object", "provider.comment"}, {"type", "cost"}, {"cost", cost_b}},
                      }));
  auto diagnostics = [](const json& timing) {
    return "diagnostics " + json{{"raw_chunks", json::array()},
                                 {"request_payload", nullptr},
                                 {"response_headers", json::object()},
                                 {"step", 1},
                                 {"timing", timing}}
                                .dump();
  };
  EXPECT_EQ(events(), (Events{diagnostics({{"cost", cost_a}}), diagnostics({{"energy", {{"joules", 12.5}}}}),
                              diagnostics({{"cost", cost_b}})}));
}

// --- Responses -----------------------------------------------------------------------------------------------------

TEST_F(ParserTest, ResponsesLinesWithoutEffect) {
  EXPECT_EQ(stream_parser::parse_responses_sse_line("{broken", context, state), false);
  EXPECT_EQ(responses({{"sequence_number", 1}}), true);
  EXPECT_EQ(responses("a string"), true);
  EXPECT_EQ(responses({{"type", "response.output_text.delta"}, {"delta", ""}}), true);
  EXPECT_EQ(responses({{"type", "response.output_text.done"}, {"text", "all"}}), true);
  EXPECT_EQ(responses({{"type", "response.function_call_arguments.done"}, {"output_index", 4}, {"arguments", "{}"}}),
            true);
  EXPECT_EQ(chunks(), (std::vector<json>{
                          {{"type", ""}},
                          {{"type", ""}},
                          {{"type", "response.output_text.delta"}, {"delta", ""}},
                          {{"type", "response.function_call_arguments.done"}, {"output_index", 4}, {"arguments", "{}"}},
                      }));
  EXPECT_FALSE(state.first_token_ms);
  EXPECT_TRUE(state.tool_calls.empty());
  EXPECT_EQ(events(), Events{});
}

TEST_F(ParserTest, ResponsesReasoningStartsTheClockWithoutTheStatus) {
  ASSERT_TRUE(responses({{"type", "response.reasoning_summary_text.delta"}, {"delta", "Hmm"}}));
  EXPECT_TRUE(state.first_token_ms);
  ASSERT_TRUE(responses({{"type", "response.output_text.delta"}, {"delta", "Yes"}}));
  ASSERT_TRUE(responses({{"type", "response.completed"}, {"response", {{"id", "resp_2"}, {"usage", nullptr}}}}));
  EXPECT_EQ(
      events(),
      (Events{
          R"(thought {"text":"Hmm"})",
          R"(text {"text":"Yes"})",
          R"(usage {"cached_tokens":null,"candidates_tokens":0,"prompt_tokens":0,"thought_tokens":null,"total_tokens":0})",
      }));
  EXPECT_EQ(state.response_id, "resp_2");
}

TEST_F(ParserTest, ResponsesFunctionCallEntries) {
  // Arguments before the item: the entry takes the item id, until the finished item replaces it whole.
  ASSERT_TRUE(responses({{"type", "response.function_call_arguments.delta"},
                         {"output_index", 1},
                         {"item_id", "fc_1"},
                         {"delta", "{\"a\":"}}));
  EXPECT_EQ(state.tool_calls[1], (ToolCallEntry{"fc_1", "", "{\"a\":", std::nullopt}));
  ASSERT_TRUE(responses({{"type", "response.output_item.done"},
                         {"output_index", 1},
                         {"item",
                          {{"type", "function_call"},
                           {"id", "fc_1"},
                           {"call_id", "call_9"},
                           {"name", "f"},
                           {"arguments", "{\"a\":1}"}}}}));
  EXPECT_EQ(state.tool_calls[1], (ToolCallEntry{"call_9", "f", "{\"a\":1}", std::nullopt}));

  ASSERT_TRUE(responses({{"type", "response.output_item.added"},
                         {"output_index", 0},
                         {"item", {{"type", "function_call"}, {"id", "fc_0"}, {"call_id", 5}, {"name", "g"}}}}));
  ASSERT_TRUE(responses(
      {{"type", "response.function_call_arguments.delta"}, {"output_index", 0}, {"item_id", "fc_0"}, {"delta", "{}"}}));
  EXPECT_EQ(state.tool_calls[0], (ToolCallEntry{"fc_0", "g", "{}", "fc_0"}));
  ASSERT_TRUE(
      responses({{"type", "response.function_call_arguments.done"}, {"output_index", 0}, {"arguments", "{\"b\":2}"}}));
  EXPECT_EQ(state.tool_calls[0].arguments, "{\"b\":2}");
  // A message item is no call.
  ASSERT_TRUE(
      responses({{"type", "response.output_item.added"}, {"output_index", 2}, {"item", {{"type", "message"}}}}));
  EXPECT_EQ(state.tool_calls.size(), 2u);
  EXPECT_EQ(events(), Events{kStreaming});
}

TEST_F(ParserTest, ResponsesErrorEvents) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"type", "error"}, {"code", "server_error"}, {"message", "boom"}}, "Responses API error [server_error]: boom"},
      {{{"type", "error"}, {"code", nullptr}, {"message", "boom"}}, "Responses API error [unknown]: boom"},
      {{{"type", "error"}, {"error", {{"code", "bad"}, {"message", "nested"}}}}, "Responses API error [bad]: nested"},
      {{{"type", "error"}}, "Responses API error [unknown]: Unknown error"},
      {{{"type", "response.failed"}, {"response", {{"id", "r"}}}},
       "Responses API response.failed [server_error]: Response failed (no error details provided — may be "
       "capacity/overload for the selected service tier)."},
      {{{"type", "response.failed"}, {"response", {{"error", {{"code", "rate_limit_exceeded"}}}}}},
       "Responses API response.failed [rate_limit_exceeded]: "},
      {{{"type", "response.failed"}, {"response", {{"error", nullptr}}}}, "Responses API response.failed [unknown]: "},
      {{{"type", "response.incomplete"}, {"response", {{"incomplete_details", {{"reason", "max_output_tokens"}}}}}},
       "Responses API response.incomplete: max_output_tokens"},
      {{{"type", "response.incomplete"},
        {"response", {{"incomplete_details", {{"reason", "content_filter"}, {"message", "filtered"}}}}}},
       "Responses API response.incomplete [content_filter]: filtered"},
      {{{"type", "response.incomplete"}}, "Responses API response.incomplete: unknown"},
  };
  for (const auto& [event, text] : cases) {
    auto result = responses(event);
    ASSERT_FALSE(result) << event.dump();
    EXPECT_EQ(result.error().message, text);
  }
  EXPECT_TRUE(chunks().empty());
}

TEST_F(ParserTest, ResponsesRecordsAreShortened) {
  std::string ascii(501, 'a');
  std::string multibyte = std::string(499, 'b') + "é" + "tail"; // byte 500 is inside "é"
  const json item = {{"type", "function_call"}, {"id", "fc"},           {"call_id", "c"}, {"name", "n"},
                     {"arguments", ascii},      {"status", "completed"}};
  ASSERT_TRUE(responses({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}));
  ASSERT_TRUE(
      responses({{"type", "response.function_call_arguments.done"}, {"output_index", 0}, {"arguments", multibyte}}));
  const json message = {{"type", "message"},
                        {"id", "m"},
                        {"role", "assistant"},
                        {"status", "completed"},
                        {"content",
                         {{{"type", "output_text"}, {"text", "hi"}, {"annotations", json::array()}},
                          {{"type", "refusal"}, {"refusal", "no"}}}}};
  ASSERT_TRUE(responses({{"type", "response.output_item.added"}, {"output_index", 1}, {"item", message}}));
  ASSERT_TRUE(responses({{"type", "response.output_item.added"},
                         {"output_index", 2},
                         {"item", {{"type", "reasoning"}, {"id", "rs"}, {"summary", json::array()}, {"x", 1}}}}));
  ASSERT_TRUE(responses(
      {{"type", "response.created"}, {"response", {{"id", "r"}, {"status", "queued"}, {"output", json::array()}}}}));
  ASSERT_TRUE(responses({{"type", "response.in_progress"}, {"response", "odd"}}));

  EXPECT_EQ(chunks(), (std::vector<json>{
                          {{"type", "response.output_item.done"},
                           {"output_index", 0},
                           {"item",
                            {{"type", "function_call"},
                             {"id", "fc"},
                             {"call_id", "c"},
                             {"name", "n"},
                             {"arguments", std::string(500, 'a') + "...(truncated)"}}}},
                          {{"type", "response.function_call_arguments.done"},
                           {"output_index", 0},
                           {"arguments", std::string(499, 'b') + "...(truncated)"}},
                          {{"type", "response.output_item.added"},
                           {"output_index", 1},
                           {"item",
                            {{"type", "message"},
                             {"id", "m"},
                             {"role", "assistant"},
                             {"status", "completed"},
                             {"content", {{{"text", "hi"}}, {{"type", "refusal"}}}}}}},
                          {{"type", "response.output_item.added"},
                           {"output_index", 2},
                           {"item", {{"type", "reasoning"}, {"id", "rs"}, {"summary", json::array()}}}},
                          {{"type", "response.created"}, {"response", {{"id", "r"}, {"status", "queued"}}}},
                          {{"type", "response.in_progress"}, {"response", json::object()}},
                      }));
  EXPECT_EQ(state.response_id, "r");
}

// --- shared field readers ------------------------------------------------------------------------------------------

TEST(StreamFields, ErrorFieldsOrUnknown) {
  using stream_parser::error_fields_or_unknown;
  EXPECT_FALSE(error_fields_or_unknown(nullptr));
  const std::vector<std::tuple<json, std::string, std::string>> cases = {
      {{{"message", "quota"}}, "unknown", "quota"},
      {{{"code", 500}}, "unknown", ""},
      {{{"code", "busy"}, {"message", 3}}, "busy", ""},
      {nullptr, "unknown", ""},
      {"text", "unknown", ""},
      {42, "unknown", ""},
  };
  for (const auto& [value, code, message] : cases) {
    auto fields = error_fields_or_unknown(&value);
    ASSERT_TRUE(fields) << value.dump();
    EXPECT_EQ(fields->first, code) << value.dump();
    EXPECT_EQ(fields->second, message) << value.dump();
  }
}

TEST(StreamFields, UsageCounterLooksSecondOnlyWhenTheFirstPlaceHadNothing) {
  using stream_parser::usage_counter;
  const json usage =
      json::parse(R"({"cached_tokens": 12, "twelve": 12.0, "negative": -3, "big": 18446744073709551615})");
  EXPECT_EQ(usage_counter(std::nullopt, usage, "cached_tokens"), 12u);
  EXPECT_EQ(usage_counter(7u, usage, "cached_tokens"), 7u);
  EXPECT_EQ(usage_counter(std::nullopt, usage, "twelve"), std::nullopt);
  EXPECT_EQ(usage_counter(std::nullopt, usage, "negative"), std::nullopt);
  EXPECT_EQ(usage_counter(std::nullopt, usage, "big"), 18446744073709551615ull);
  EXPECT_EQ(usage_counter(std::nullopt, usage, "missing"), std::nullopt);
  EXPECT_EQ(usage_counter(std::nullopt, nullptr, "cached_tokens"), std::nullopt);
  EXPECT_EQ(usage_counter(std::nullopt, json::array({12}), "cached_tokens"), std::nullopt);
}

// --- Interactions chunk slimming -----------------------------------------------------------------------------------

TEST(ChunkSlimming, KeepsWhatIdentifiesAnEventAndItsIncrement) {
  using stream_parser::slim_gemini_chunk;
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"([1,2])", R"([1,2])"},
      {R"("text")", R"("text")"},
      {R"({"event_type":"step.delta","index":1,"event_id":"e","delta":{"type":"thought","text":"t","signature":"s"}})",
       R"({"event_type":"step.delta","index":1,"delta":{"type":"thought","text":"t"}})"},
      {R"({"event_type":"step.delta","delta":{"type":"text","content":{"type":"text","text":"a","x":1}}})",
       R"({"event_type":"step.delta","delta":{"type":"text","content":{"text":"a"}}})"},
      {R"({"event_type":"step.delta","delta":{"type":"image","content":{"type":"image","data":"AAAA"}}})",
       R"({"event_type":"step.delta","delta":{"type":"image","content":{"type":"image"}}})"},
      {R"({"event_type":"step.delta","index":0,"delta":{"type":"arguments_delta","arguments":"{\"a"}})",
       R"({"event_type":"step.delta","index":0,"delta":{"type":"arguments_delta","arguments":"{\"a"}})"},
      {R"({"event_type":"interaction.completed","event_id":"e"})", R"({"event_type":"interaction.completed"})"},
      {R"({"event_type":"interaction.completed","interaction":{"id":"i","object":"interaction","steps":[],"usage":{"total_tokens":3,"x":1}}})",
       R"({"event_type":"interaction.completed","interaction":{"id":"i","usage":{"total_tokens":3}}})"},
      {R"({"event_type":"interaction.status_update","interaction_id":"i","status":"in_progress","event_id":"e"})",
       R"({"event_type":"interaction.status_update","interaction_id":"i","status":"in_progress"})"},
      {R"({"event_type":"interaction.created","interaction":"odd","interaction_id":"i"})",
       R"({"event_type":"interaction.created","interaction":{}})"},
      {R"({"event_type":"step.start","index":0,"step":{"type":"thought"},"event_id":"e"})",
       R"({"event_type":"step.start","index":0,"step":{"type":"thought"},"event_id":"e"})"},
      {R"({"event_type":5,"a":1})", R"({"event_type":5,"a":1})"},
  };
  for (const auto& [input, output] : cases)
    EXPECT_EQ(slim_gemini_chunk(json::parse(input)), json::parse(output)) << input;
}

} // namespace
