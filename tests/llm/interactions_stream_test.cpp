// The Interactions handler event by event, and a whole non-streamed interaction. Whole recorded streams are in the
// fixture tests.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/event_recorder.hpp"
#include "llm/interactions_stream.hpp"
#include "json/read.hpp"

namespace {

using namespace morvane::commands;
using nlohmann::json;
using Events = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so the state starts empty, while the events
// handled within one test build on each other through the shared context and state.
class InteractionsTest : public ::testing::Test {
protected:
  // The emitter is taken from the recorder while the context is being built, so the recorder has
  // to be constructed first.
  InteractionsTest()
      : context{.emitter = recorder.emitter(),
                .message_id = "ai-3",
                .turn = 5,
                .request_start = std::chrono::steady_clock::now()} {}

  void handle(const char* event_json) {
    auto event = morvane::json::read_value<response_handler::SseEvent>(json::parse(event_json));
    // An ASSERT in a helper returns from the helper alone: an event that cannot be read is
    // reported and not handled, but the calling test runs on.
    ASSERT_TRUE(event) << event_json << ": " << event.error().message;
    response_handler::handle_sse_event(*event, context, state);
  }

  // "toast-event" and "agent-event" payloads, message ids checked and left out.
  Events events() {
    Events out;
    for (auto& item : recorder.take()) {
      if (item.event == "agent-event") {
        // The empty default makes a payload without a message id fail this check as well, instead
        // of throwing.
        EXPECT_EQ(item.payload["payload"].value("message_id", ""), "ai-3");
        item.payload["payload"].erase("message_id");
        // An agent event is named by its inner type, any other by its event name. dump() sorts the
        // keys, so the expected strings list them alphabetically.
        out.push_back(item.payload["type"].get<std::string>() + " " + item.payload["payload"].dump());
      } else {
        out.push_back(item.event + " " + item.payload.dump());
      }
    }
    return out;
  }

  // Members are constructed in the order they are declared: moved below the context, the recorder
  // would be used before it exists.
  morvane::llm_test::EventRecorder recorder;
  agent::StreamContext context;
  agent::StreamState state;
};

// Expected once per answer, however many deltas follow: with the first delta of a stream, or ahead
// of the first text of a whole interaction.
const std::string kStreaming = R"(status {"message":"Streaming active"})";

TEST_F(InteractionsTest, DeltasPickTheirPieceAndAnyDeltaMarksFirstContent) {
  handle(R"({"event_type":"step.start","index":0,"step":{"type":"thought","content":[{"type":"text","text":"a"}]}})");
  handle(
      R"({"event_type":"step.start","index":1,"step":{"type":"model_output","content":[{"type":"image","uri":"u"}]}})");
  // The thought in the first start has already been emitted, yet a step's start does not count as
  // first content.
  EXPECT_FALSE(state.first_token_ms);
  // A text delta without any text emits no text event, but it sets the time of the first token and
  // brings out the streaming status.
  handle(R"({"event_type":"step.delta","index":1,"delta":{"type":"text"}})");
  EXPECT_TRUE(state.first_token_ms);
  // With both a text of its own and a content part, the delta's own text wins and "part" is
  // dropped.
  handle(
      R"({"event_type":"step.delta","index":1,"delta":{"type":"text","text":"own","content":{"type":"text","text":"part"}}})");
  // An empty text is still a text: it gives an event, unlike the image part after it, which gives
  // none.
  handle(R"({"event_type":"step.delta","index":1,"delta":{"type":"text","text":""}})");
  handle(R"({"event_type":"step.delta","index":1,"delta":{"type":"text","content":{"type":"image","data":"x"}}})");
  handle(
      R"({"event_type":"step.delta","index":0,"delta":{"type":"thought_summary","content":{"type":"text","text":"b"}}})");
  handle(R"({"event_type":"step.delta","index":0,"delta":{"type":"tool_progress","text":"ignored"}})");
  handle(R"({"event_type":"step.start","index":2,"step":{"type":"code_execution","code":"x"}})");
  handle(R"({"event_type":"interaction.heartbeat"})");
  EXPECT_EQ(events(), (Events{R"(thought {"text":"a"})", kStreaming, R"(text {"text":"own"})", R"(text {"text":""})",
                              R"(thought {"text":"b"})"}));
  // The two empty or textless deltas after "own" add nothing. The thinking joins "a" from the
  // step's start with "b" from the summary delta.
  EXPECT_EQ(state.text, "own");
  EXPECT_EQ(state.thinking, "ab");
}

TEST_F(InteractionsTest, FunctionCallsCompleteAtTheirStop) {
  // The arguments given at the start are replaced, not extended, once deltas arrive: {"x":1} does
  // not appear in the finished call.
  handle(
      R"({"event_type":"step.start","index":4,"step":{"type":"function_call","id":"c4","name":"ls","arguments":{"x":1}}})");
  handle(R"({"event_type":"step.start","index":5,"step":{"type":"function_call"}})");
  handle(R"({"event_type":"step.delta","index":4,"delta":{"type":"arguments_delta","arguments":"{\"path\":"}})");
  // No step was started at index 9, so its fragment is dropped, and so is its stop further down.
  handle(R"({"event_type":"step.delta","index":9,"delta":{"type":"arguments_delta","arguments":"lost"}})");
  handle(R"({"event_type":"step.delta","index":4,"delta":{"type":"arguments_delta","arguments":"\"/tmp\"}"}})");
  handle(R"({"event_type":"step.stop","index":4})");
  handle(R"({"event_type":"step.stop","index":5})");
  handle(R"({"event_type":"step.stop","index":9})");
  // The first stop already moved call 4 out of the pending ones, so a repeated stop must not add
  // it a second time.
  handle(R"({"event_type":"step.stop","index":4})");
  // The two fragments join to {"path":"/tmp"} and are parsed as one. Call 5 had no id, name or
  // arguments and ends with empty strings and an empty object.
  EXPECT_EQ(state.function_calls,
            (std::vector<agent::ToolCall>{{"c4", "ls", {{"path", "/tmp"}}}, {"", "", json::object()}}));
  EXPECT_TRUE(state.pending_function_calls.empty());
  EXPECT_EQ(events(), Events{kStreaming});
}

TEST_F(InteractionsTest, InteractionIdUsageAndErrors) {
  handle(R"({"event_type":"interaction.created","interaction":{"id":"i1"}})");
  // An interaction without an id must leave the known one in place.
  handle(R"({"event_type":"interaction.created","interaction":{}})");
  EXPECT_EQ(state.response_id, "i1");
  handle(R"({"event_type":"interaction.status_update","interaction_id":"i2","status":"weird"})");
  EXPECT_EQ(state.response_id, "i2");
  handle(
      R"({"event_type":"interaction.completed","interaction":{"usage":{"total_tokens":9,"total_cached_tokens":4}}})");
  // The later usage replaces the earlier one as a whole: the total goes from 9 back to 0 and the
  // cached count from 4 to null, with nothing merged.
  handle(R"({"event_type":"interaction.completed","interaction":{"id":"i3","usage":{}}})");
  handle(R"({"event_type":"error","error":{"code":"UNAVAILABLE","message":"try later"},"event_id":"e9"})");
  EXPECT_EQ(state.response_id, "i3");
  EXPECT_EQ(state.text, "");
  EXPECT_FALSE(state.first_token_ms);
  EXPECT_EQ(
      events(),
      (Events{
          R"(usage {"cached_tokens":4,"candidates_tokens":0,"prompt_tokens":0,"thought_tokens":null,"total_tokens":9})",
          R"(usage {"cached_tokens":null,"candidates_tokens":0,"prompt_tokens":0,"thought_tokens":null,"total_tokens":0})",
      }));
  // The error event is the attempt's failure, which the stream's reader keeps: the handler says nothing of it, so
  // that a retried attempt is not reported as the run's error.
  EXPECT_EQ(state.usage->total_tokens, 0u);
}

TEST_F(InteractionsTest, WholeInteraction) {
  auto interaction = morvane::json::read_value<response_handler::InteractionDef>(json::parse(R"({
    "id": "int-9",
    "steps": [
      {"type": "thought", "content": [{"type": "text", "text": "Think."}]},
      {"type": "function_call", "id": "f1", "name": "grep", "arguments": {"q": "x"}},
      {"type": "function_call", "arguments": "raw text"},
      {"type": "function_call"},
      {"type": "model_output", "content": [{"type": "text", "text": "Done"}, {"type": "audio"}, {"type": "text", "text": "!"}]},
      {"type": "google_search_call"}
    ],
    "usage": {"total_input_tokens": 10, "total_output_tokens": 3, "total_tokens": 13, "total_thought_tokens": 2}
  })"));
  ASSERT_TRUE(interaction) << interaction.error().message;
  response_handler::handle_rest_interaction(*interaction, context, state);
  EXPECT_EQ(state.response_id, "int-9");
  EXPECT_EQ(state.text, "Done!");
  EXPECT_EQ(state.thinking, "Think.");
  // Arguments that are an object stay an object, a plain text stays a string, and missing ones
  // become an empty object.
  EXPECT_EQ(state.function_calls, (std::vector<agent::ToolCall>{
                                      {"f1", "grep", {{"q", "x"}}}, {"", "", "raw text"}, {"", "", json::object()}}));
  // The audio part and the search step leave no event, and the usage comes after all the text.
  EXPECT_EQ(
      events(),
      (Events{
          R"(thought {"text":"Think."})",
          kStreaming,
          R"(text {"text":"Done"})",
          R"(text {"text":"!"})",
          R"(usage {"cached_tokens":null,"candidates_tokens":3,"prompt_tokens":10,"thought_tokens":2,"total_tokens":13})",
      }));
}

} // namespace
