// The chat-completions and Responses parsers line by line: what each kind of line returns, which events it sends,
// what it leaves in the state and in the raw chunks. The recorded fixtures cover whole streams.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/chat_chunk.hpp"
#include "llm/event_recorder.hpp"
#include "llm/stream_parser.hpp"

namespace {

using namespace morvane::commands::agent;
using nlohmann::json;

// The parsers' caller: one request's state, its context and the events that reached the window.
class ParserTest : public ::testing::Test {
protected:
  // Both set-ups are needed before the first line is parsed: chunks() reads through the raw_chunks
  // pointer, and the context takes its emitter from the recorder, which is already built because
  // it is declared ahead of the context.
  ParserTest() {
    state.raw_chunks = std::make_shared<RawChunkList>();
    context = StreamContext{.emitter = recorder.emitter(),
                            .message_id = "ai-7",
                            .turn = 2,
                            .request_start = std::chrono::steady_clock::now()};
  }

  // The fixed true says that the request speaks the chat dialect; the test that passes false calls
  // the parser directly. Billing is read afresh on each call, so a test can change it between two
  // lines.
  morvane::Result<bool> chat(std::string_view line) {
    return stream_parser::UnifiedStreamParser::parse_line(line, context, true, state, billing);
  }
  // The Responses parser gets the bare JSON, with no "data: " before it. Since dump() writes valid
  // JSON, a broken line cannot be sent through this helper and has to go to the parser directly.
  morvane::Result<bool> responses(const json& event) {
    return stream_parser::parse_responses_sse_line(event.dump(), context, state);
  }

  // The agent events since the last call, each as "type payload-without-message_id".
  std::vector<std::string> events() {
    // Taking the events empties the recorder, so a test that calls this twice sees the second
    // batch alone. The payload is dumped with its members in alphabetical order, which is why the
    // expected strings list cached_tokens before prompt_tokens.
    std::vector<std::string> out;
    for (auto& event : recorder.take_agent_events()) {
      // The id is checked here once for the whole fixture and then removed, so the expected
      // strings need not repeat it. It is an EXPECT because an ASSERT cannot be used in a function
      // that returns a value.
      EXPECT_EQ(event["payload"].value("message_id", ""), "ai-7");
      event["payload"].erase("message_id");
      out.push_back(event["type"].get<std::string>() + " " + event["payload"].dump());
    }
    return out;
  }

  // A copy that leaves the list as it is: unlike events(), the count goes on growing through a
  // test.
  std::vector<json> chunks() const { return state.raw_chunks->snapshot(); }

  morvane::llm_test::EventRecorder recorder;
  StreamContext context;
  StreamState state;
  // The default is a provider billed by token. The provider id matters to the result: it becomes
  // the first part of the "source" in a recorded cost.
  sse_utils::BillingInfo billing{.provider_id = "nanogpt", .energy_billing = false};
};

using Events = std::vector<std::string>;
// The 2 is the context's turn. This status is expected once per request, just before the first
// content, and so stands first or right after an early usage event in the lists below.
const std::string kStreaming = R"(status {"message":"Turn 2... Streaming active"})";

// The extra pair of braces around the choice makes "choices" a list holding one object; with one
// pair fewer it would be the object itself.
json chunk(json delta) {
  return {{"id", "c-1"}, {"object", "chat.completion.chunk"}, {"choices", {{{"index", 0}, {"delta", delta}}}}};
}
// The blank after the colon is part of the prefix: "data:[DONE]" without it is expected to come
// back as not handled.
std::string data(const json& value) {
  return "data: " + value.dump();
}

TEST_F(ParserTest, ChatLinesThatAreNotChunks) {
  // "handled" is the value the parser returns, "recorded" the number of raw chunks this one line
  // adds. The two are independent: a JSON list is recorded yet not handled, and a comment line is
  // handled yet not recorded.
  struct Case {
    std::string line;
    bool handled;
    std::size_t recorded;
  };
  // JSON that is cut short returns false and leaves no chunk, so it is no stream error. "data:
  // [1,2]" parses, so it is recorded, but it is not an object and returns false as well.
  const std::vector<Case> cases = {
      {"", false, 0}, {"data: [DONE]", true, 0},    {"data:[DONE]", false, 0},           {": keep-alive", true, 0},
      {":", true, 0}, {"event: message", false, 0}, {"data: {\"choices\": [", false, 0}, {"data: [1,2]", false, 1},
  };
  // The state is shared by the whole loop, so the expected size is a running sum: it stays 0 until
  // the last case raises it to 1.
  std::size_t recorded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto result = chat(c.line);
    // Two questions are asked of the result: whether it is a value and not an error, and then
    // which bool it holds. A plain EXPECT_TRUE on the result would not notice a false inside it.
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.handled);
    recorded += c.recorded;
    EXPECT_EQ(chunks().size(), recorded);
  }
  // Another dialect's lines are not looked at.
  EXPECT_EQ(
      stream_parser::UnifiedStreamParser::parse_line(data(chunk({{"content", "x"}})), context, false, state, billing),
      false);
  // This covers the line with content "x" too: with the dialect flag false it sends no status and
  // no text, and sets neither the id nor the text in the state.
  EXPECT_EQ(events(), Events{});
  EXPECT_FALSE(state.response_id);
  EXPECT_EQ(state.text, "");
}

TEST_F(ParserTest, ChatErrorChunksEndTheStreamAndStayRecorded) {
  // A code counts only when it is text, so the number 429 is reported as "unknown" while its
  // message is kept. An error that is a bare string gives neither member, and both fall back to
  // their default wording.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"error", "overloaded"}}, "Server error in SSE stream [unknown]: Unknown error"},
      {{{"error", {{"code", 429}, {"message", "slow down"}}}}, "Server error in SSE stream [unknown]: slow down"},
      {{{"error", {{"code", "context_length_exceeded"}, {"message", "too long"}, {"type", "invalid_request_error"}}}},
       "Server error in SSE stream [context_length_exceeded]: too long"},
  };
  // An error result leaves the state usable, so the same state can take the three error lines one
  // after another.
  for (const auto& [value, text] : cases) {
    auto result = chat(data(value));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, text);
  }
  // The chunk is recorded before the error is returned, so the failing chunk is still there to
  // look at afterwards. Error events of the Responses parser are not recorded; see
  // ResponsesErrorEvents.
  EXPECT_EQ(chunks().size(), cases.size());
  EXPECT_EQ(events(), Events{});
}

TEST_F(ParserTest, ChatFirstContentIsReasoningTextOrToolCallsButNotRoleOrUsage) {
  // A role with empty content is how many streams open. It must not start the clock, or the time
  // to the first token would be measured to an empty chunk.
  ASSERT_TRUE(chat(data(chunk({{"role", "assistant"}, {"content", ""}}))));
  // A usage member that is null still counts as present: it sends a usage event with zero counts,
  // which is why that event comes ahead of the status below.
  json usage_only = {{"id", "c-1"}, {"choices", json::array()}, {"usage", nullptr}};
  ASSERT_TRUE(chat(data(usage_only)));
  EXPECT_FALSE(state.first_token_ms);
  // The value is 0 and not absent: the null usage has set it.
  EXPECT_EQ(state.last_prompt_tokens, 0u);

  // An empty list of tool calls is enough to count as first content. It sets first_token_ms and
  // sends the status although it creates no entry.
  ASSERT_TRUE(chat(data(chunk({{"tool_calls", json::array()}}))));
  EXPECT_TRUE(state.first_token_ms);
  // The three reasoning members are read one by one, each sending its own thought. The empty
  // "thinking" sends nothing, so "a" and "b" follow each other directly.
  ASSERT_TRUE(chat(data(chunk({{"reasoning_content", "a"}, {"thinking", ""}, {"reasoning", "b"}}))));
  EXPECT_EQ(
      events(),
      (Events{
          R"(usage {"cached_tokens":null,"candidates_tokens":0,"prompt_tokens":0,"thought_tokens":null,"total_tokens":0})",
          kStreaming,
          R"(thought {"text":"a"})",
          R"(thought {"text":"b"})",
      }));
  // The pieces are joined with nothing between them, in the order in which their events went out.
  EXPECT_EQ(state.thinking, "ab");
  EXPECT_EQ(state.response_id, "c-1");
}

TEST_F(ParserTest, ChatThinkSectionsAcrossChunks) {
  // The pieces cover a section opened and closed within one chunk, one opened by a bare tag, one
  // continued without tags, and an ending with two closing tags. They must run in this order,
  // since in_think carries over from piece to piece.
  const std::vector<std::string> pieces = {"<think>plan</think>Answer", "<think>", "still thinking",
                                           "a</think>b</think>c", "after"};
  for (const auto& piece : pieces)
    ASSERT_TRUE(chat(data(chunk({{"content", piece}}))));
  // The bare "<think>" has no event of its own: it changes the state and there is no text to send
  // yet.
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
  // The "a" before the two closing tags is missing here because that piece went to the answer
  // whole. Had it been split at the first tag, this would end in "a".
  EXPECT_EQ(state.thinking, "planstill thinking");
  EXPECT_EQ(state.text, "Answera</think>b</think>cafter");
}

TEST_F(ParserTest, ChatToolCallsAssembleByIndex) {
  // The arguments of index 0 arrive in two fragments, {"q": and "x"}, which join to {"q":"x"}.
  // Index 2 comes without an index 1, so the indexes need not be contiguous. Arguments that are
  // the number 7 add nothing, and an entry that is not an object is passed over.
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
  // One chunk per fragment, so what is tested is the assembly across chunks. Several calls in a
  // single chunk are covered by the comparison of the text and tree readings.
  for (const auto& delta : deltas)
    ASSERT_TRUE(chat(data(chunk({{"tool_calls", {delta}}}))));
  // Two entries, under keys 0 and 2: the index -1 has not made one of its own.
  ASSERT_EQ(state.tool_calls.size(), 2u);
  // The later id and name took the place of the earlier ones, while the arguments were appended.
  // The fourth member stays empty in chat streams; the Responses parser fills it with the item's
  // id.
  EXPECT_EQ(state.tool_calls[0], (ToolCallEntry{"call_a2", "grep2", "{\"q\":\"x\"}", std::nullopt}));
  EXPECT_EQ(state.tool_calls[2], (ToolCallEntry{"call_c", "ls", "", std::nullopt}));
  // Fragments send no event of their own. The status alone goes out, at the first of them, since a
  // tool call counts as first content.
  EXPECT_EQ(events(), Events{kStreaming});
}

TEST_F(ParserTest, ChatUsageCounts) {
  // "event" is the payload of the usage event without its type, which the loop puts in front.
  struct Case {
    json usage;
    std::string event;
  };
  // In the first case 100 + 40 is the total of 140, so the 30 reasoning tokens are part of the 40
  // and the answer's own count is 40 - 30 = 10. In the second 390 + 26 + 77 is 493, so the
  // reasoning stands beside the completion and 26 is kept as it is. A missing total is reported as
  // 0, not added up. 4294967297 is 2^32 + 1, so its low 32 bits are 1.
  const std::vector<Case> cases = {
      {{{"prompt_tokens", 100},
        {"completion_tokens", 40},
        {"total_tokens", 140},
        {"prompt_tokens_details", {{"cached_tokens", 64}}},
        {"completion_tokens_details", {{"reasoning_tokens", 30}}}},
       R"({"cached_tokens":64,"candidates_tokens":10,"prompt_tokens":100,"thought_tokens":30,"total_tokens":140})"},
      // Reasoning counted beside the completion tokens (xAI): the total adds it, and the completion count is the
      // answer's own.
      {{{"prompt_tokens", 390},
        {"completion_tokens", 26},
        {"total_tokens", 493},
        {"completion_tokens_details", {{"reasoning_tokens", 77}}}},
       R"({"cached_tokens":null,"candidates_tokens":26,"prompt_tokens":390,"thought_tokens":77,"total_tokens":493})"},
      // More reasoning than completion cannot be inside it: no negative or zero count. The flat members stand in
      // for missing details.
      {{{"prompt_tokens", 5}, {"completion_tokens", 3}, {"reasoning_tokens", 9}, {"cached_tokens", 2}},
       R"({"cached_tokens":2,"candidates_tokens":3,"prompt_tokens":5,"thought_tokens":9,"total_tokens":0})"},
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
    // With no choices there is no content, so the usage event is the sole event that the
    // comparison has to expect.
    json value = {{"id", "c-1"}, {"choices", json::array()}, {"usage", c.usage}};
    ASSERT_TRUE(chat(data(value)));
    // The exact match also shows that counts are not added up: the event carries the numbers of
    // its own line, whatever the lines before it held.
    EXPECT_EQ(events(), Events{"usage " + c.event});
  }
  // The last usage seen decides. The 0 comes from the final case, whose usage is not an object,
  // and has replaced the 1 of the case before it.
  EXPECT_EQ(state.last_prompt_tokens, 0u);
}

TEST_F(ParserTest, ChatBillingNotices) {
  // A cost comment, an energy comment of an energy-billed provider, and an inference-cost chunk.
  ASSERT_EQ(chat(R"(: cost {"request_cost_usd": 0.01, "cache_savings_usd": 0.002})"), true);
  // Changing the billing between lines changes how the next costs are labelled: the source goes
  // from "nanogpt_billed" to "neuralwatt_billed" and cost_billing from "token" to "energy".
  billing = {.provider_id = "neuralwatt", .energy_billing = true};
  ASSERT_EQ(chat(R"(: energy {"joules": 12.5})"), true);
  // The cost is written as text here and must come out as the number 0.5. Such a chunk is turned
  // into the same kind of cost note as the comment line, not recorded in the form in which it
  // arrived.
  ASSERT_EQ(chat(data({{"x-opencode-type", "inference-cost"}, {"cost", "0.5"}})), true);
  // A comment that is neither a cost nor an energy note is handled and then dropped: it adds no
  // chunk and no event, so four lines leave three of each.
  ASSERT_EQ(chat(": PROCESSING"), true);

  const json cost_a = {{"request_cost_usd", 0.01},
                       {"cache_savings_usd", 0.002},
                       {"source", "nanogpt_billed"},
                       {"cost_billing", "token"}};
  // The chunk names no cache savings, and the cost carries 0.0 for them instead of leaving the
  // member out.
  const json cost_b = {{"request_cost_usd", 0.5},
                       {"cache_savings_usd", 0.0},
                       {"source", "neuralwatt_billed"},
                       {"cost_billing", "energy"}};
  // Both sorts of comment are recorded as JSON objects marked "provider.comment", so they can sit
  // in one list with the ordinary chunks.
  EXPECT_EQ(chunks(), (std::vector<json>{
                          {{"object", "provider.comment"}, {"type", "cost"}, {"cost", cost_a}},
                          {{"object", "provider.comment"}, {"type", "energy"}, {"energy", {{"joules", 12.5}}}},
                          {{"object", "provider.comment"}, {"type", "cost"}, {"cost", cost_b}},
                      }));
  // The payload around the timing is the same for the three notices. Its raw_chunks list is empty
  // even though notes have been recorded by then, and step is 1 where the context's turn is 2.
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

// An ordinary chunk past the ones a request keeps whole is read from its text, not its tree. The two readings must
// not differ in anything: what the line returns, the events, the state and the merged chunk. Each line goes to two
// requests, one that keeps every chunk whole (so each is read from its tree) and one that keeps only the first few,
// in sequence, so pieces that build on earlier chunks (tool-call fragments, think sections) are compared too.
// `from_text` says whether the text reading takes the line at all: a common shape that stops being read so would
// only be slower, an odd one read so must still agree.
TEST(ChatChunkFromText, AgreesWithTheTreeOnEveryLine) {
  // "from_text" is checked against read_chat_chunk directly, since parse_line gives the same
  // result by either way and would not show which reading was used.
  struct Case {
    std::string name;
    std::string line;
    bool from_text;
  };
  // The brackets are the value of "x" inside the chunk's own object, which adds one level: 127
  // lists make a depth of 128, which is read, and 128 lists make 129, which is not.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // The order is part of the test. The id that is not text must come before an id that is, while
  // response_id is still unset; the three think cases form one section; the tool call fragments
  // need the call that starts them. The cases marked false go back to the tree: some are broken
  // JSON, others hold members such as usage, errors or refusals that the text reading leaves
  // alone. A new case that adds text, thoughts or calls also changes the totals checked at the
  // end.
  const std::vector<Case> cases = {
      {"id that is not text comes before any text id",
       R"(data: {"id":7,"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
       true},
      {"openai shape",
       R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1735689600,"model":"m-1",)"
       R"("system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"content":"Hello"},"logprobs":null,)"
       R"("finish_reason":null}]})",
       true},
      {"escapes", R"(data: {"choices":[{"delta":{"content":"a\nb \"q\" \\ \t \u00e9 \/ end"}}]})", true},
      {"surrogate pair", R"(data: {"choices":[{"delta":{"content":" \ud83d\udc4b!"}}]})", true},
      {"lone surrogate", R"(data: {"choices":[{"delta":{"content":"\ud83d"}}]})", false},
      {"raw UTF-8", "data: {\"choices\":[{\"delta\":{\"content\":\" caf\xC3\xA9 \xF0\x9F\x91\x8B\"}}]}", true},
      {"raw control character", "data: {\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", false},
      {"members in another order",
       R"(data: {"choices":[{"finish_reason":null,"delta":{"content":" order"},"index":0}],"model":"m-2","id":"x"})",
       true},
      {"unknown members everywhere",
       R"(data: {"provider":"p","citations":[{"url":"u","n":[1,2.5e3,-0,true,null]}],"choices":[{"index":0,)"
       R"("native_finish_reason":null,"logprobs":{"content":[]},"delta":{"role":"assistant","refusal":null,)"
       R"("annotations":[],"content":" more"}}],"usage_hint":{"usage":1}})",
       true},
      {"blanks between tokens",
       "data: { \"choices\" : [ { \"delta\" : { \"content\" : \" sp\" } } ] , \"id\" : \"y\" }", true},
      {"key written with an escape", R"(data: {"choices":[{"delta":{"con\u0074ent":" key"}}]})", true},
      {"nulls",
       R"(data: {"id":null,"model":null,"choices":[{"delta":{"content":null,"reasoning":null},)"
       R"("finish_reason":null}]})",
       true},
      {"reasoning members in reverse order",
       R"(data: {"choices":[{"delta":{"reasoning":"c","thinking":"b","reasoning_content":"a"}}]})", true},
      {"empty and non-text reasoning", R"(data: {"choices":[{"delta":{"reasoning":"","thinking":5}}]})", true},
      {"think opens", R"(data: {"choices":[{"delta":{"content":"<think>plan"}}]})", true},
      {"think goes on", R"(data: {"choices":[{"delta":{"content":" more plan"}}]})", true},
      {"think closes", R"(data: {"choices":[{"delta":{"content":"done</think>answer"}}]})", true},
      {"tool call starts",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
       R"("function":{"name":"read_file","arguments":""}}]}}]})",
       true},
      {"tool call fragment",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}]}}]})", true},
      {"two tool calls in one chunk",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_2","function":{"name":"ls"}},)"
       R"({"function":{"arguments":"\"a.txt\"}"},"index":0}]}}]})",
       true},
      {"tool call indexes that are not counts",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"m"}},{"index":-1,"id":"n"},)"
       R"({"index":2.5,"function":{"name":"f"}},{"index":"3","function":"x"},{"index":-0,"id":7}]}}]})",
       true},
      {"tool calls empty", R"(data: {"choices":[{"delta":{"tool_calls":[]}}]})", true},
      {"tool calls null", R"(data: {"choices":[{"delta":{"tool_calls":null,"content":"t"}}]})", true},
      {"tool call that is not an object", R"(data: {"choices":[{"delta":{"tool_calls":[1]}}]})", false},
      {"finish reason", R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", true},
      {"finish reason null text", R"(data: {"choices":[{"delta":{},"finish_reason":"null"}]})", true},
      {"no delta", R"(data: {"choices":[{"finish_reason":"length"}]})", true},
      {"delta that is not an object", R"(data: {"choices":[{"delta":"x"}]})", true},
      {"no choices", R"(data: {"id":"z","choices":[]})", true},
      {"choices not a list", R"(data: {"choices":{"delta":{"content":"no"}}})", true},
      {"second choice ignored", R"(data: {"choices":[{"delta":{"content":" one"}},{"delta":{"content":" two"}}]})",
       true},
      {"choice that is not an object", R"(data: {"choices":[null]})", false},
      {"repeated member", R"(data: {"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {"repeated choices", R"(data: {"choices":[],"choices":[{"delta":{"content":"c"}}]})", false},
      {"model that is not text", R"(data: {"model":{"name":"m"},"choices":[]})", false},
      {"usage", R"(data: {"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})", false},
      {"usage null", R"(data: {"choices":[],"usage":null})", false},
      {"billing note", R"(data: {"object":"provider.comment","type":"energy","energy":2})", false},
      {"inference cost", R"(data: {"x-opencode-type":"inference-cost","cost":"0.5"})", false},
      {"error", R"(data: {"error":{"code":"overloaded","message":"busy"}})", false},
      {"nesting at the limit", R"(data: {"x":)" + deep_ok + R"(,"choices":[{"delta":{"content":" deep"}}]})", true},
      {"nesting past the limit", R"(data: {"x":)" + too_deep + R"(,"choices":[]})", false},
      {"number out of range", R"(data: {"created":1e400,"choices":[]})", false},
      {"trailing characters", R"(data: {"choices":[]} x)", false},
      {"cut short", R"(data: {"choices":[{"delta":{"content":"cu)", false},
      {"not an object", R"(data: [{"delta":{"content":"arr"}}])", false},
      {"refusal and reasoning details null",
       R"(data: {"choices":[{"delta":{"refusal":null,"reasoning_details":null}}]})", true},
      {"refusal", R"(data: {"choices":[{"delta":{"content":null,"refusal":" no"}}]})", false},
      {"reasoning details",
       R"(data: {"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"r","index":0}]}}]})",
       false},
      {"text after the tree reading", R"(data: {"choices":[{"delta":{"content":" last"}}]})", true},
  };

  // One recorder serves both requests. This works because the events are taken after each single
  // line, before the other request reads it.
  morvane::llm_test::EventRecorder recorder;
  const StreamContext context{.emitter = recorder.emitter(),
                              .message_id = "ai-9",
                              .turn = 1,
                              .request_start = std::chrono::steady_clock::now()};
  const sse_utils::BillingInfo billing{.provider_id = "openrouter", .energy_billing = false};
  StreamState tree, text;
  // The flag is the one difference between the two requests: true keeps every chunk whole, false
  // only the first kFirstKept.
  tree.raw_chunks = std::make_shared<RawChunkList>(true);
  text.raw_chunks = std::make_shared<RawChunkList>(false);
  // Uses up the places for whole chunks, so that the first case is already past them and can be
  // read from its text. The tree request gets the same chunks, or the merged results and the sizes
  // would differ from the start.
  for (std::size_t i = 0; i < RawChunkList::kFirstKept; ++i) {
    const json first = {{"id", "first"}, {"choices", json::array()}};
    tree.raw_chunks->push(first);
    text.raw_chunks->push(first);
  }
  // A handled flag and an error message are both turned into JSON, so one comparison covers either
  // outcome, and an error on one side against a value on the other shows up as a difference.
  const auto read = [&](const std::string& line, StreamState& state) {
    auto result = stream_parser::UnifiedStreamParser::parse_line(line, context, true, state, billing);
    return std::pair{result ? json(*result) : json(result.error().message), recorder.take_agent_events()};
  };
  // "none" stands for a value that is absent, so that it cannot be mistaken for one that is
  // present and holds JSON null.
  const auto merged = [](const StreamState& state) {
    const auto result = state.raw_chunks->merged();
    return json{{"list", result.list},
                {"usage", result.usage ? *result.usage : json("none")},
                {"model", result.model ? *result.model : json("none")},
                {"count", result.chunk_count}};
  };
  // The time to the first token is compared by presence alone, because the two requests read the
  // line at slightly different moments. Calls are listed in the order of their index.
  const auto read_state = [](const StreamState& state) {
    json calls = json::array();
    for (const auto& [index, call] : state.tool_calls)
      calls.push_back({index, call.id, call.name, call.arguments});
    return json{state.text,
                state.thinking,
                state.response_id ? json(*state.response_id) : json(),
                state.in_think,
                state.first_token_ms.has_value(),
                state.last_prompt_tokens ? json(*state.last_prompt_tokens) : json(),
                calls,
                state.refusal,
                state.cut_at_token_limit,
                state.reasoning_details};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.line.starts_with("data: "));
    // Skips the six characters of "data: ", which the line above has made sure of; the reader
    // takes the JSON alone. No value means that the line is left to the tree.
    EXPECT_EQ(stream_parser::read_chat_chunk(std::string_view(c.line).substr(6)).has_value(), c.from_text);
    // Both requests read the same line before the next one comes, so the first difference is
    // reported under the name of the case that caused it, although later cases build on the same
    // state.
    const auto from_tree = read(c.line, tree);
    const auto from_text = read(c.line, text);
    EXPECT_EQ(from_text.first, from_tree.first);
    EXPECT_EQ(from_text.second, from_tree.second);
    EXPECT_EQ(read_state(text), read_state(tree));
    // Merged again after each line, not just at the end, so two differences that cancel each other
    // out later are still noticed.
    EXPECT_EQ(merged(text), merged(tree));
    EXPECT_EQ(text.raw_chunks->size(), tree.raw_chunks->size());
  }
  // The sequence above reached every kind of state it compares.
  EXPECT_EQ(tree.text, "Helloa\nb \"q\" \\ \t \u00e9 / end \U0001F44B! caf\u00e9 \U0001F44B order more sp keyanswert "
                       "onebc deep no last");
  // The " no" of the refusal is also in the text above, as a refusal is answer text with a mark.
  // The "bc" there comes from the two cases with repeated members, where the last one wins: "b" of
  // the contents "a" and "b", then "c" of the second list of choices.
  EXPECT_TRUE(tree.refusal);
  // Set by the case whose finish_reason is "length"; that chunk has no delta at all.
  EXPECT_TRUE(tree.cut_at_token_limit);
  // One entry from the chunk with a list. The null of the earlier case has added none.
  EXPECT_EQ(tree.reasoning_details.size(), 1u);
  // "abc" comes from a chunk whose members stand in the order c, b, a: the reading order is fixed
  // and does not follow the line. The rest is the think section that runs over three chunks.
  EXPECT_EQ(tree.thinking, "abcplan more plandone");
  // Keys 0 and 1. A missing index, -1, 2.5, "3" and -0 all go to key 0, so the odd indexes have
  // added no entry.
  EXPECT_EQ(tree.tool_calls.size(), 2u);
}

// A chunk whose bytes around its one piece of text are those of the last chunk read whole is read in that chunk's
// frame: it must read exactly as when read whole, whatever its piece holds and wherever its bytes differ, and every
// text it gives must lie in its own line or its own decoded texts (never in an earlier line). The lines go through
// one frame in order; each is also read on its own.
TEST(ChatChunkFromText, ChunksInTheLastOnesFrameReadAsWhenReadWhole) {
  // The bytes up to the choices, shared by the content and the reasoning chunks, so that these
  // differ in the member's name and not in what comes before it.
  const std::string id = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1735689600,"model":"m-1",)";
  // Ends right after the colon. The piece brings its own quotes, which lets a case put null, a
  // number, an object or further members in its place.
  const std::string open = id + R"("choices":[{"index":0,"delta":{"content":)";
  // The first brace closes the delta, so members smuggled in with the piece still belong to the
  // delta.
  const std::string close = R"(},"logprobs":null,"finish_reason":null}]})";
  const auto content = [&](const std::string& piece) { return open + piece + close; };
  const auto reasoning = [&](const std::string& piece) {
    return id + R"("choices":[{"index":0,"delta":{"reasoning_content":)" + piece + close;
  };
  struct Case {
    std::string name, text;
  };
  // The order matters, because a chunk read whole becomes the frame for the next. Failed lines are
  // followed by a good one, to show that the frame survives or is rebuilt. The cases of the same
  // length guard against comparing lengths alone: "stop" and "done" have four letters each, "]]"
  // replaces "]}", and "mode_" replaces "model", so that the text after it must no longer be taken
  // as the model.
  const std::vector<Case> cases = {
      {"first", content(R"("Hello")")},
      {"plain", content(R"(" world")")},
      {"empty", content(R"("")")},
      {"longer than the last", content(R"(" a piece of text longer than any before it, past eight bytes")")},
      {"escapes", content(R"("a\"b\\c\n\t\/\u00e9 \ud83d\udc4b")")},
      {"raw UTF-8", content("\" caf\xC3\xA9 \xF0\x9F\x91\x8B\"")},
      {"not UTF-8", content("\"a\xFF\"")},
      {"raw control character", content("\"a\x01\"")},
      {"lone surrogate", content(R"("\ud83d")")},
      {"bad escape", content(R"("\q")")},
      {"the frame's bytes escaped inside", content(R"("},\"logprobs\":null,\"finish_reason\":null}]}")")},
      {"a quote ends the piece early", content(R"("a"b")")},
      {"two strings where the piece was", content(R"("a","content":"b")")},
      {"a piece that is not a string", content("null")},
      {"a number piece", content("5")},
      {"an object piece", content(R"({"text":"x"})")},
      {"blank before the piece", open + R"( "x")" + close},
      {"cut inside the piece", content(R"("abc)")},
      {"nothing after the piece", open + R"("x")"},
      {"text after the chunk", content(R"("x")") + " x"},
      {"after the failures", content(R"(" again")")},
      {"another id", R"({"id":"chatcmpl-2","choices":[{"delta":{"content":"two"}}]})"},
      {"in the new frame", R"({"id":"chatcmpl-2","choices":[{"delta":{"content":"three, longer"}}]})"},
      {"the first frame again", content(R"(" back")")},
      {"finish reason", open + R"("")" + R"(},"logprobs":null,"finish_reason":"stop"}]})"},
      {"in the finish reason's frame", open + R"(" after")" + R"(},"logprobs":null,"finish_reason":"stop"}]})"},
      {"another finish reason as long", open + R"(" x")" + R"(},"logprobs":null,"finish_reason":"done"}]})"},
      {"the same length broken after the piece", open + R"(" y")" + R"(},"logprobs":null,"finish_reason":"done"}]])"},
      {"the same length with another member before the piece",
       R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1735689600,"mode_":"m-1",)"
       R"("choices":[{"index":0,"delta":{"content":" z"},"logprobs":null,"finish_reason":"done"}]})"},
      {"reasoning", reasoning(R"("think")")},
      {"reasoning goes on", reasoning(R"(" more \"quoted\"")")},
      {"content where the reasoning was", content(R"("answer")")},
      {"content and reasoning", open + R"("a","reasoning":"b")" + close},
      {"content and reasoning again", open + R"("c","reasoning":"d")" + close},
      {"the same content, other reasoning", open + R"("c","reasoning":"e")" + close},
      {"content with a tool call", open + R"("x","tool_calls":[{"index":0,"function":{"arguments":"{"}}])" + close},
      {"other content, the same tool call",
       open + R"("yz","tool_calls":[{"index":0,"function":{"arguments":"{"}}])" + close},
      {"a tool call", open + R"(null,"tool_calls":[{"index":0,"id":"call_1","function":{"arguments":"{"}}])" + close},
      {"another tool call", open + R"(null,"tool_calls":[{"index":0,"function":{"arguments":"}"}}])" + close},
      {"the last", content(R"(" end")")},
  };
  // Turns a reading into JSON that can be compared and printed. A line that is not read gives a
  // text of its own, so it differs from a chunk in which nothing is set. The decoded texts are
  // left out, since they are storage and not part of what was read.
  const auto describe = [](const std::optional<stream_parser::ChatChunk>& chunk) {
    if (!chunk)
      return json("not read");
    // An absent text becomes null and an empty one "", so the comparison keeps the two apart.
    const auto text = [](const std::optional<std::string_view>& view) { return view ? json(*view) : json(); };
    json calls = json::array();
    for (const auto& call : chunk->tool_calls)
      calls.push_back({call.index, text(call.id), text(call.name), text(call.arguments)});
    return json{text(chunk->id),           text(chunk->model),
                chunk->has_choice,         chunk->has_delta,
                text(chunk->content),      text(chunk->reasoning[0]),
                text(chunk->reasoning[1]), text(chunk->reasoning[2]),
                chunk->has_tool_calls,     calls,
                text(chunk->finish_reason)};
  };
  // Every text of the chunk lies in its line or in one of its decoded texts.
  const auto owned = [](const stream_parser::ChatChunk& chunk, std::string_view line) {
    // Compares addresses, not characters: equal bytes in some other buffer do not count. The end
    // is included, so an empty text right at the end of the line still lies in it.
    const auto in = [](std::string_view view, std::string_view text) {
      return view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size();
    };
    // Lists the places where a chunk can hold a text, to which the loop adds those of the tool
    // calls. A text member added to the chunk has to be added here too, or a dangling one would go
    // unnoticed.
    std::vector<std::optional<std::string_view>> views = {chunk.id,           chunk.model,        chunk.content,
                                                          chunk.reasoning[0], chunk.reasoning[1], chunk.reasoning[2],
                                                          chunk.finish_reason};
    for (const auto& call : chunk.tool_calls)
      views.insert(views.end(), {call.id, call.name, call.arguments});
    for (const auto& view : views) {
      // An absent text has no address to check. For the others the line is tried first, as a piece
      // without escapes can be shown straight from it.
      if (!view || in(*view, line))
        continue;
      bool decoded = false;
      for (const auto& text : chunk.decoded)
        decoded = decoded || in(*view, text);
      if (!decoded)
        return false;
    }
    return true;
  };
  // Declared outside the loop on purpose: the frame left by one case is what the next is read
  // against.
  stream_parser::ChatChunkFrame frame;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of its own, so that a text left pointing into an earlier line cannot read the same bytes by chance.
    const std::string line = c.text;
    // The line must outlive this result, whose texts point into it; it is declared first in the
    // same pass of the loop and so is destroyed last.
    const auto framed = frame.read(line);
    // read_chat_chunk keeps nothing from line to line, so it gives the reading against which the
    // framed one is measured. Lines that cannot be read must fail in both.
    EXPECT_EQ(describe(framed), describe(stream_parser::read_chat_chunk(line)));
    if (framed) {
      EXPECT_TRUE(owned(*framed, line));
    }
  }
}

// --- Responses -----------------------------------------------------------------------------------------------------

TEST_F(ParserTest, ResponsesLinesWithoutEffect) {
  // Broken JSON is reported as not handled, not as an error, the same as in the chat parser.
  EXPECT_EQ(stream_parser::parse_responses_sse_line("{broken", context, state), false);
  // An event without a type is still handled, and recorded with an empty type; its sequence number
  // is not kept. A bare JSON string ends up as the same record.
  EXPECT_EQ(responses({{"sequence_number", 1}}), true);
  EXPECT_EQ(responses("a string"), true);
  EXPECT_EQ(responses({{"type", "response.output_text.delta"}, {"delta", ""}}), true);
  // The finished text repeats what the deltas have already brought, so it is neither sent nor
  // recorded: the list below has four entries for the five events that parse.
  EXPECT_EQ(responses({{"type", "response.output_text.done"}, {"text", "all"}}), true);
  // No call is known at output index 4. The finished arguments are recorded but do not create an
  // entry, as the empty tool_calls below confirms.
  EXPECT_EQ(responses({{"type", "response.function_call_arguments.done"}, {"output_index", 4}, {"arguments", "{}"}}),
            true);
  EXPECT_EQ(chunks(), (std::vector<json>{
                          {{"type", ""}},
                          {{"type", ""}},
                          {{"type", "response.output_text.delta"}, {"delta", ""}},
                          {{"type", "response.function_call_arguments.done"}, {"output_index", 4}, {"arguments", "{}"}},
                      }));
  // The empty delta was recorded but is no content, so the clock has not started.
  EXPECT_FALSE(state.first_token_ms);
  EXPECT_TRUE(state.tool_calls.empty());
  EXPECT_EQ(events(), Events{});
}

TEST_F(ParserTest, ResponsesReasoningStartsTheClockWithoutTheStatus) {
  // Reasoning sets first_token_ms but sends no status. The text that follows finds the clock
  // running, so the status is left out of this stream altogether.
  ASSERT_TRUE(responses({{"type", "response.reasoning_summary_text.delta"}, {"delta", "Hmm"}}));
  EXPECT_TRUE(state.first_token_ms);
  ASSERT_TRUE(responses({{"type", "response.output_text.delta"}, {"delta", "Yes"}}));
  // As in the chat parser, a usage of null gives an event with zero counts. The response's id is
  // taken from this event too.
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
  // With the item not yet seen there is no name, and the item id stands in for the call id, so the
  // fragment is not lost.
  EXPECT_EQ(state.tool_calls[1], (ToolCallEntry{"fc_1", "", "{\"a\":", std::nullopt}));
  // The item brings the arguments complete. They have to replace the fragment and not follow it,
  // or the result would be {"a":{"a":1}.
  ASSERT_TRUE(responses({{"type", "response.output_item.done"},
                         {"output_index", 1},
                         {"item",
                          {{"type", "function_call"},
                           {"id", "fc_1"},
                           {"call_id", "call_9"},
                           {"name", "f"},
                           {"arguments", "{\"a\":1}"}}}}));
  EXPECT_EQ(state.tool_calls[1], (ToolCallEntry{"call_9", "f", "{\"a\":1}", std::nullopt}));

  // The call_id is a number and so does not count; the item's own id takes its place as the id of
  // the entry.
  ASSERT_TRUE(responses({{"type", "response.output_item.added"},
                         {"output_index", 0},
                         {"item", {{"type", "function_call"}, {"id", "fc_0"}, {"call_id", 5}, {"name", "g"}}}}));
  ASSERT_TRUE(responses(
      {{"type", "response.function_call_arguments.delta"}, {"output_index", 0}, {"item_id", "fc_0"}, {"delta", "{}"}}));
  EXPECT_EQ(state.tool_calls[0], (ToolCallEntry{"fc_0", "g", "{}", "fc_0"}));
  // The finished arguments win over the collected ones: "{}" is replaced as a whole, not extended.
  ASSERT_TRUE(
      responses({{"type", "response.function_call_arguments.done"}, {"output_index", 0}, {"arguments", "{\"b\":2}"}}));
  EXPECT_EQ(state.tool_calls[0].arguments, "{\"b\":2}");
  // A message item is no call.
  ASSERT_TRUE(
      responses({{"type", "response.output_item.added"}, {"output_index", 2}, {"item", {{"type", "message"}}}}));
  // Output index 2 was a message, so there are still the two calls at 0 and 1.
  EXPECT_EQ(state.tool_calls.size(), 2u);
  // The first arguments fragment sent the status. The later items and fragments, of either call,
  // send nothing more.
  EXPECT_EQ(events(), Events{kStreaming});
}

TEST_F(ParserTest, ResponsesErrorEvents) {
  // An "error" event may carry its code and message at the top or inside "error". For
  // "response.failed" it matters whether the error is missing, which gives server_error and a long
  // explanation, or present but null, which gives "unknown" and an empty message. An incomplete
  // response shows its reason without brackets when there is no message, and as a code in brackets
  // when there is one.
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
      {{{"type", "response.incomplete"}, {"response", {{"incomplete_details", {{"reason", "interrupted"}}}}}},
       "Responses API response.incomplete: interrupted"},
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
  // Unlike the chat parser, this one returns the error without recording the event.
  EXPECT_TRUE(chunks().empty());
}

// A refusal is the answer's text, marked; the output token limit ends the answer as whole as it goes, with its usage.
TEST_F(ParserTest, ResponsesRefusalsAndTheTokenLimit) {
  // The refusal comes in pieces like ordinary text, and each piece sends a text event.
  for (const char* piece : {"I'm sorry,", " no."})
    ASSERT_TRUE(responses({{"type", "response.refusal.delta"}, {"item_id", "msg_1"}, {"delta", piece}}));
  // Brings the whole refusal again. Appending it would double the text, so it must change neither
  // the text nor the events.
  ASSERT_TRUE(responses({{"type", "response.refusal.done"}, {"refusal", "I'm sorry, no."}}));
  EXPECT_EQ(state.text, "I'm sorry, no.");
  EXPECT_TRUE(state.refusal);
  EXPECT_FALSE(state.cut_at_token_limit);
  EXPECT_EQ(events(), (Events{kStreaming, R"(text {"text":"I'm sorry,"})", R"(text {"text":" no."})"}));

  // The same event type is an error for other reasons, as ResponsesErrorEvents shows. For
  // max_output_tokens it is a success, so that the text received so far, the id and the usage are
  // kept.
  ASSERT_TRUE(responses({{"type", "response.incomplete"},
                         {"response",
                          {{"id", "resp_cut"},
                           {"status", "incomplete"},
                           {"incomplete_details", {{"reason", "max_output_tokens"}}},
                           {"usage", {{"input_tokens", 9}, {"output_tokens", 16}, {"total_tokens", 25}}}}}}));
  EXPECT_TRUE(state.cut_at_token_limit);
  EXPECT_EQ(state.response_id, "resp_cut");
  // The usage stays in the state as well as going out as an event, so it can still be read once
  // the stream has ended.
  EXPECT_EQ(state.usage->candidates_tokens, 16u);
  EXPECT_EQ(
      events(),
      Events{
          R"(usage {"cached_tokens":null,"candidates_tokens":16,"prompt_tokens":9,"thought_tokens":null,"total_tokens":25})"});
  // The recorded chunk keeps the reason, so the raw chunks still tell why the answer stops short.
  EXPECT_EQ(chunks().back()["response"]["incomplete_details"]["reason"], "max_output_tokens");
}

TEST_F(ParserTest, ResponsesRecordsAreShortened) {
  // One byte over the limit of 500, the shortest text that has to be cut.
  std::string ascii(501, 'a');
  // The é takes two bytes, the 500th and the 501st. A cut after 500 bytes would leave half a
  // character and invalid UTF-8, so the record goes back to the 499 bytes before it.
  std::string multibyte = std::string(499, 'b') + "é" + "tail"; // byte 500 is inside "é"
  const json item = {{"type", "function_call"}, {"id", "fc"},           {"call_id", "c"}, {"name", "n"},
                     {"arguments", ascii},      {"status", "completed"}};
  ASSERT_TRUE(responses({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}));
  ASSERT_TRUE(
      responses({{"type", "response.function_call_arguments.done"}, {"output_index", 0}, {"arguments", multibyte}}));
  // Of the parts of a message, a text part keeps just its text and a refusal part just its type,
  // so annotations and the refusal's wording do not reach the record.
  const json message = {{"type", "message"},
                        {"id", "m"},
                        {"role", "assistant"},
                        {"status", "completed"},
                        {"content",
                         {{{"type", "output_text"}, {"text", "hi"}, {"annotations", json::array()}},
                          {{"type", "refusal"}, {"refusal", "no"}}}}};
  ASSERT_TRUE(responses({{"type", "response.output_item.added"}, {"output_index", 1}, {"item", message}}));
  // The unknown member "x" must be gone from the record, while the empty summary stays, since it
  // is one of the members kept for reasoning.
  ASSERT_TRUE(responses({{"type", "response.output_item.added"},
                         {"output_index", 2},
                         {"item", {{"type", "reasoning"}, {"id", "rs"}, {"summary", json::array()}, {"x", 1}}}}));
  // The output list is dropped and the id and status stay. The id also becomes the state's
  // response_id.
  ASSERT_TRUE(responses(
      {{"type", "response.created"}, {"response", {{"id", "r"}, {"status", "queued"}, {"output", json::array()}}}}));
  // A response that is not an object is recorded as an empty one, and leaves the id from the event
  // before it in place, as the last check shows.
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
  // A null pointer means that there is no error member, and gives no value. The JSON null among
  // the cases below is a member that is there, and gives "unknown" with an empty message.
  EXPECT_FALSE(error_fields_or_unknown(nullptr));
  // The rule for each field: text is taken as it is, and anything else gives "unknown" for the
  // code and an empty text for the message. So the code 500 and the message 3 are both lost.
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
  // 12.0 is parsed as a floating-point number and so is no count, although its value is whole. The
  // big one is the largest unsigned 64-bit value.
  const json usage =
      json::parse(R"({"cached_tokens": 12, "twelve": 12.0, "negative": -3, "big": 18446744073709551615})");
  EXPECT_EQ(usage_counter(std::nullopt, usage, "cached_tokens"), 12u);
  // A count already found wins, and the 12 in the usage is not looked at.
  EXPECT_EQ(usage_counter(7u, usage, "cached_tokens"), 7u);
  EXPECT_EQ(usage_counter(std::nullopt, usage, "twelve"), std::nullopt);
  EXPECT_EQ(usage_counter(std::nullopt, usage, "negative"), std::nullopt);
  // The reader keeps the full 64 bits. The cut to 32 bits seen in ChatUsageCounts happens later,
  // when the usage is put together.
  EXPECT_EQ(usage_counter(std::nullopt, usage, "big"), 18446744073709551615ull);
  EXPECT_EQ(usage_counter(std::nullopt, usage, "missing"), std::nullopt);
  // A usage that is null or a list has no members to look up. It has to give no value rather than
  // throw.
  EXPECT_EQ(usage_counter(std::nullopt, nullptr, "cached_tokens"), std::nullopt);
  EXPECT_EQ(usage_counter(std::nullopt, json::array({12}), "cached_tokens"), std::nullopt);
}

// --- Interactions chunk slimming -----------------------------------------------------------------------------------

TEST(ChunkSlimming, KeepsWhatIdentifiesAnEventAndItsIncrement) {
  using stream_parser::slim_gemini_chunk;
  // Input on the left, expected record on the right. What is not an object, has an event_type that
  // is not text, or is of a type without a rule, such as step.start, passes unchanged, event_id
  // included. Text content keeps its text alone; image content keeps its type, so the image data
  // is dropped. An interaction that is present but no object becomes {}, and the interaction_id
  // beside it goes too.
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
  // Both sides are compared as parsed JSON, so the order of members and the spacing do not matter.
  for (const auto& [input, output] : cases)
    EXPECT_EQ(slim_gemini_chunk(json::parse(input)), json::parse(output)) << input;
}

} // namespace
