// What the interface is told about each provider request: a recorded answer's chunks analysed for each outcome, the
// run's totals added from usable answers, and the request guard's own report of a request that never completed.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/abort_guard.hpp"
#include "agent/request_diagnostics.hpp"
#include "agent/response_stream.hpp"
#include "llm/event_recorder.hpp"
#include "llm/sse_utils.hpp"
#include "support/build_paths.hpp"

namespace {

using morvane::llm_test::EventRecorder;
using nlohmann::json;
using namespace morvane::commands::agent::orchestrator;
namespace sse_utils = morvane::commands::agent::sse_utils;

// The raw chunks a chat-completions answer leaves: each data line's chunk, and the cost comment as a billing note.
std::vector<json> recorded_chunks(const sse_utils::BillingInfo& billing) {
  // The entries keep the order of the recording, and the tests below expect six of them: five data
  // chunks and one billing note. A fixture that cannot be opened gives an empty vector rather than
  // an error, so a wrong path shows up later as failed size checks. Each cost line has to parse to
  // a cost, also with a default BillingInfo, because the result is dereferenced unchecked.
  std::ifstream in(std::filesystem::path(morvane::test_support::kTestFixtures) / "llm" / "chat" / "usage_final.sse");
  std::vector<json> chunks;
  for (std::string line; std::getline(in, line);) {
    // Matching the brace as well keeps a line such as `data: [DONE]` away from the JSON parser.
    // substr(6) then drops just `data: ` and leaves the brace in place.
    if (line.starts_with("data: {"))
      chunks.push_back(json::parse(line.substr(6)));
    else if (line.starts_with(": cost"))
      chunks.push_back(json{{"object", "provider.comment"},
                            {"type", "cost"},
                            {"cost", *sse_utils::parse_billing_comment(line, billing).cost}});
  }
  return chunks;
}

// Builds the outcome of a finished request with status 200. The fixed figures (120, 80, 4096, 900)
// are all different, so a value reported under the wrong key is noticed.
ResponseOutcome answered(const std::string& text, const std::string& thinking) {
  ResponseOutcome outcome;
  outcome.state.text = text;
  outcome.state.thinking = thinking;
  outcome.state.first_token_ms = 120;
  outcome.first_byte_ms = 80;
  outcome.bytes_received = 4096;
  outcome.total_ms = 900;
  outcome.http_status = 200;
  // The start lies two seconds back while total_ms says 900, so a check can tell whether a
  // reported total was copied from the outcome or measured from the start.
  outcome.request_start = std::chrono::steady_clock::now() - std::chrono::seconds(2);
  return outcome;
}

// One record and one outcome serve all the rows; only the kind, the error and the merge flag
// change. Differences between the reports therefore come from those three alone.
TEST(RequestDiagnostics, EachOutcomeReportsTheAnalysisOfTheRecordedChunks) {
  const sse_utils::BillingInfo billing{"neuralwatt", true};
  RequestRecord record;
  // The range-for keeps the returned vector alive until the loop ends, so its chunks can be moved
  // into the record instead of copied.
  for (json& chunk : recorded_chunks(billing))
    record.raw_chunks()->push(std::move(chunk));
  // The request asks for `gpt-4o-mini`, while the usable row expects the dated name. The reported
  // model must therefore come from the chunks and not from this payload.
  record.set_request_payload(json{{"model", "gpt-4o-mini"}});
  record.set_response_headers({{"content-type", "text/event-stream"}});
  const ResponseOutcome outcome = answered("Short answer.", "");
  // This is the whole usage object as the provider sent it, with 1523 + 96 = 1619. The reported
  // totalTurnTokens is a separate figure: the 3 speaking and 0 thinking tokens counted for the
  // text, not 1619.
  const json usage = {{"prompt_tokens", 1523},
                      {"completion_tokens", 96},
                      {"total_tokens", 1619},
                      {"prompt_tokens_details", {{"cached_tokens", 1280}, {"audio_tokens", 0}}},
                      {"completion_tokens_details",
                       {{"reasoning_tokens", 64},
                        {"audio_tokens", 0},
                        {"accepted_prediction_tokens", 0},
                        {"rejected_prediction_tokens", 0}}}};

  struct Case {
    const char* name;
    DiagnosticsOutcome kind;
    bool merge;
    std::optional<std::string> error;
    json expected_timing; // compared member by member; "<absent>" must not be there
  };
  // Null cannot mark a missing member, because some rows expect a member that is present and null.
  // A string that the reports do not otherwise hold is used instead.
  const json absent = "<absent>";
  // A member left out of a row is not checked there. The rows differ in how they show a missing
  // value: the usable answer has no `error` at all, while a retry without a stream error has
  // `error` set to null. The non-streamed row expects a null ttfbMs and 0 bytes even though the
  // outcome carries 80 and 4096.
  const std::vector<Case> cases = {
      {"usable chat answer",
       DiagnosticsOutcome::usable,
       true,
       std::nullopt,
       {{"ttftMs", 120},
        {"totalMs", 900},
        {"ttfbMs", 80},
        {"bytesReceived", 4096},
        {"httpStatusCode", 200},
        {"speakingWords", 2},
        {"thinkingWords", 0},
        {"speakingTokens", 3},
        {"thinkingTokens", 0},
        {"totalTurnTokens", 3},
        {"usage", usage},
        {"model", "gpt-4o-mini-2024-07-18"},
        {"chunk_count", 5},
        {"requestUrl", "http://127.0.0.1:9/v1/chat/completions"},
        {"error", absent},
        {"energy", absent}}},
      {"non-streamed body",
       DiagnosticsOutcome::non_streamed,
       false,
       std::nullopt,
       {{"ttftMs", absent},
        {"ttfbMs", nullptr},
        {"bytesReceived", 0},
        {"speakingWords", absent},
        {"chunk_count", 5},
        {"error", absent}}},
      {"retry after a stream error",
       DiagnosticsOutcome::retry,
       true,
       "Transport error during streaming: reset",
       {{"ttftMs", 120},
        {"ttfbMs", 80},
        {"error", "Transport error during streaming: reset"},
        {"cost", absent},
        {"speakingWords", absent}}},
      {"retry without a stream error", DiagnosticsOutcome::retry, true, std::nullopt, {{"error", nullptr}}},
      {"run-ending failure",
       DiagnosticsOutcome::run_ending,
       false,
       "API Client Error (400): no",
       {{"error", "API Client Error (400): no"}, {"usage", usage}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DiagnosticsContext context{"ai-1", 4, "http://127.0.0.1:9/v1/chat/completions", c.merge, billing};
    // The same record is analysed again for each row, so building a report must leave its chunks
    // in place. Otherwise a later unmerged row would not find its six.
    const json event = outcome_diagnostics(context, record, outcome, c.kind, c.error).to_value();
    ASSERT_EQ(event["type"], "diagnostics");
    const json& payload = event["payload"];
    EXPECT_EQ(payload["message_id"], "ai-1");
    EXPECT_EQ(payload["step"], 4);
    EXPECT_EQ(payload["request_payload"], (json{{"model", "gpt-4o-mini"}}));
    EXPECT_EQ(payload["response_headers"], (json{{"content-type", "text/event-stream"}}));
    // Merged: one folded chunk and the billing note behind it; otherwise the six chunks as recorded.
    ASSERT_EQ(payload["raw_chunks"].size(), c.merge ? 2u : 6u);
    if (c.merge) {
      EXPECT_EQ(payload["raw_chunks"][0]["choices"][0]["delta"]["content"], "Short answer.");
      EXPECT_EQ(payload["raw_chunks"][1]["object"], "provider.comment");
    }
    const json& timing = payload["timing"];
    for (const auto& [key, value] : c.expected_timing.items()) {
      // value() returns the stored member, null included, and the text `<missing>` when there is
      // none. Indexing a const json with a key it lacks is not allowed, so a missing member is
      // turned into a readable mismatch this way.
      if (value == absent)
        EXPECT_FALSE(timing.contains(key)) << key;
      else
        EXPECT_EQ(timing.value(key, json("<missing>")), value) << key;
    }
    // A retry is left out because its report carries no cost, as the `cost` entry of its row
    // states.
    if (c.kind != DiagnosticsOutcome::retry) {
      EXPECT_EQ(timing["cost"]["request_cost_usd"], 0.000412);
      EXPECT_EQ(timing["cost"]["source"], "neuralwatt_billed");
    }
    // A usable answer reports the 900 ms of the outcome. The other kinds measure from
    // request_start, which lies two seconds back, hence at least 2000.
    if (c.kind != DiagnosticsOutcome::usable) {
      EXPECT_GE(timing["totalMs"].get<std::uint64_t>(), 2000u) << "elapsed since the request start";
    }
  }
}

// The first half runs the totals through outcome_diagnostics, and the second calls RunTotals::add
// directly with hand-made analyses to pin down which usage key is taken.
TEST(RunTotals, OnlyUsableAnswersAddAndTheFirstPresentKeyDecides) {
  const sse_utils::BillingInfo billing{"neuralwatt", true};
  RequestRecord record;
  for (json& chunk : recorded_chunks(billing))
    record.raw_chunks()->push(std::move(chunk));
  const DiagnosticsContext context{"ai-1", 0, "u", true, billing};
  // Two usable reports and one run-ending report go into the same totals. The expected sums are
  // twice the recorded figures, for example 2 * 1523 = 3046 input tokens, so the third report must
  // add nothing.
  RunTotals totals;
  for (int i = 0; i < 2; ++i)
    (void)outcome_diagnostics(context, record, answered("a", ""), DiagnosticsOutcome::usable, std::nullopt, &totals);
  (void)outcome_diagnostics(context, record, answered("a", ""), DiagnosticsOutcome::run_ending, "x", &totals);
  EXPECT_DOUBLE_EQ(totals.cost_usd, 2 * 0.000412);
  EXPECT_DOUBLE_EQ(totals.cache_savings_usd, 2 * 0.000096);
  EXPECT_EQ(totals.input_tokens, 2 * 1523u);
  EXPECT_EQ(totals.output_tokens, 2 * 96u);
  EXPECT_EQ(totals.total_tokens, 2 * 1619u);
  EXPECT_EQ(totals.cached_tokens, 0u) << "the nested cached count is not a total's key";

  struct Case {
    const char* name;
    json usage;
    json cost;
    // The aggregate is filled by position: cost, savings, input, output, total, thought and cached
    // tokens.
    RunTotals expected;
  };
  // In the first row total_input_tokens is looked up before prompt_tokens. It is present, so its
  // null ends the search with 0 and the 12 is not used. In the row above 32 bits, 4294967296 + 9
  // leaves 9 in the low 32 bits.
  const std::vector<Case> cases = {
      {"a present key that is not a count ends the search",
       {{"prompt_tokens", 12}, {"total_input_tokens", nullptr}},
       nullptr,
       {}},
      {"later keys when the first are absent",
       {{"promptTokenCount", 7},
        {"candidatesTokenCount", 5},
        {"totalTokenCount", 12},
        {"thoughtsTokenCount", 2},
        {"cachedContentTokenCount", 3}},
       nullptr,
       RunTotals{0, 0, 7, 5, 12, 2, 3}},
      {"negative and fractional counts are 0", {{"total_input_tokens", -4}, {"total_output_tokens", 2.5}}, nullptr, {}},
      {"a count above 32 bits keeps its low bits",
       {{"total_tokens", 4294967296ULL + 9}},
       nullptr,
       RunTotals{0, 0, 0, 0, 9, 0, 0}},
      {"cost without savings", nullptr, {{"request_cost_usd", 0.002}}, RunTotals{0.002, 0, 0, 0, 0, 0, 0}},
      {"amounts that are not numbers", nullptr, {{"request_cost_usd", "0.5"}, {"cache_savings_usd", nullptr}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkAnalysis analysis;
    // A null in the row means that the analysis found no such part, so the field stays unset
    // instead of holding a JSON null.
    if (!c.usage.is_null())
      analysis.usage = c.usage;
    if (!c.cost.is_null())
      analysis.cost = c.cost;
    RunTotals added;
    added.add(analysis);
    EXPECT_DOUBLE_EQ(added.cost_usd, c.expected.cost_usd);
    EXPECT_DOUBLE_EQ(added.cache_savings_usd, c.expected.cache_savings_usd);
    EXPECT_EQ(added.input_tokens, c.expected.input_tokens);
    EXPECT_EQ(added.output_tokens, c.expected.output_tokens);
    EXPECT_EQ(added.total_tokens, c.expected.total_tokens);
    EXPECT_EQ(added.thought_tokens, c.expected.thought_tokens);
    EXPECT_EQ(added.cached_tokens, c.expected.cached_tokens);
  }
  // The sum wraps like unsigned 32-bit arithmetic: 4294967295 + 2 is 4294967297, which leaves 1.
  RunTotals wrapping{0, 0, 4294967295u, 0, 0, 0, 0};
  ChunkAnalysis one;
  one.usage = json{{"prompt_tokens", 2}};
  wrapping.add(one);
  EXPECT_EQ(wrapping.input_tokens, 1u);
}

TEST(CountWords, RunsBetweenUnicodeWhiteSpace) {
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words("  one\ttwo\nthree  "), 3u);
  // No-break space, ideographic space and paragraph separator each split, which gives four words.
  // An ASCII-only test for blanks would find one.
  EXPECT_EQ(count_words("a\u00A0b\u3000c\u2029d"), 4u);
  // Neither the symbol attached to the first word nor the hyphen in the second splits a word.
  EXPECT_EQ(count_words("café☕ déjà-vu"), 2u);
  EXPECT_EQ(count_words("a\u200Bb"), 1u) << "a zero-width space is not white space";
}

// A missing first-token time stays in the object as null here, whereas the non-streamed report
// above leaves ttftMs out.
TEST(BasicTiming, AbsentTimesAreNull) {
  EXPECT_EQ(
      basic_timing_json(std::nullopt, 15, 3, 99, 200),
      (json{{"ttftMs", nullptr}, {"totalMs", 15}, {"ttfbMs", 3}, {"bytesReceived", 99}, {"httpStatusCode", 200}}));
}

TEST(AbortGuard, ReportsOnlyRequestsThatNeverCompleted) {
  EventRecorder recorder;
  // Starting 1.5 seconds back gives the elapsed time a lower bound that can be checked without
  // sleeping.
  const auto started = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  // The chunks are read with default billing info in every row that has them, so whether a cost is
  // reported depends on the provider name handed to the guard.
  const sse_utils::BillingInfo unknown;
  struct Case {
    const char* name;
    bool completed;
    bool with_chunks;
    std::optional<std::string> provider;
    bool merge;
  };
  const std::vector<Case> cases = {
      {"completed: silent", true, true, "neuralwatt", true},
      {"aborted with chunks, merged", false, true, "neuralwatt", true},
      {"aborted with chunks as received, unknown provider", false, true, std::nullopt, false},
      {"aborted before any chunk", false, false, "neuralwatt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a record of its own, because the completed mark and the chunks would
    // otherwise carry over to the next row.
    auto record = std::make_shared<RequestRecord>();
    record->set_request_payload(json{{"input", "hi"}});
    if (c.with_chunks)
      for (json& chunk : recorded_chunks(unknown))
        record->raw_chunks()->push(std::move(chunk));
    {
      // The inner scope matters: the guard reports from its destructor, so both guards must be
      // gone before the events are taken. Two destructors run here and at most one event may come
      // out.
      AbortGuard guard(recorder.emitter(), "ai-9", started, record, c.provider, 6, c.merge);
      AbortGuard moved(std::move(guard)); // the moved-from guard reports nothing
      // Marking happens while the guard is alive; the guard looks at the record when it is
      // destroyed, not when it is built.
      if (c.completed)
        record->mark_completed();
    }
    // Taking the events also has to empty the recorder, since the next row counts its own from
    // zero.
    const auto events = recorder.take_agent_events();
    if (c.completed) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const json& payload = events[0]["payload"];
    EXPECT_EQ(payload["message_id"], "ai-9");
    EXPECT_EQ(payload["step"], 6);
    EXPECT_EQ(payload["request_payload"], (json{{"input", "hi"}}));
    const json& timing = payload["timing"];
    EXPECT_GE(timing["totalMs"].get<std::uint64_t>(), 1500u);
    EXPECT_TRUE(timing["ttftMs"].is_null());
    EXPECT_TRUE(timing["httpStatusCode"].is_null());
    EXPECT_EQ(timing["bytesReceived"], 0);
    if (!c.with_chunks) {
      EXPECT_EQ(timing["chunk_count"], 0);
      EXPECT_TRUE(payload["raw_chunks"].empty());
      EXPECT_FALSE(timing.contains("cost"));
      continue;
    }
    // The billing note is not counted as a chunk: five here against six raw entries. Folding the
    // chunks for the report does not change the count either.
    EXPECT_EQ(timing["chunk_count"], 5);
    EXPECT_EQ(payload["raw_chunks"].size(), c.merge ? 2u : 6u);
    // Billing notes count only for a provider billed by energy; without a provider nothing is billed.
    if (c.provider)
      EXPECT_EQ(timing["cost"]["source"], "neuralwatt_billed");
    else
      EXPECT_FALSE(timing.contains("cost"));
  }
}

} // namespace
