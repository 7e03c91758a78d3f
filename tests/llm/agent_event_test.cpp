// Agent events: the exact JSON text of every kind (presence rules, key spellings, number forms), the value tree the
// shell receives, and where the emitter sends them.

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/agent_event.hpp"
#include "llm/event_recorder.hpp"
#include "shell/event_text.hpp"
#include "json/record.hpp"

namespace {

using namespace morvane::commands::response_handler;
namespace cw = morvane::commands::agent::context_window;
using nlohmann::json;

// Checks the path of an agent event from record to window. Builder functions supply nested
// records, goldens() pairs events with their exact JSON, and one test compares both the text and
// the value tree of each pair. Streamed pieces have a shorter route that skips the record, so
// their text is compared with what the record would have written. The last tests send events
// through EventEmitter and an application handle into a recorder, then check which window got
// which line, in what order, and that a line still held is not overwritten.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Covers two ways to reach null: cached_tokens is empty and the request cost is infinite. Both
// keys still appear in the summarization_message golden, next to the finite saving of 0.25.
cw::SummarizerUsage usage_record() {
  return {.prompt_tokens = 900,
          .completion_tokens = 120,
          .total_tokens = 1020,
          .cached_tokens = std::nullopt,
          .request_cost_usd = kInf,
          .cache_savings_usd = 0.25,
          .duration_ms = 4100,
          .retry_count = 1};
}

// The counterpart of usage_record: here the cached count is present (128) and the saving is NaN,
// so in the golden text cacheSavingsUsd is null and requestCostUsd stays 0.001.
cw::BatchResult batch_record() {
  return {.batch_index = 2,
          .prompt_tokens = 500,
          .completion_tokens = 60,
          .total_tokens = 560,
          .cached_tokens = 128,
          .request_cost_usd = 0.001,
          .cache_savings_usd = kNaN,
          .duration_ms = 2000,
          .wall_clock_ms = 2100,
          .partial_summary_preview = "Fixed the build",
          .success = true,
          .retry_count = 0,
          .recovery_phase = "map"};
}

// Zero costs are real values: they are written as 0.0, while the empty cached_tokens beside them
// is written as null.
cw::MergeResult merge_record() {
  return {.prompt_tokens = 300,
          .completion_tokens = 40,
          .total_tokens = 340,
          .cached_tokens = std::nullopt,
          .request_cost_usd = 0.0,
          .cache_savings_usd = 0.0,
          .duration_ms = 900};
}

// Leaves full_summary, batch_results and merge_result unset. Their keys are then missing from the
// text altogether, not null, as diagnostics_with_summary shows; goldens() sets them on its own
// copy for the full form.
ContextWindowSummaryInfo window_summary() {
  return {.trigger_reason = "token_limit",
          .evicted_turn_count = 4,
          .summary_preview = "Earlier:",
          .active_turn_count = 6,
          .total_un_cached_tokens = 1000,
          .total_tokens = 1200,
          .model_name = "m",
          .safety_net_threshold = 100,
          .hard_limit_threshold = 200,
          .payload_cap = 300};
}

struct Golden {
  // Goes into the failure trace, so a mismatch in the shared loop can be tied to its case.
  const char* name;
  AgentEvent event;
  // Compared byte for byte with the event's text, so key order, number spelling and the choice
  // between null and a missing key are all part of the expectation.
  const char* text;
};

std::vector<Golden> goldens() {
  const std::string id = "ai-1";
  // A separate copy, because diagnostics_with_summary needs the version without the three optional
  // parts and calls window_summary() again for it.
  ContextWindowSummaryInfo full_summary = window_summary();
  full_summary.full_summary = "Everything so far.";
  full_summary.batch_results = std::vector{batch_record()};
  full_summary.merge_result = merge_record();
  // An ordered tree, since the task must reach the text as id, chatId, title, isImmune. A plain
  // json would sort chatId to the front.
  nlohmann::ordered_json task = {{"id", "t1"}, {"chatId", "c1"}, {"title", "Write tests"}, {"isImmune", false}};

  // An empty value is treated per key, and the paired cases show which way. A tool result without
  // a display loses result_display, but usage without details keeps thought_tokens and
  // cached_tokens as null. A bare Complete writes interaction_id as null and leaves its totals
  // out; setting two of them brings back just those two. Plain json arguments are sorted, so b and
  // a given in that order come out as a, b. When adding a kind, add a case here, or the count in
  // the test below fails.
  return {
      {"thought", agent_event::Thought{id, "Let me think"},
       R"({"type":"thought","payload":{"message_id":"ai-1","text":"Let me think"}})"},
      {"text", agent_event::Text{id, "Hé \"quoted\"\n"},
       R"({"type":"text","payload":{"message_id":"ai-1","text":"Hé \"quoted\"\n"}})"},
      {"tool_call", agent_event::ToolCall{id, "call_1", "read_file", json{{"b", 1}, {"a", {true, nullptr}}}},
       R"({"type":"toolCall","payload":{"message_id":"ai-1","id":"call_1","name":"read_file","args":{"a":[true,null],"b":1}}})"},
      {"tool_result_without_display", agent_event::ToolResult{id, "call_1", "read_file", json::object(), "ok", {}},
       R"({"type":"toolResult","payload":{"message_id":"ai-1","id":"call_1","name":"read_file","args":{},"result":"ok"}})"},
      {"tool_result_with_display",
       agent_event::ToolResult{id, "call_1", "read_file", json{{"path", "a"}}, json{{"lines", 3}}, "3 lines"},
       R"({"type":"toolResult","payload":{"message_id":"ai-1","id":"call_1","name":"read_file","args":{"path":"a"},"result":{"lines":3},"result_display":"3 lines"}})"},
      {"status", agent_event::Status{id, "Streaming active"},
       R"({"type":"status","payload":{"message_id":"ai-1","message":"Streaming active"}})"},
      {"phase", agent_event::Phase{id, "discovery"},
       R"({"type":"phase","payload":{"message_id":"ai-1","name":"discovery"}})"},
      {"usage_without_details", agent_event::Usage{id, 10, 5, 15, {}, {}},
       R"({"type":"usage","payload":{"message_id":"ai-1","prompt_tokens":10,"candidates_tokens":5,"total_tokens":15,"thought_tokens":null,"cached_tokens":null}})"},
      {"usage_with_details", agent_event::Usage{id, 10, 5, 15, 2, 4294967295u},
       R"({"type":"usage","payload":{"message_id":"ai-1","prompt_tokens":10,"candidates_tokens":5,"total_tokens":15,"thought_tokens":2,"cached_tokens":4294967295}})"},
      {"diagnostics_without_summary",
       agent_event::Diagnostics{id,
                                0,
                                json{{"model", "m"}},
                                {{"content-type", "text/event-stream"}},
                                {json{{"id", "c1"}}, "x"},
                                json{{"totalMs", 12}},
                                std::nullopt},
       R"({"type":"diagnostics","payload":{"message_id":"ai-1","step":0,"request_payload":{"model":"m"},"response_headers":{"content-type":"text/event-stream"},"raw_chunks":[{"id":"c1"},"x"],"timing":{"totalMs":12}}})"},
      {"diagnostics_with_summary", agent_event::Diagnostics{id, 3, nullptr, {}, {}, json::object(), window_summary()},
       R"({"type":"diagnostics","payload":{"message_id":"ai-1","step":3,"request_payload":null,"response_headers":{},"raw_chunks":[],"timing":{},"context_window_summary":{"triggerReason":"token_limit","evictedTurnCount":4,"summaryPreview":"Earlier:","activeTurnCount":6,"totalUnCachedTokens":1000,"totalTokens":1200,"modelName":"m","safetyNetThreshold":100,"hardLimitThreshold":200,"payloadCap":300}}})"},
      {"diagnostics_with_full_summary", agent_event::Diagnostics{id, 1, nullptr, {}, {}, nullptr, full_summary},
       R"({"type":"diagnostics","payload":{"message_id":"ai-1","step":1,"request_payload":null,"response_headers":{},"raw_chunks":[],"timing":null,"context_window_summary":{"triggerReason":"token_limit","evictedTurnCount":4,"summaryPreview":"Earlier:","activeTurnCount":6,"totalUnCachedTokens":1000,"totalTokens":1200,"modelName":"m","safetyNetThreshold":100,"hardLimitThreshold":200,"payloadCap":300,"fullSummary":"Everything so far.","batchResults":[{"batchIndex":2,"promptTokens":500,"completionTokens":60,"totalTokens":560,"cachedTokens":128,"requestCostUsd":0.001,"cacheSavingsUsd":null,"durationMs":2000,"wallClockMs":2100,"partialSummaryPreview":"Fixed the build","success":true,"retryCount":0,"recoveryPhase":"map"}],"mergeResult":{"promptTokens":300,"completionTokens":40,"totalTokens":340,"cachedTokens":null,"requestCostUsd":0.0,"cacheSavingsUsd":0.0,"durationMs":900}}}})"},
      {"complete_bare", agent_event::Complete{.message_id = id},
       R"({"type":"complete","payload":{"message_id":"ai-1","interaction_id":null}})"},
      {"complete_full",
       agent_event::Complete{id, "int-7", 12, kNaN, 0.5, 100, 50, 150, 20, 80}, R"({"type":"complete","payload":{"message_id":"ai-1","interaction_id":"int-7","total_loops":12,"request_cost_usd":null,"cache_savings_usd":0.5,"total_prompt_tokens":100,"total_candidates_tokens":50,"total_tokens":150,"total_thought_tokens":20,"total_cached_tokens":80}})"},
      {"complete_some_totals", agent_event::Complete{.message_id = id, .total_loops = 2, .total_tokens = 9},
       R"({"type":"complete","payload":{"message_id":"ai-1","interaction_id":null,"total_loops":2,"total_tokens":9}})"},
      {"limit_reached", agent_event::LimitReached{id, 100000, 100000},
       R"({"type":"limitReached","payload":{"message_id":"ai-1","current_loop":100000,"max_loops":100000}})"},
      {"error", agent_event::Error{id, "Workflow failed: boom"},
       R"({"type":"error","payload":{"message_id":"ai-1","message":"Workflow failed: boom"}})"},
      {"aborted", agent_event::Aborted{id}, R"({"type":"aborted","payload":{"message_id":"ai-1"}})"},
      {"context_window_update_bare",
       agent_event::ContextWindowUpdate{.message_id = id, .chat_id = "c1", .active_turn_count = 3},
       R"({"type":"contextWindowUpdate","payload":{"message_id":"ai-1","chat_id":"c1","summary_preview":"","active_turn_count":3,"total_un_cached_tokens":0,"total_tokens":null,"trigger_reason":null,"evicted_turn_count":0,"model_name":null,"safety_net_threshold":null,"hard_limit_threshold":null,"payload_cap":null}})"},
      {"context_window_update_calibrated",
       agent_event::ContextWindowUpdate{id, "c1", "Earlier:", 3, 900, 1100, 18446744073709551615u, 1.25, "manual", 2,
                                        "m", 1, 2, 3},
       R"({"type":"contextWindowUpdate","payload":{"message_id":"ai-1","chat_id":"c1","summary_preview":"Earlier:","active_turn_count":3,"total_un_cached_tokens":900,"total_tokens":1100,"calibrated_total_tokens":18446744073709551615,"calibration_ratio":1.25,"trigger_reason":"manual","evicted_turn_count":2,"model_name":"m","safety_net_threshold":1,"hard_limit_threshold":2,"payload_cap":3}})"},
      {"summarization_message",
       agent_event::SummarizationMessage{
           .message_id = id,
           .chat_id = "c1",
           .turn = 4,
           .trigger_reason = "token_limit",
           .evicted_turn_count = 5,
           .evicted_tokens = 7000,
           .summary_tokens_added = 300,
           .tokens_before = 9000,
           .tokens_after = 2300,
           .batch_count = 2,
           .dropped_batch_count = 0,
           .failed_batch_count = 1,
           .summarizer_usage = usage_record(),
           .summary_preview = "Earlier:",
           .full_summary = "Earlier: all of it.",
           .model_name = "m",
           .summarizer_debug = {cw::SummarizerDebugInfo{.batch_index = 1,
                                                        .request_payload = json{{"stream", true}},
                                                        .raw_sse_chunks = {json{{"id", "x"}}},
                                                        .response_headers = {{"x-request-id", "r1"}},
                                                        .usage = cw::SummarizerUsage{},
                                                        .batch_phase = "map_final",
                                                        .wall_clock_ms = 77}},
           .batch_results = {},
           .merge_result = std::nullopt},
       R"({"type":"summarizationMessage","payload":{"message_id":"ai-1","chat_id":"c1","turn":4,"trigger_reason":"token_limit","evicted_turn_count":5,"evicted_tokens":7000,"summary_tokens_added":300,"tokens_before":9000,"tokens_after":2300,"batch_count":2,"dropped_batch_count":0,"failed_batch_count":1,"summarizer_usage":{"promptTokens":900,"completionTokens":120,"totalTokens":1020,"cachedTokens":null,"requestCostUsd":null,"cacheSavingsUsd":0.25,"durationMs":4100,"retryCount":1},"summary_preview":"Earlier:","full_summary":"Earlier: all of it.","model_name":"m","summarizer_debug":[{"batch_index":1,"request_payload":{"stream":true},"raw_sse_chunks":[{"id":"x"}],"response_headers":{"x-request-id":"r1"},"usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedTokens":null,"requestCostUsd":0.0,"cacheSavingsUsd":0.0,"durationMs":0,"retryCount":0},"batch_phase":"map_final","wall_clock_ms":77}],"batch_results":[],"merge_result":null}})"},
      {"task_update_without_task", agent_event::TaskUpdate{"c1", "deleted", std::nullopt},
       R"({"type":"taskUpdate","payload":{"chat_id":"c1","action":"deleted","task":null}})"},
      {"task_update_with_task", agent_event::TaskUpdate{"c1", "created", task}, R"({"type":"taskUpdate","payload":{"chat_id":"c1","action":"created","task":{"id":"t1","chatId":"c1","title":"Write tests","isImmune":false}}})"},
      {"task_nag", agent_event::TaskNag{id, "c1", "2 tasks left", 2, std::nullopt},
       R"({"type":"taskNag","payload":{"message_id":"ai-1","chat_id":"c1","nag_text":"2 tasks left","incomplete_count":2,"interaction_id":null}})"},
      {"user_interjection", agent_event::UserInterjection{id, "c1", "also check logs", 3},
       R"({"type":"userInterjection","payload":{"message_id":"ai-1","chat_id":"c1","text":"also check logs","turn":3}})"},
      {"streaming_update",
       agent_event::StreamingUpdate{id, "c1", "Answer so far", {{1, "first"}, {2, "second"}}, "Turn 2...", "Before. "},
       R"({"type":"streamingUpdate","payload":{"message_id":"ai-1","chat_id":"c1","text":"Answer so far","thoughts":[{"turn":1,"text":"first"},{"turn":2,"text":"second"}],"pipeline_status":"Turn 2...","prior_text":"Before. "}})"},
      {"abort_request", agent_event::AbortRequest{"child-1"},
       R"({"type":"abort_request","payload":{"chat_id":"child-1"}})"},
      {"interaction_id", agent_event::InteractionAnnounced{id, "v1_abc"},
       R"({"type":"interaction_id","payload":{"message_id":"ai-1","interaction_id":"v1_abc"}})"},
      {"summarization_progress", agent_event::SummarizationProgress{id, "c1", "map", 2, 3, 1500, 4200},
       R"({"type":"summarizationProgress","payload":{"message_id":"ai-1","chat_id":"c1","phase":"map","batch_index":2,"batch_count":3,"chars_received":1500,"elapsed_ms":4200}})"},
  };
}

TEST(AgentEvent, EveryKindHasItsExactJson) {
  // Holds variant indices, not case names, so several cases of one kind, such as the two usage
  // ones, count once.
  std::set<std::size_t> kinds;
  for (const auto& golden : goldens()) {
    SCOPED_TRACE(golden.name);
    // The strict half of the check: a moved key or 0 in place of 0.0 fails here, though it could
    // pass as a tree.
    EXPECT_EQ(golden.event.to_json_text(), golden.text);
    // The shell's value tree carries the same members (its objects order their keys).
    EXPECT_EQ(golden.event.to_value(), json::parse(golden.text));
    kinds.insert(golden.event.index());
  }
  // Compares the distinct kinds seen with the number of alternatives in the variant, so a new
  // alternative without a golden case fails the test even when every existing text still matches.
  EXPECT_EQ(kinds.size(), std::variant_size_v<AgentEvent::variant>) << "a kind has no golden text";
}

// A streamed piece's line is written without its record: byte for byte the record's own text, whatever the texts hold.
TEST(AgentEvent, StreamedPiecesAreWrittenAsTheirRecords) {
  struct Case {
    // Owned strings with a length, because one case contains a zero byte, which would end a C
    // string early.
    std::string name, message_id, text;
  };
  // Each case aims at a place where a hand-built line could differ from the general writer:
  // escapes, raw 0x7f, a zero byte, valid multi-byte text, and broken UTF-8 (a stray byte, a cut
  // sequence, an overlong form, a surrogate). The zero byte is appended as a char because a
  // literal converted to std::string would stop at it. The last case grows the most: 300 quotes
  // become 600 bytes and 300 control characters become 1800, so 600 bytes of input need 2400.
  const std::vector<Case> cases = {
      {"plain", "ai-1735689600000-42", " The"},
      {"empty texts", "", ""},
      {"quotes and backslashes", "ai-\"1\"", R"(say "hi" \ \n)"},
      {"control characters", "ai-2", std::string("a\n\tb\r\x01\x1f\x7f") + '\0' + "end"},
      {"non-ASCII", "ai-3", " caf\u00e9 \u2014 \U0001F44B \u2028"},
      {"bytes that are not UTF-8", "ai-\xff", "a\xff b\xe2\x82 c\xc0\xaf d\xed\xa0\x80"},
      {"longer than the room left for escapes", "ai-4", std::string(300, '"') + std::string(300, '\x02')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both kinds are compared for the same texts, since they differ in the type word and must
    // escape the message id and the text alike.
    EXPECT_EQ(piece_event_text(PieceKind::text, c.message_id, c.text),
              AgentEvent(agent_event::Text{c.message_id, c.text}).to_json_text());
    EXPECT_EQ(piece_event_text(PieceKind::thought, c.message_id, c.text),
              AgentEvent(agent_event::Thought{c.message_id, c.text}).to_json_text());
  }
}

// An event record whose keys do not ascend: sent as written, not as a value tree would order them.
struct LaterKeyFirst {
  // Sent as the event's name: the side window's delivery below starts with later-key-first,
  // followed by the payload.
  static constexpr std::string_view event_name = "later-key-first";
  std::string zeta;
  int alpha = 0;

  static constexpr std::string_view json_name = "LaterKeyFirst";
  static auto json_fields() {
    using morvane::json::field;
    // zeta comes first on purpose. A detour through a sorted tree would put alpha first and break
    // the text expected for the side window.
    return std::tuple{field("zeta", &LaterKeyFirst::zeta), field("alpha", &LaterKeyFirst::alpha)};
  }
};

TEST(AgentEvent, EmitterSendsToItsWindowOrToEveryWindow) {
  morvane::llm_test::EventRecorder recorder;
  auto app = recorder.app();
  ASSERT_TRUE(app.create_window({.label = "side", .title = "Side"}));
  // Creation is waited for before anything is sent. The side window is expected to get the very
  // first broadcast, so it has to exist by then.
  ASSERT_TRUE(morvane::shell::testing::eventually([&] { return app.window_exists("side"); }));

  const AgentEvent event = agent_event::Aborted{"ai-9"};
  // A label limits the event to that window: the aborted line is expected in main and is missing
  // from side's list.
  EventEmitter{app, "main"}.emit(event);
  // Without a label the toast goes to both windows. It is a different event, toast-event, whose
  // payload is just the message and the type.
  EventEmitter{app}.toast("Stream Error (x): y", "error");
  EventEmitter{}.emit(event); // no application: dropped
  // Pieces follow the same routing as whole events: the labelled one reaches main, the next one,
  // without a label, reaches both, and the one from an emitter without an application reaches
  // neither.
  EventEmitter{app, "main"}.emit_piece(PieceKind::text, "ai-9", "one");
  EventEmitter{app}.emit_piece(PieceKind::thought, "ai-9", "two");
  EventEmitter{}.emit_piece(PieceKind::text, "ai-9", "dropped");
  // Records sent by the application handle itself: an agent event beside a run, and a record to one window.
  app.emit(AgentEvent{agent_event::AbortRequest{"child-1"}});
  // Addressed to side alone, which is why main's list has no such line.
  app.emit_to("side", LaterKeyFirst{"z", 1});

  // Collect both windows' deliveries up to a marker that reaches every window.
  std::map<std::string, std::vector<std::string>> seen;
  // Sent last, so its arrival in a window means that the earlier sends to that window have had
  // their turn.
  app.emit("marker", nullptr);
  // Each poll appends what has arrived since, so the map has to live outside the lambda and the
  // lines add up over several polls.
  ASSERT_TRUE(morvane::shell::testing::eventually([&] {
    for (auto& delivery : recorder.harness().shell->take_deliveries())
      seen[delivery.window].push_back(delivery.event + " " + delivery.payload);
    // Main gets aborted, toast, one, two, the abort request and the marker, which makes 6. Side
    // gets toast, two, the abort request, its own record and the marker, which makes 5. The counts
    // are exact, so an extra line already present when a window is counted keeps the condition
    // false.
    return seen["main"].size() == 6 && seen["side"].size() == 5;
  }));
  const std::string thought = R"(agent-event {"type":"thought","payload":{"message_id":"ai-9","text":"two"}})";
  const std::string stop_child = R"(agent-event {"type":"abort_request","payload":{"chat_id":"child-1"}})";
  // Whole vectors are compared, so the order of delivery has to match the order of the calls
  // above, not just the set of lines.
  EXPECT_EQ(seen["main"],
            (std::vector<std::string>{R"(agent-event {"type":"aborted","payload":{"message_id":"ai-9"}})",
                                      R"(toast-event {"message":"Stream Error (x): y","type":"error"})",
                                      R"(agent-event {"type":"text","payload":{"message_id":"ai-9","text":"one"}})",
                                      thought, stop_child, "marker null"}));
  EXPECT_EQ(seen["side"],
            (std::vector<std::string>{R"(toast-event {"message":"Stream Error (x): y","type":"error"})", thought,
                                      stop_child, R"(later-key-first {"zeta":"z","alpha":1})", "marker null"}));
}

// A thread writes its next piece over an earlier line of its own only once nothing else holds that line: a line the
// shell still holds keeps its text however many pieces follow, and a line written over reads as its new piece alone.
TEST(AgentEvent, PieceLinesStillHeldKeepTheirText) {
  morvane::llm_test::EventRecorder recorder;
  // Guards held, which the sink fills during delivery and the test body reads and clears.
  std::mutex mutex;
  // Keeps the delivered pointers themselves. Copying the text would let go of the lines and leave
  // nothing for the first half of the test to prove.
  std::vector<std::shared_ptr<const std::string>> held;
  recorder.harness().shell->set_delivery_sink([&](const std::string&, const morvane::shell::Delivery& delivery) {
    std::lock_guard lock(mutex);
    held.push_back(delivery.payload);
  });
  const EventEmitter emitter = recorder.emitter();
  // Piece n carries its number and n dots, so the texts differ in content and in length: piece(3)
  // is "piece 3..." with 10 characters.
  const auto piece = [](int n) { return "piece " + std::to_string(n) + std::string(static_cast<std::size_t>(n), '.'); };

  // Twelve pieces in a row with each earlier line still in held, so none of them may be written
  // over.
  for (int n = 0; n < 12; ++n)
    emitter.emit_piece(PieceKind::text, "ai-1", piece(n));
  {
    std::lock_guard lock(mutex);
    // Checked without waiting: the sink is expected to have run by the time emit_piece returns.
    ASSERT_EQ(held.size(), 12u);
    // Read after the last piece was sent, and compared with freshly built text. Had a later piece
    // reused a held line, an earlier entry would now show the wrong number.
    for (int n = 0; n < 12; ++n)
      EXPECT_EQ(*held[static_cast<std::size_t>(n)], piece_event_text(PieceKind::text, "ai-1", piece(n))) << n;
    // Lets go of the twelve lines, which makes them available for reuse in the loop below.
    held.clear();
  }
  // Each line let go of before the next piece, longest first, so a line written over is shorter than its old text.
  for (int n = 30; n >= 0; --n) {
    // Changing the kind changes the start of the line too. "thought" is three letters longer than
    // "text", so going from piece 30 to 29 makes the line two bytes longer and from 29 to 28 four
    // bytes shorter. Leftover text from the previous line would show in either direction.
    const PieceKind kind = n % 2 == 0 ? PieceKind::text : PieceKind::thought;
    // Sent before the lock is taken. The sink locks the same mutex, which is not recursive, so
    // holding it across this call would deadlock when the sink runs on this thread.
    emitter.emit_piece(kind, "ai-2", piece(n));
    std::lock_guard lock(mutex);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(*held.front(), piece_event_text(kind, "ai-2", piece(n))) << n;
    // Drops the last reference held here before the next piece, which is the condition for writing
    // over the line.
    held.clear();
  }
  // The sink refers to held and mutex, which are destroyed before the recorder because they were
  // declared after it. Removing it here keeps a late delivery from reaching them.
  recorder.harness().shell->set_delivery_sink(nullptr);
}

} // namespace
