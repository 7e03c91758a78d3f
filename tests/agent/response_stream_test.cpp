// One provider request sent to a loopback server and its answer read as the agent loop reads it: recorded streams
// of each dialect, answers cut short, silent or slow servers, refused requests, non-streamed bodies and a run
// cancelled while its answer streams.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/abort_guard.hpp"
#include "agent/provider_request.hpp"
#include "agent/response_stream.hpp"
#include "http/client.hpp"
#include "http/test_server.hpp"
#include "llm/event_recorder.hpp"
#include "providers/catalog.hpp"
#include "support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using morvane::CancellationToken;
using morvane::Cancelled;
using morvane::llm_test::EventRecorder;
using morvane::testing::Responder;
using morvane::testing::ScriptedRequest;
using morvane::testing::TestServer;
using nlohmann::json;
using namespace morvane::commands::agent::orchestrator;
using morvane::commands::agent::ToolCall;
using namespace std::chrono_literals;

// Binary mode keeps carriage returns and line feeds as they are on disk, so the server sends the
// recorded bytes unchanged. A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path llm_fixture(const std::string& folder, const std::string& name) {
  return fs::path(morvane::test_support::kTestFixtures) / "llm" / folder / name;
}

// Names one catalogue provider for each dialect, so that the flags taken from the catalogue agree
// with the dialect of the request. Without a default label a compiler can warn when a new dialect
// is not handled; the return after the switch covers values outside the enumeration.
const char* provider_of(Dialect dialect) {
  switch (dialect) {
  case Dialect::interactions:
    return "gemini";
  case Dialect::responses:
    return "openai-responses";
  case Dialect::chat_completions:
    return "openrouter";
  }
  return "gemini";
}

// Streams `body` in pieces of `piece` bytes.
morvane::testing::Route streaming(std::string body, std::size_t piece = 61) {
  // The handler owns its copy of the body, since it runs later on the server's side. Pieces of 61
  // bytes take no notice of line ends, so the reader has to join lines that arrive in parts: 150
  // bytes go out as 61, 61 and 28. An empty body sends just the head and the end.
  return [body = std::move(body), piece](const ScriptedRequest&, Responder& responder) {
    responder.start(200, {{"Content-Type", "text/event-stream"}});
    for (std::size_t at = 0; at < body.size(); at += piece)
      responder.chunk(std::string_view(body).substr(at, piece));
    responder.finish();
  };
}

// GoogleTest builds the fixture anew for each test, so a server, a client and a recorder are not
// shared between tests. Within a test the rows do share them: each row sets the `/answer` route
// again and then calls send().
class ResponseStreamTest : public ::testing::Test {
protected:
  // Holds what is left after one request. The record is shared so that its chunks, payload and
  // headers can still be read once send() has returned.
  struct Run {
    ResponseOutcome outcome;
    std::vector<json> events;
    std::shared_ptr<RequestRecord> record;
    int progress_calls = 0;
    std::string progress_text;
  };

  // Sends one request to `/answer` and returns when its answer has been read or has failed. The
  // route must be set beforehand unless the test wants the connection to fail. Failures come back
  // in the outcome; the checks do not expect an exception.
  Run send(Dialect dialect, bool stream = true, StreamTimeouts timeouts = {},
           const CancellationToken& token = morvane::never_cancelled()) {
    const ProviderDialect flags = provider_dialect(morvane::providers::get_provider(provider_of(dialect)), stream);
    ProviderRequest request{.dialect = dialect,
                            .url = server.url("/answer"),
                            .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer test"}},
                            .body = json{{"model", "m"}, {"stream", stream}},
                            .stream = stream};
    auto record = std::make_shared<RequestRecord>();
    ResponseStreamContext context;
    context.emitter = recorder.emitter();
    context.message_id = "ai-1";
    context.model = "provider/m";
    // Turns are counted from one and steps from zero, so the events of this request speak of `Turn
    // 3` and carry step 2.
    context.turn = 3;
    context.iteration_start = std::chrono::steady_clock::now();
    context.request_start = context.iteration_start;
    context.timeouts = timeouts;
    Run run;
    // The callback refers to the local `run`, so it may be called while the answer is being read
    // but not after send() has returned. It replaces the text instead of appending, because the
    // state holds the whole text so far and not just the latest piece.
    context.on_progress = [&run](const morvane::commands::agent::StreamState& state) {
      ++run.progress_calls;
      run.progress_text = state.text;
    };
    run.outcome = stream_provider_response(client, request, flags, *record, context, token);
    // The events are taken after the reading has ended, so none is missed. This also leaves the
    // recorder empty for the next row, whose checks look at the very first event.
    run.events = recorder.take_agent_events();
    run.record = record;
    return run;
  }

  // The answer's own events (text, thought, tool calls, usage, errors) without statuses and diagnostics.
  static std::vector<json> answer_events(const std::vector<json>& events) {
    // The response id event is dropped as well, because the recorded answers test counts those
    // events by themselves. The order of the rest is kept, as the comparisons depend on it.
    std::vector<json> kept;
    for (const json& event : events)
      if (event["type"] != "status" && event["type"] != "diagnostics" && event["type"] != "interaction_id")
        kept.push_back(event);
    return kept;
  }

  static std::vector<std::string> statuses(const std::vector<json>& events) {
    std::vector<std::string> texts;
    for (const json& event : events)
      if (event["type"] == "status")
        texts.push_back(event["payload"]["message"].get<std::string>());
    return texts;
  }

  // Members are destroyed in reverse order, so the server goes last, after the recorder, the
  // client and the locals of the test body. A handler that may still be running by then has to own
  // what it uses.
  TestServer server;
  morvane::http::Client client;
  EventRecorder recorder;
};

// Every usable recorded answer reads to the text, reasoning and tool calls its parsers produce, with the answer's
// events in order and the request announced before it was sent.
TEST_F(ResponseStreamTest, RecordedAnswersOfEachDialectAreReadWhole) {
  // `usage` tells whether the recording carries token usage. Chat answers may come without it, as
  // three of their four rows do.
  struct Case {
    std::string folder;
    Dialect dialect;
    std::string name;
    bool usage;
  };
  const std::vector<Case> cases = {
      {"chat", Dialect::chat_completions, "text_only", false},
      {"chat", Dialect::chat_completions, "reasoning", false},
      {"chat", Dialect::chat_completions, "tool_calls_parallel", false},
      {"chat", Dialect::chat_completions, "usage_final", true},
      {"responses", Dialect::responses, "text_only", true},
      {"responses", Dialect::responses, "reasoning", true},
      {"responses", Dialect::responses, "tool_calls_parallel", true},
      // Stopped at the output token limit: whole as far as it goes, and marked as cut.
      {"responses", Dialect::responses, "incomplete", true},
      {"interactions", Dialect::interactions, "text_only", true},
      {"interactions", Dialect::interactions, "reasoning", true},
      {"interactions", Dialect::interactions, "tool_calls_parallel", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + "/" + c.name);
    server.route("/answer", streaming(read_text(llm_fixture(c.folder, c.name + ".sse"))));
    const json expected = json::parse(read_text(llm_fixture(c.folder, c.name + ".expected.json")));
    const Run run = send(c.dialect);
    const ResponseOutcome& outcome = run.outcome;

    // The message after << is evaluated only when the assertion fails, and then the outcome holds
    // a failure. For a usable answer `failure` is not dereferenced.
    ASSERT_TRUE(outcome.usable()) << outcome.failure->message;
    EXPECT_TRUE(outcome.end_seen);
    EXPECT_EQ(outcome.state.cut_at_token_limit, c.name == "incomplete");
    EXPECT_EQ(outcome.usage_seen, c.usage);
    EXPECT_EQ(outcome.http_status, 200);
    EXPECT_EQ(outcome.state.text, expected["outcome"]["text"]);
    EXPECT_EQ(outcome.state.thinking, expected["outcome"]["thinking"]);
    std::vector<ToolCall> calls;
    // The recordings keep their calls under a different key for the interactions dialect. Order
    // counts in the comparison, so parallel calls have to come out in the recorded order.
    for (const json& call : expected["outcome"][c.dialect == Dialect::interactions ? "function_calls" : "tool_calls"])
      calls.push_back(ToolCall{call["id"], call["name"], call["arguments"]});
    EXPECT_EQ(outcome.tool_calls, calls);
    // A chat answer gets an id made on this side, with a `local_` prefix, so there is no recorded
    // value to compare and the prefix is all that can be checked. The other dialects must give the
    // recorded id.
    if (c.dialect == Dialect::chat_completions) {
      EXPECT_TRUE(outcome.state.response_id->starts_with("local_")) << *outcome.state.response_id;
    } else {
      EXPECT_EQ(outcome.state.response_id, expected["outcome"]["response_id"].get<std::string>());
    }
    EXPECT_GT(outcome.bytes_received, 0u);
    EXPECT_TRUE(outcome.first_byte_ms.has_value());
    // The run's live text follows the answer as it streams.
    EXPECT_GT(run.progress_calls, 0);
    // The last progress call must have seen the complete text; a final piece that was added
    // without a call would show here.
    EXPECT_EQ(run.progress_text, outcome.state.text);
    // The diagnostics keep what the parsers recorded, without any thought signature.
    const auto chunks = run.record->raw_chunks()->snapshot();
    // A recording holds either the full list of chunks or just their number, so the stricter
    // comparison is used where the list is there.
    const json& recorded = expected["outcome"];
    if (recorded.contains("raw_chunks"))
      EXPECT_EQ(json(chunks), recorded["raw_chunks"]);
    else
      EXPECT_EQ(chunks.size(), recorded["raw_chunk_count"].get<std::size_t>());
    // Searching the dump as text finds the word at any depth, in keys as well as in values.
    EXPECT_EQ(json(chunks).dump().find("signature"), std::string::npos);

    // Each recorded event is a pair of channel name and event. Only the agent channel is compared,
    // without the statuses and diagnostics that answer_events() removes from the other side too.
    std::vector<json> wanted;
    for (const json& event : expected["events"])
      if (event[0] == "agent-event" && event[1]["type"] != "status" && event[1]["type"] != "diagnostics")
        wanted.push_back(event[1]);
    // The recorded message id is replaced by the one send() uses, since the id belongs to the run
    // and not to the answer.
    for (json& event : wanted)
      event["payload"]["message_id"] = "ai-1";
    EXPECT_EQ(answer_events(run.events), wanted);

    ASSERT_FALSE(run.events.empty());
    // The report made before sending comes ahead of even the first status, so the request is on
    // record although its answer may never arrive.
    EXPECT_EQ(run.events.front()["type"], "diagnostics");
    EXPECT_EQ(run.events.front()["payload"]["timing"]["phase"], "pre_request");
    EXPECT_EQ(run.events.front()["payload"]["step"], 2);
    const auto texts = statuses(run.events);
    // The first, second and last status are fixed; the ones between may vary with the answer. The
    // size is asserted first because texts[1] is read below.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts.front(), "Turn 3... Connecting to API");
    EXPECT_EQ(texts[1], "Turn 3... Waiting for stream response");
    EXPECT_EQ(texts.back(), "Turn 3... Streaming complete");

    // A stateful dialect names its response id once; chat completions never do.
    int announced = 0;
    for (const json& event : run.events)
      if (event["type"] == "interaction_id") {
        ++announced;
        EXPECT_EQ(event["payload"]["interaction_id"], expected["outcome"]["response_id"]);
      }
    // Counting shows that the id is not announced again with later chunks, which a check for mere
    // presence would miss.
    EXPECT_EQ(announced, c.dialect == Dialect::chat_completions ? 0 : 1);
  }
}

// Answers that stop before their dialect's end are never used, however much they carried; error chunks are told
// apart by their text.
TEST_F(ResponseStreamTest, AnswersWithoutTheirEndOrWithAnErrorFailWithTheirKind) {
  struct Case {
    std::string folder;
    Dialect dialect;
    std::string name;
    ResponseFailureKind kind;
    std::string error_part;
  };
  // The kind follows the text of the error and not the name of the recording: the interactions
  // answer recorded as a rate limit counts as a stream error, while the two that say `try again
  // in` count as rate limits. Each cut_short row ends without an error chunk and is interrupted.
  const std::vector<Case> cases = {
      {"chat", Dialect::chat_completions, "cut_short", ResponseFailureKind::interrupted, "Stream ended before"},
      {"responses", Dialect::responses, "cut_short", ResponseFailureKind::interrupted, "Stream ended before"},
      {"interactions", Dialect::interactions, "cut_short", ResponseFailureKind::interrupted, "Stream ended before"},
      {"chat", Dialect::chat_completions, "error", ResponseFailureKind::stream_error, "Server error in SSE stream"},
      {"responses", Dialect::responses, "error", ResponseFailureKind::stream_error, "[server_error]"},
      {"interactions", Dialect::interactions, "error", ResponseFailureKind::stream_error, "Stream Error (INTERNAL)"},
      {"chat", Dialect::chat_completions, "rate_limit", ResponseFailureKind::rate_limit, "try again in 397ms"},
      {"responses", Dialect::responses, "rate_limit", ResponseFailureKind::rate_limit, "try again in 2s"},
      {"interactions", Dialect::interactions, "rate_limit", ResponseFailureKind::stream_error, "RESOURCE_EXHAUSTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + "/" + c.name);
    server.route("/answer", streaming(read_text(llm_fixture(c.folder, c.name + ".sse"))));
    const Run run = send(c.dialect);
    ASSERT_FALSE(run.outcome.usable());
    EXPECT_EQ(run.outcome.failure->kind, c.kind);
    EXPECT_NE(run.outcome.failure->message.find(c.error_part), std::string::npos) << run.outcome.failure->message;
    // For a failure inside the stream both fields hold the same text. A refused request, tested
    // further down, leaves stream_error unset.
    EXPECT_EQ(run.outcome.stream_error, run.outcome.failure->message);
    // Whether the attempt is retried is the loop's to say: the reading promises no retry.
    for (const auto& text : statuses(run.events))
      EXPECT_EQ(text.find("Retrying"), std::string::npos) << text;
  }
}

// Two questions decide each row: whether the end marker was seen, and whether anything came before
// it.
TEST_F(ResponseStreamTest, EndMarkersTailsAndEmptyAnswersOfChatCompletions) {
  // The line feeds stand in an ordinary literal because a raw literal would send the backslashes
  // as they are. The blank line ends the event.
  const std::string content = R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":"ok"}}]})"
                              "\n\n";
  const std::string usage_only =
      R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":0,"total_tokens":12}})"
      "\n\n";
  struct Case {
    const char* name;
    std::string body;
    std::optional<ResponseFailureKind> failure;
  };
  // Without a marker the answer is interrupted, whether it carried content or nothing. With a
  // marker and nothing before it the answer is empty, but usage alone is enough to make it usable.
  // The row with the late error shows that reading stops at the marker: otherwise that error would
  // turn a usable answer into a failed one.
  const std::vector<Case> cases = {
      {"marker without a blank after the colon", content + "data:[DONE]\n\n", std::nullopt},
      {"marker on a last line without its line feed", content + "data: [DONE]", std::nullopt},
      {"marker with carriage returns", content + "data: [DONE]\r\n\r\n", std::nullopt},
      {"lines after the marker are not read",
       content + "data: [DONE]\n\n" + R"(data: {"error":{"message":"late"}})" + "\n\n", std::nullopt},
      {"only usage before the marker is usable", usage_only + "data: [DONE]\n\n", std::nullopt},
      {"the marker alone is empty", "data: [DONE]\n\n", ResponseFailureKind::empty},
      {"nothing at all is cut short", "", ResponseFailureKind::interrupted},
      {"content without the marker is cut short", content, ResponseFailureKind::interrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body is shorter than 1000 bytes, so it leaves in a single piece and the rows test the
    // handling of lines, not of chunk borders.
    server.route("/answer", streaming(c.body, 1000));
    const Run run = send(Dialect::chat_completions);
    if (c.failure) {
      ASSERT_FALSE(run.outcome.usable());
      EXPECT_EQ(run.outcome.failure->kind, *c.failure);
    } else {
      ASSERT_TRUE(run.outcome.usable()) << run.outcome.failure->message;
    }
  }
}

// A character split between two network chunks is put back together: no replacement character ever appears in
// the text or in a tool call's arguments.
TEST_F(ResponseStreamTest, ACharacterSplitAcrossChunksArrivesWhole) {
  // The multi-byte characters are written as byte escapes between raw literals: two bytes for é,
  // three for ☕ and four for 👋. The last one sits inside tool arguments, so the second place where
  // text is gathered is covered too.
  const std::string body =
      R"(data: {"id":"c","choices":[{"index":0,"delta":{"content":"caf)"
      "\xC3\xA9 \xE2\x98\x95"
      R"("}}]})"
      "\n\n"
      R"(data: {"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"w","arguments":"{\"s\":\")"
      "\xF0\x9F\x91\x8B"
      R"(\"}"}}]}}]})"
      "\n\ndata: [DONE]\n\n";
  std::vector<std::size_t> cuts; // inside each multi-byte character
  // A byte of 0xC0 or more starts a multi-byte character, while the bytes that continue one have
  // the form 10xxxxxx. Cutting right after the first byte splits é into C3 and A9. Three such
  // characters give the three cuts asserted below.
  for (std::size_t at = 0; at + 1 < body.size(); ++at)
    if ((static_cast<unsigned char>(body[at]) & 0xC0) != 0x80 && static_cast<unsigned char>(body[at]) >= 0xC0)
      cuts.push_back(at + 1);
  ASSERT_EQ(cuts.size(), 3u);
  server.route("/answer", [&](const ScriptedRequest&, Responder& responder) {
    responder.start(200, {});
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
      responder.chunk(std::string_view(body).substr(from, cut - from));
      // The pause gives the client time to read the first part of a character by itself; without
      // it the network could deliver both parts together and nothing would be split.
      responder.sleep_for(30ms);
      from = cut;
    }
    // The rest starts in the middle of the last character, so its remaining three bytes are at the
    // head of this piece.
    responder.chunk(std::string_view(body).substr(from));
    responder.finish();
  });
  const Run run = send(Dialect::chat_completions);
  ASSERT_TRUE(run.outcome.usable());
  EXPECT_EQ(run.outcome.state.text, "café ☕");
  ASSERT_EQ(run.outcome.tool_calls.size(), 1u);
  // The backslashes of the sent chunk belong to the JSON string around the arguments and are gone
  // after parsing. What is left is itself JSON text and is kept as a string.
  EXPECT_EQ(run.outcome.tool_calls[0].args, "{\"s\":\"👋\"}");
}

// Bytes that are not UTF-8 become one replacement character each, the rest of the line kept as it came: a stray
// continuation byte, a cut sequence, an overlong form, a surrogate and a code point past U+10FFFF.
TEST_F(ResponseStreamTest, EachInvalidByteOfALineBecomesOneReplacementCharacter) {
  struct Case {
    std::string sent, read;
  };
  // These are the three UTF-8 bytes of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  // The count follows the bytes, not the broken characters. E2 98 lacks its third byte and gives
  // two; C0 AF is a two-byte spelling of the slash and gives two; ED A0 80 would be U+D800 and
  // gives three; F4 90 80 80 would be U+110000 and gives four. The valid characters that follow in
  // the same line must survive.
  const std::vector<Case> cases{
      {"a\x80!", "a" + r + "!"},
      {"\xE2\x98 caf\xC3\xA9", r + r + " caf\xC3\xA9"},
      {"\xC0\xAF/", r + r + "/"},
      {"\xED\xA0\x80!", r + r + r + "!"},
      {"\xF4\x90\x80\x80 \xE2\x98\x95", r + r + r + r + " \xE2\x98\x95"},
  };
  std::string body;
  std::vector<json> expected;
  for (const auto& c : cases) {
    // The chunk is put together as text because the JSON library refuses to dump a string that is
    // not valid UTF-8. The sent bytes therefore must not include a quote or a backslash, which
    // would break the line.
    body += R"(data: {"id":"c","choices":[{"index":0,"delta":{"content":")" + c.sent + "\"}}]}\n\n";
    expected.push_back(json{{"type", "text"}, {"payload", {{"message_id", "ai-1"}, {"text", c.read}}}});
  }
  server.route("/answer", streaming(body + "data: [DONE]\n\n"));
  const Run run = send(Dialect::chat_completions);
  ASSERT_TRUE(run.outcome.usable());
  // Each chunk gives a text event of its own, so comparing the list also shows which line a
  // replacement came from.
  EXPECT_EQ(answer_events(run.events), expected);
}

// A server that goes quiet is left after the first-byte or between-chunk limit; one that keeps sending past the
// whole-request limit is cut off as a transport failure.
TEST_F(ResponseStreamTest, SilentAndEndlessServersAreLeftAtTheirLimits) {
  const std::string line = R"(data: {"id":"c","choices":[{"index":0,"delta":{"content":"x"}}]})"
                           "\n\n";
  // Sets the three limits under test and leaves the remaining timeouts at their defaults.
  const auto limits = [](std::chrono::milliseconds first_byte, std::chrono::milliseconds between,
                         std::chrono::milliseconds whole) {
    StreamTimeouts timeouts;
    timeouts.first_byte = first_byte;
    timeouts.between_chunks = between;
    timeouts.streamed_request = whole;
    return timeouts;
  };
  struct Case {
    const char* name;
    int chunks_before_silence; // -1: never silent, a chunk every 50 ms
    StreamTimeouts timeouts;
    ResponseFailureKind kind;
    std::string error_part;
  };
  // The number in the message tells which limit struck: 300 ms for the first byte reads `0.3s`,
  // and 200 ms between chunks reads `0.2s`. In the last row a chunk comes about every 50 ms, far
  // inside the 5 s idle limits, so the 1500 ms for the whole request are what ends it.
  const std::vector<Case> cases = {
      {"nothing after the head", 0, limits(300ms, 200ms, 30s), ResponseFailureKind::idle_timeout,
       "sent no data for 0.3s"},
      {"silent after the first chunk", 1, limits(300ms, 200ms, 30s), ResponseFailureKind::idle_timeout,
       "sent no data for 0.2s"},
      {"never ends", -1, limits(5s, 5s, 1500ms), ResponseFailureKind::transport, "Transport error during streaming"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler owns what it sends: the endless server is still writing on its own thread when the loop (and at the
    // last case the test) has moved on.
    server.route("/answer", [line, chunks = c.chunks_before_silence](const ScriptedRequest&, Responder& responder) {
      // The head is sent at once, so the silence that follows is a wait for the body and not for
      // the connection or the status.
      responder.start(200, {});
      if (chunks < 0) {
        // Either call returning false ends the loop, which is how the endless handler comes to
        // stop.
        while (responder.chunk(line) && responder.sleep_for(50ms)) {
        }
        return;
      }
      for (int i = 0; i < chunks; ++i)
        responder.chunk(line);
      // The connection stays open until the client leaves, for up to 60 seconds. An earlier return
      // would end the answer and give an interrupted stream instead of an idle one.
      responder.wait_until_peer_closes(60s);
    });
    const auto started = std::chrono::steady_clock::now();
    const Run run = send(Dialect::chat_completions, true, c.timeouts);
    // The bound is half of the handler's 60 seconds and no longer than the whole-request limit of
    // the silent rows, so passing it means that the shorter limit did its work.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "left long before the server gives up";
    ASSERT_FALSE(run.outcome.usable());
    EXPECT_EQ(run.outcome.failure->kind, c.kind);
    EXPECT_NE(run.outcome.stream_error->find(c.error_part), std::string::npos) << *run.outcome.stream_error;
    // The text is empty only in the row with no chunk at all. The row with one chunk and the
    // endless row, marked -1, both keep what they received.
    EXPECT_EQ(run.outcome.state.text.empty(), c.chunks_before_silence == 0)
        << "the text received before stays in the state";
  }
}

// Covers answers whose status is an error: the body is kept as it came, and a waiting time is
// taken from the header if it can be read as seconds.
TEST_F(ResponseStreamTest, RefusedRequestsKeepTheirStatusBodyAndRetryAfter) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    ResponseFailureKind kind;
    std::optional<std::uint64_t> retry_after;
  };
  // In the first row the header says 7 and the body 3, and the header wins. A leading plus is
  // accepted, so `+5` gives 5, but `5s` is not read as 5 and gives nothing. The context length
  // kind needs more than the words: as an error code in a 400 body they count, as plain text in a
  // 500 they do not.
  const std::vector<Case> cases = {
      {503,
       {{"Retry-After", "7"}},
       R"({"error":{"code":"model_overloaded","retry_after":3}})",
       ResponseFailureKind::http_status,
       7},
      {429, {{"retry-after", "+5"}}, R"({"error":{"message":"slow down"}})", ResponseFailureKind::http_status, 5},
      {429, {{"Retry-After", "5s"}}, "busy", ResponseFailureKind::http_status, std::nullopt},
      {400,
       {},
       R"({"error":{"code":"context_length_exceeded","message":"too long"}})",
       ResponseFailureKind::context_length,
       std::nullopt},
      {500, {}, "context_length_exceeded", ResponseFailureKind::http_status, std::nullopt},
      {401, {}, "", ResponseFailureKind::http_status, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.route("/answer",
                 [&](const ScriptedRequest&, Responder& responder) { responder.respond(c.status, c.headers, c.body); });
    const Run run = send(Dialect::chat_completions);
    ASSERT_FALSE(run.outcome.usable());
    EXPECT_EQ(run.outcome.failure->kind, c.kind);
    EXPECT_EQ(run.outcome.http_status, c.status);
    EXPECT_EQ(run.outcome.error_body, c.body);
    EXPECT_EQ(run.outcome.retry_after_seconds, c.retry_after);
    // A refused request fails before there is a stream, so the reason is in error_body and failure
    // and not in stream_error.
    EXPECT_FALSE(run.outcome.stream_error.has_value());
    // This holds for the rows without headers of their own as well, since the server adds some to
    // each response.
    EXPECT_FALSE(run.record->response_headers().empty());
  }
}

TEST_F(ResponseStreamTest, AServerThatIsNotThereIsANetworkFailure) {
  // The address is noted before the stop. send() asks for it again afterwards, so url() has to
  // give the same address for a stopped server.
  const std::string url = server.url("/answer");
  server.stop();
  const Run run = send(Dialect::interactions);
  ASSERT_FALSE(run.outcome.usable());
  EXPECT_EQ(run.outcome.failure->kind, ResponseFailureKind::network);
  // No response came, so there is no status to report and the field stays 0.
  EXPECT_EQ(run.outcome.http_status, 0);
  EXPECT_NE(run.outcome.failure->message.find(url), std::string::npos) << run.outcome.failure->message;
}

// With streaming off the answer is one JSON body, which must lead to the same fields in the
// outcome as a stream does.
TEST_F(ResponseStreamTest, NonStreamedBodiesOfEachDialect) {
  struct Case {
    const char* name;
    Dialect dialect;
    std::string body;
    std::optional<ResponseFailureKind> failure;
    std::string text;
    std::string thinking;
    std::vector<ToolCall> tool_calls;
    std::optional<std::string> error;
  };
  // The chat row joins its reasoning fields in order: `r1`, `r2` and an empty one give `r1r2`. An
  // error without a code is shown as `[unknown]`. In the responses row a content part without a
  // type still adds its text, giving `AB`, and a call without arguments gets `{}`. A body that is
  // not JSON counts as usable with nothing in it, unlike a stream that holds just its end marker.
  const std::vector<Case> cases = {
      {"chat",
       Dialect::chat_completions,
       R"({"id":"x","choices":[{"message":{"content":"Hi","reasoning_content":"r1","reasoning":"r2","thinking":"",
           "tool_calls":[{"id":"t1","function":{"name":"f","arguments":"{}"}}]}}],"usage":{"prompt_tokens":9}})",
       std::nullopt,
       "Hi",
       "r1r2",
       {ToolCall{"t1", "f", "{}"}},
       std::nullopt},
      {"chat error with only a message",
       Dialect::chat_completions,
       R"({"error":{"message":"quota"}})",
       ResponseFailureKind::stream_error,
       "",
       "",
       {},
       "Server error in response [unknown]: quota"},
      {"responses",
       Dialect::responses,
       R"({"id":"resp_9","output":[{"type":"message","content":[{"type":"output_text","text":"A"},{"text":"B"}]},
           {"type":"function_call","call_id":"c1","name":"g"}],
           "usage":{"input_tokens":5,"output_tokens":3,"total_tokens":8,"output_tokens_details":{"reasoning_tokens":1}}})",
       std::nullopt,
       "AB",
       "",
       {ToolCall{"c1", "g", "{}"}},
       std::nullopt},
      {"interactions",
       Dialect::interactions,
       R"({"id":"v1_x","steps":[{"type":"model_output","content":[{"type":"text","text":"Done"}]}]})",
       std::nullopt,
       "Done",
       "",
       {},
       std::nullopt},
      {"not json: an answer without content",
       Dialect::chat_completions,
       "<html>",
       std::nullopt,
       "",
       "",
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/answer", [&](const ScriptedRequest&, Responder& responder) {
      responder.respond(200, {{"Content-Type", "application/json"}}, c.body);
    });
    const Run run = send(c.dialect, false);
    EXPECT_TRUE(run.outcome.non_streamed);
    if (c.failure) {
      ASSERT_FALSE(run.outcome.usable());
      EXPECT_EQ(run.outcome.failure->kind, *c.failure);
      // The error text is compared here only, because a usable row has no failure to describe.
      EXPECT_EQ(run.outcome.stream_error, c.error);
    } else {
      ASSERT_TRUE(run.outcome.usable()) << run.outcome.failure->message;
    }
    EXPECT_EQ(run.outcome.state.text, c.text);
    EXPECT_EQ(run.outcome.state.thinking, c.thinking);
    EXPECT_EQ(run.outcome.tool_calls, c.tool_calls);
    EXPECT_EQ(run.record->raw_chunks()->size(), 1u) << "the body is one raw chunk";
  }
}

TEST_F(ResponseStreamTest, TheRequestSentIsTheOneBuilt) {
  // The handler copies the request before it responds, and the test reads the copy after send()
  // has returned with that answer. This order keeps the two threads from using it at the same
  // time.
  ScriptedRequest received;
  server.route("/answer", [&](const ScriptedRequest& request, Responder& responder) {
    received = request;
    responder.respond(200, {}, R"({"choices":[{"message":{"content":"ok"}}]})");
  });
  const Run run = send(Dialect::chat_completions, false);
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.header("Authorization"), "Bearer test");
  EXPECT_EQ(received.header("Content-Type"), "application/json");
  // Comparing parsed JSON leaves key order and spacing free, so what is fixed is the content of
  // the body.
  EXPECT_EQ(json::parse(received.body), (json{{"model", "m"}, {"stream", false}}));
  EXPECT_EQ(run.record->request_payload(), (json{{"model", "m"}, {"stream", false}}));
  const json& pre = run.events.front();
  // The whole object is compared, so an added member fails the test just as a missing one does.
  // The model is the `provider/m` of the context and not the `m` that the body sends.
  EXPECT_EQ(pre["payload"]["timing"], (json{{"phase", "pre_request"},
                                            {"requestUrl", server.url("/answer")},
                                            {"model", "provider/m"},
                                            {"is_openai_compatible", true},
                                            {"is_stateful", false},
                                            {"is_openai_responses", false},
                                            {"is_no_key_provider", false}}));
  // Before the answer these are an empty array and an empty object rather than null, so a reader
  // of the event finds the same types as in later reports.
  EXPECT_EQ(pre["payload"]["raw_chunks"], json::array());
  EXPECT_EQ(pre["payload"]["response_headers"], json::object());
}

// Cancelling the run while its answer streams ends the wait at once; the request guard then reports what had
// arrived.
TEST_F(ResponseStreamTest, CancellingMidStreamEndsTheReadingAndTheGuardReportsTheChunksSoFar) {
  const std::string first = R"(data: {"id":"c","model":"m-1","choices":[{"index":0,"delta":{"content":"par"}}]})"
                            "\n\n";
  // One chunk arrives and then the connection stays open for up to 60 seconds, so the reader is
  // waiting for more data when the cancellation comes.
  server.route("/answer", [&](const ScriptedRequest&, Responder& responder) {
    responder.start(200, {});
    responder.chunk(first);
    responder.wait_until_peer_closes(60s);
  });
  const ProviderDialect flags = provider_dialect(morvane::providers::get_provider("openrouter"), true);
  const ProviderRequest request{
      .dialect = Dialect::chat_completions, .url = server.url("/answer"), .body = json::object()};
  // The token, the record and the flag are shared with the thread below, which refers to them.
  // They have to outlive it, and join() before the end of the test sees to that.
  CancellationToken token;
  auto record = std::make_shared<RequestRecord>();
  std::atomic<bool> cancelled{false};
  std::chrono::steady_clock::duration after_cancel{};
  const auto start = std::chrono::steady_clock::now();
  std::thread run([&] {
    // The guard is declared outside the try block, so it is still alive while the exception is
    // caught. It reports when the thread function ends, and that happens before join() returns.
    AbortGuard guard(recorder.emitter(), "ai-1", start, record, std::string("openrouter"), 2, true);
    ResponseStreamContext context;
    context.emitter = recorder.emitter();
    context.message_id = "ai-1";
    context.turn = 3;
    context.request_start = start;
    // The exception has to be caught inside the thread, as one that leaves a thread function ends
    // the whole program. The flag carries the result to the test.
    try {
      (void)stream_provider_response(client, request, flags, *record, context, token);
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  // Cancelling before the first chunk is recorded would test a request without any data, so the
  // test waits for it. The 10 second limit lets a broken stream fail the checks below instead of
  // hanging here.
  while (record->raw_chunks()->size() < 1 && std::chrono::steady_clock::now() - start < 10s)
    std::this_thread::sleep_for(5ms);
  const auto cancel_at = std::chrono::steady_clock::now();
  token.cancel();
  // The measured time includes leaving the reader and the guard's report. After the join the
  // thread is gone, so the flag and all its events are settled when they are read.
  run.join();
  after_cancel = std::chrono::steady_clock::now() - cancel_at;
  EXPECT_TRUE(cancelled);
  EXPECT_LT(after_cancel, 10s) << "the wait ends long before the server gives up";

  // The report made before sending is a diagnostics event too, and its `phase` member tells it
  // apart. What remains must be the guard's single report.
  std::vector<json> reports;
  for (const json& event : recorder.take_agent_events())
    if (event["type"] == "diagnostics" && !event["payload"]["timing"].contains("phase"))
      reports.push_back(event["payload"]);
  ASSERT_EQ(reports.size(), 1u);
  const json& report = reports[0];
  // The step is the 2 given to the guard directly; it is not worked out from the turn.
  EXPECT_EQ(report["step"], 2);
  EXPECT_EQ(report["timing"]["chunk_count"], 1);
  EXPECT_EQ(report["timing"]["model"], "m-1");
  EXPECT_EQ(report["raw_chunks"].size(), 1u);
  // The guard was asked to merge, and folding a lone chunk must leave its content as it was.
  EXPECT_EQ(report["raw_chunks"][0]["choices"][0]["delta"]["content"], "par") << report["raw_chunks"].dump();
  EXPECT_TRUE(report["request_payload"].is_object());
  // The headers were recorded when the answer began, so they are in the report although the answer
  // never ended.
  EXPECT_FALSE(report["response_headers"].empty());
}

} // namespace
