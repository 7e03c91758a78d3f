// The batched summarizer on a real window against a content-scripted provider on loopback: which turns leave the
// window, how batches are formed, retried, merged and put back, and what the outcome record says.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/event_recorder.hpp"
#include "llm/summarizer_batches.hpp"
#include "llm/summarizer_clock.hpp"
#include "llm/summarizer_scripted.hpp"
#include "support/captured_log.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace cw = morvane::commands::agent::context_window;
using cw::SlidingWindow;
using cw::SummarizationTrigger;
using morvane::llm_test::ScriptedSummarizer;
using morvane::llm_test::SummarizerReply;
using nlohmann::json;

// The text each batch request is answered with: "sum(<contents of its turns>)".
std::string contents_of(const std::string& user_text) {
  // Relies on each turn being written as "[ROLE]: content" with a blank line between turns:
  // "[USER]: a\n\n[ASSISTANT]: b" gives "a+b". Test contents must therefore contain neither "]: "
  // nor a blank line.
  std::string found;
  std::size_t at = 0;
  while ((at = user_text.find("]: ", at)) != std::string::npos) {
    // Steps over the three characters of "]: ", which also keeps the next search from finding the
    // same marker again.
    at += 3;
    const auto end = user_text.find("\n\n", at);
    if (!found.empty())
      found += "+";
    // The last turn has no blank line after it, so its content runs to the end of the text.
    found += user_text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return found;
}

// A merge gets the fixed text "merged", so a checkpoint shows at once whether it came from a merge
// or directly from one batch.
SummarizerReply echo(const std::string& user_text, bool merge) {
  return {200, merge ? "merged" : "sum(" + contents_of(user_text) + ")"};
}

// Owns everything one run needs: the scripted provider, the environment variable that points to
// it, the event recorder, the clock and the window. Tests fill the window with `add`, call `run`,
// then compare the window, the returned stats and the request bodies.
struct Harness {
  explicit Harness(ScriptedSummarizer::Script script)
      : provider(std::move(script)), env("MORVANE_BASE_URL_OPENROUTER", provider.base_url().c_str()) {
    window = SlidingWindow::new_for_model("run-model", "", 1'000'000);
    window.summarization_provider = "openrouter";
    window.summarization_model = "sum-model";
  }

  // A turn of the given size; roles alternate, so every cut is free to fall between any two turns.
  void add(std::string content, std::uint64_t tokens) {
    // Pushes straight into the window, so the id counter and both token totals have to be kept in
    // step by hand. A turn added without them would make the later token checks meaningless.
    cw::Turn turn;
    turn.role = window.turns.size() % 2 == 0 ? "user" : "assistant";
    turn.content = std::move(content);
    turn.id = "turn_" + std::to_string(++window.turn_counter);
    turn.tokens = tokens;
    window.active_tokens += tokens;
    // Recomputed from its two parts, so a summary set before the turns were added stays counted.
    window.total_tokens = window.summary_tokens + window.active_tokens;
    window.turns.push_back(std::move(turn));
  }

  std::vector<std::string> turn_contents() const {
    std::vector<std::string> contents;
    for (const auto& turn : window.turns)
      contents.push_back(turn.content);
    return contents;
  }

  // The session gets the harness's own abort flag, token and clock, which is how a test can stop a
  // run from outside and why retry waits take no real time.
  cw::SummarizerSession session() { return {client, token, abort, recorder.emitter(), "ai-1", "c-1", clock}; }

  cw::WindowStats run(SummarizationTrigger trigger, std::optional<std::string> task = std::nullopt,
                      bool include_task = false) {
    // The key lookup answers with the same key for whatever provider it is asked about, so no run
    // depends on a configured key.
    return cw::run_batched_summarization(window, trigger, task, include_task, session(),
                                         [](const morvane::providers::ProviderDef&) { return std::string("sk-sum"); });
  }

  // Stores the taken events in `events` before filtering, so a test can look at other event types
  // afterwards. Call this first and read `events` second; another call replaces them.
  std::vector<std::string> statuses() {
    events = recorder.take_agent_events();
    std::vector<std::string> texts;
    for (const auto& event : events)
      if (event["type"] == "status")
        texts.push_back(event["payload"]["message"]);
    return texts;
  }

  // Has to be declared before `env`: members are built in declaration order, and `env` takes its
  // value from this provider's base URL.
  ScriptedSummarizer provider;
  morvane::test_support::ScopedEnv env;
  morvane::llm_test::EventRecorder recorder;
  std::vector<json> events;
  std::shared_ptr<morvane::llm_test::RecordingClock> clock = std::make_shared<morvane::llm_test::RecordingClock>();
  morvane::providers::AbortFlag abort = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<morvane::http::Client> client = std::make_shared<morvane::http::Client>();
  morvane::CancellationToken token;
  SlidingWindow window = SlidingWindow::new_for_model("run-model", "", 1'000'000);
};

// Four small turns that a safety-net summarization keeps.
void add_kept(Harness& h) {
  // Together they hold 400 tokens, the amount that appears on top of restored turns in the token
  // checks below. A milestone keeps only three turns, so there k1 leaves as well.
  for (const char* text : {"k1", "k2", "k3", "k4"})
    h.add(text, 100);
}

// With only three turns there is nothing to hand to the summarizer, so the payload cap alone
// decides. Under a cap of 500, two turns of 300 would still make 600, so only the newest can stay.
TEST(BatchedSummarizer, NothingToSplitLeavesTheWindowOrDropsTurnsOverTheCap) {
  struct Case {
    const char* name;
    std::uint64_t payload_cap;
    std::vector<std::string> remaining;
    std::optional<std::string> reason;
    std::uint64_t evicted;
  };
  const std::vector<Case> cases = {
      {"within the cap", 1'000'000, {"a", "b", "c"}, std::nullopt, 0},
      {"over the cap: all but the newest go, unsummarised", 500, {"c"}, "defensive_cap", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h([](const std::string& user, bool merge, int) { return echo(user, merge); });
    // Set before the run to show that dropping turns leaves an existing checkpoint untouched.
    h.window.replace_summary("old summary");
    h.add("a", 300);
    h.add("b", 300);
    h.add("c", 300);
    h.window.payload_cap = c.payload_cap;

    const auto stats = h.run(SummarizationTrigger::token_safety_net());

    // Neither case may contact the provider, even when turns are evicted.
    EXPECT_TRUE(h.provider.bodies().empty());
    EXPECT_EQ(h.turn_contents(), c.remaining);
    EXPECT_EQ(stats.trigger_reason, c.reason);
    EXPECT_EQ(stats.evicted_turn_count, c.evicted);
    // Turns dropped without a summary are still listed by id, so this list records what left the
    // window and not what was compressed.
    EXPECT_EQ(stats.summarized_turn_ids.size(), c.evicted);
    EXPECT_EQ(stats.full_summary, "");
    EXPECT_EQ(h.window.checkpoint_summary, "old summary");
    EXPECT_EQ(h.window.cumulative_evicted_turns, c.evicted);
    EXPECT_EQ(h.window.active_tokens, 300 * c.remaining.size());
  }
}

// Covers the short path: the evicted turns fit into one batch, whose answer becomes the checkpoint
// as it stands.
TEST(BatchedSummarizer, OneBatchBecomesTheSummaryWithoutAMerge) {
  Harness h([](const std::string& user, bool merge, int) { return echo(user, merge); });
  h.add("alpha", 1000);
  h.add("beta", 1000);
  add_kept(h);

  const auto stats = h.run(SummarizationTrigger::event_driven(cw::TurnEvent::GitCommit));

  // Milestones keep three turns: alpha, beta and k1 go.
  EXPECT_EQ(h.provider.bodies().size(), 1u);
  // The evicted turns reach the provider in window order within a single request, hence one
  // "sum(...)" with three contents.
  EXPECT_EQ(h.window.checkpoint_summary, "sum(alpha+beta+k1)");
  EXPECT_EQ(h.turn_contents(), (std::vector<std::string>{"k2", "k3", "k4"}));
  EXPECT_EQ(stats.trigger_reason, "milestone:GitCommit");
  EXPECT_EQ(stats.full_summary, "sum(alpha+beta+k1)");
  EXPECT_EQ(stats.evicted_turn_count, 3u);
  // 1000 for alpha, 1000 for beta and 100 for k1.
  EXPECT_EQ(stats.evicted_tokens, 2100u);
  EXPECT_EQ(stats.summary_token_count, h.window.summary_tokens);
  // The three kept turns hold 100 tokens each; the rest of the total is the new summary.
  EXPECT_EQ(h.window.total_tokens, h.window.summary_tokens + 300);
  EXPECT_EQ(h.window.cumulative_evicted_turns, 3u);
  EXPECT_EQ(stats.summarized_turn_ids, (std::vector<std::string>{"turn_1", "turn_2", "turn_3"}));
  ASSERT_EQ(stats.batch_results.size(), 1u);
  EXPECT_EQ(stats.batch_results[0].recovery_phase, "parallel");
  EXPECT_EQ(stats.batch_results[0].prompt_tokens, 10u);
  EXPECT_FALSE(stats.merge_result.has_value());
  // One "map" record and no "reduce" record confirm that no merge was attempted, and 15 tokens is
  // the usage of that single request.
  ASSERT_EQ(stats.summarizer_debug.size(), 1u);
  EXPECT_EQ(stats.summarizer_debug[0].batch_phase, "map");
  EXPECT_EQ(stats.summarizer_usage.total_tokens, 15u);
  EXPECT_EQ(h.provider.bodies()[0]["model"], "sum-model");
}

// Five large turns make five batches. The two oldest are given up without a request, so the
// provider sees three batch requests and one merge.
TEST(BatchedSummarizer, OnlyTheThreeNewestOfFiveBatchesAreCompressedAndMerged) {
  Harness h([](const std::string& user, bool merge, int) { return echo(user, merge); });
  h.window.replace_summary("prior");
  for (const char* text : {"b0", "b1", "b2", "b3", "b4"})
    h.add(text, 100'000); // 100,000 + 100,000 is over a batch's limit: one turn per batch
  add_kept(h);

  const auto stats = h.run(SummarizationTrigger::token_safety_net());

  EXPECT_EQ(stats.batch_count, 5u);
  EXPECT_EQ(stats.dropped_batch_count, 2u);
  EXPECT_EQ(stats.summarized_turn_ids.size(), 5u); // dropped turns included
  // b0 and b1 count as evicted although nothing of them reaches the summary.
  EXPECT_EQ(stats.evicted_turn_count, 5u);
  EXPECT_EQ(h.window.checkpoint_summary, "merged");
  EXPECT_EQ(h.turn_contents(), (std::vector<std::string>{"k1", "k2", "k3", "k4"}));
  ASSERT_TRUE(stats.merge_result.has_value());
  // Usage is summed over the three batches and the merge, at 15 tokens per scripted answer.
  EXPECT_EQ(stats.summarizer_usage.total_tokens, 4 * 15u);

  const auto bodies = h.provider.bodies();
  ASSERT_EQ(bodies.size(), 4u);
  // The merge needs the batch answers, so its body is the last one; index 1 of the messages is the
  // user text.
  const std::string merge_text = bodies.back()["messages"][1]["content"];
  EXPECT_NE(merge_text.find("prior checkpoint summary from earlier conversation turns:\n\nprior\n\n"),
            std::string::npos);
  // Segments are numbered from 1 and follow the age of the turns, whichever parallel answer came
  // back first.
  EXPECT_NE(merge_text.find("--- Segment 1 ---\nsum(b2)\n\n--- Segment 2 ---\nsum(b3)\n\n--- Segment 3 ---\nsum(b4)"),
            std::string::npos);
  ASSERT_EQ(stats.summarizer_debug.size(), 4u);
  EXPECT_EQ(stats.summarizer_debug.back().batch_phase, "reduce");
  // The merge takes the index after the batches 0, 1 and 2.
  EXPECT_EQ(stats.summarizer_debug.back().batch_index, 3u);

  // Must run before the loop over `h.events` below, because it fills that vector.
  const auto statuses = h.statuses();
  EXPECT_EQ(statuses.front(), "Skipping 2 old batches (too old to compress), compressing recent 3 batches...");
  EXPECT_EQ(statuses[1], "Compressing 3 batches in parallel...");
  // The map phase announces every batch before any answer arrives.
  std::vector<std::uint64_t> mapped;
  for (const auto& event : h.events)
    if (event["type"] == "summarizationProgress" && event["payload"]["phase"] == "map")
      mapped.push_back(event["payload"]["batch_index"]);
  EXPECT_EQ(mapped, (std::vector<std::uint64_t>{0, 1, 2}));
}

// Beta is refused on each request, so its batch passes through the parallel, sequential and final
// stages and its turn must return, while alpha and gamma are merged without it.
TEST(BatchedSummarizer, ABatchThatFailsEveryStageGoesBackIntoTheWindow) {
  Harness h([](const std::string& user, bool merge, int) {
    if (user.find("beta") != std::string::npos)
      return SummarizerReply{400, "refused"};
    return echo(user, merge);
  });
  h.add("alpha", 100'000);
  h.add("beta", 100'000);
  h.add("gamma", 100'000);
  add_kept(h);

  const auto stats = h.run(SummarizationTrigger::token_safety_net());

  // The failed batch's turn is back at the front, before the kept turns.
  EXPECT_EQ(h.turn_contents(), (std::vector<std::string>{"beta", "k1", "k2", "k3", "k4"}));
  // The restored 100,000 of beta plus the 400 of the kept turns.
  EXPECT_EQ(h.window.active_tokens, 100'400u);
  EXPECT_EQ(h.window.checkpoint_summary, "merged");
  EXPECT_EQ(stats.trigger_reason, "safety_net");
  // Only alpha and gamma count as evicted, at 100,000 tokens each; a restored turn is left out of
  // both numbers and of the cumulative count.
  EXPECT_EQ(stats.evicted_turn_count, 2u);
  EXPECT_EQ(stats.evicted_tokens, 200'000u);
  EXPECT_EQ(h.window.cumulative_evicted_turns, 2u);
  EXPECT_EQ(stats.failed_batch_count, 1u);
  ASSERT_EQ(stats.batch_results.size(), 3u);
  // Results keep batch order and include the failed one, so index 1 is beta.
  EXPECT_EQ(stats.batch_results[0].recovery_phase, "parallel");
  EXPECT_EQ(stats.batch_results[1].recovery_phase, "failed");
  EXPECT_FALSE(stats.batch_results[1].success);
  EXPECT_EQ(stats.batch_results[2].recovery_phase, "parallel");

  const auto bodies = h.provider.bodies();
  ASSERT_EQ(bodies.size(), 6u); // three parallel, beta twice more, the merge
  const std::string merge_text = bodies.back()["messages"][1]["content"];
  // Segment numbers run over the successful batches only: gamma is batch 3 but segment 2.
  EXPECT_NE(merge_text.find("--- Segment 1 ---\nsum(alpha)\n\n--- Segment 2 ---\nsum(gamma)\n\nMerge all"),
            std::string::npos);
  const auto statuses = h.statuses();
  // Status texts number batches from 1, so "Batch 2" is index 1 in the results.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Batch 2 failed (non-retryable). Skipping..."), statuses.end());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                      "⚠️ 1 of 3 batches failed. Restoring 1 turns from failed batches."),
            statuses.end());
}

TEST(BatchedSummarizer, RecoveryPhaseNamesTheStageThatSucceeded) {
  // beta fails in the parallel and the sequential stage and succeeds in the final one; gamma only in parallel.
  Harness h([](const std::string& user, bool merge, int nth) {
    // `nth` starts at 1 and goes up with each request for the same batch, which lets the script
    // choose the stage that gets through.
    if (user.find("beta") != std::string::npos && nth <= 2)
      return SummarizerReply{400, "refused"};
    if (user.find("gamma") != std::string::npos && nth == 1)
      return SummarizerReply{400, "refused"};
    return echo(user, merge);
  });
  h.add("alpha", 100'000);
  h.add("beta", 100'000);
  h.add("gamma", 100'000);
  add_kept(h);

  const auto stats = h.run(SummarizationTrigger::token_safety_net());

  ASSERT_EQ(stats.batch_results.size(), 3u);
  EXPECT_EQ(stats.batch_results[0].recovery_phase, "parallel");
  EXPECT_EQ(stats.batch_results[1].recovery_phase, "final_retry");
  EXPECT_EQ(stats.batch_results[2].recovery_phase, "sync_fallback");
  EXPECT_EQ(stats.failed_batch_count, 0u);
  // Beta and gamma both needed more than the parallel stage; alpha did not and is not counted.
  EXPECT_EQ(stats.retry_success_count, 2u);
  EXPECT_EQ(h.turn_contents(), (std::vector<std::string>{"k1", "k2", "k3", "k4"}));
  const std::string merge_text = h.provider.bodies().back()["messages"][1]["content"];
  // Beta recovered after gamma, yet it keeps its place between alpha and gamma.
  EXPECT_NE(
      merge_text.find("--- Segment 1 ---\nsum(alpha)\n\n--- Segment 2 ---\nsum(beta)\n\n--- Segment 3 ---\nsum(gamma)"),
      std::string::npos);
  const auto statuses = h.statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Batch 3 recovered via sync fallback."), statuses.end());
  // Gamma is already recovered when this text goes out, so only beta remains for the last stage.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "1 batch(es) still failed. Final retry attempt..."),
            statuses.end());
}

TEST(BatchedSummarizer, AFailedMergeFallsBackToTheFirstPartialSummary) {
  // Taken before the run, so that the warning about the merge is captured.
  auto& log = morvane::test_support::CapturedLog::of(cw::kSummarizerLogTarget, morvane::logger::Level::Warn);
  Harness h([](const std::string& user, bool merge, int) {
    if (merge)
      return SummarizerReply{400, "merge refused"};
    return echo(user, merge);
  });
  h.add("alpha", 100'000);
  h.add("gamma", 100'000);
  add_kept(h);

  const auto stats = h.run(SummarizationTrigger::token_safety_net());

  // The checkpoint is alpha's partial summary alone; the run still counts as a summary and no
  // merge result is recorded.
  EXPECT_EQ(h.window.checkpoint_summary, "sum(alpha)");
  EXPECT_EQ(stats.full_summary, "sum(alpha)");
  EXPECT_FALSE(stats.merge_result.has_value());
  EXPECT_TRUE(log.contains("[SlidingWindow] Merge call failed: Merge call HTTP 400: merge refused. Using first partial "
                           "summary as fallback."));
}

TEST(BatchedSummarizer, AnAbortBeforeTheCallPutsEveryTurnBack) {
  Harness h([](const std::string& user, bool merge, int) { return echo(user, merge); });
  h.add("alpha", 100'000);
  h.add("beta", 100'000);
  add_kept(h);
  const auto before = h.turn_contents();
  // Raised before the run starts, so the flag has to be noticed before the first request is sent.
  h.abort->store(true);

  const auto stats = h.run(SummarizationTrigger::token_safety_net());

  EXPECT_TRUE(h.provider.bodies().empty());
  EXPECT_EQ(h.turn_contents(), before);
  // Two turns of 100,000 and the 400 kept tokens: restoring the turns has to restore their tokens
  // too.
  EXPECT_EQ(h.window.active_tokens, 200'400u);
  EXPECT_EQ(stats.trigger_reason, "aborted");
  EXPECT_EQ(stats.evicted_turn_count, 0u);
  EXPECT_EQ(h.window.cumulative_evicted_turns, 0u);
  const auto statuses = h.statuses();
  // An abort ends with the same status as a failure of the whole set of batches; only the trigger
  // reason tells them apart.
  EXPECT_EQ(statuses.back(),
            "⚠️ Summarizer API failed for all batches. Context compression skipped — turns restored.");
}

TEST(BatchedSummarizer, CancellingTheTaskMidRequestRestoresTheWindow) {
  // The requests have to be still running when the token is cancelled, otherwise the run would
  // return stats and not throw.
  Harness h([](const std::string&, bool, int) { return SummarizerReply{200, "partial", true}; });
  h.add("alpha", 100'000);
  h.add("beta", 100'000);
  add_kept(h);
  const auto before = h.turn_contents();
  const auto tokens_before = h.window.total_tokens;

  auto running = std::async(std::launch::async, [&] { return h.run(SummarizationTrigger::token_safety_net()); });
  // Waits up to 1000 × 5 ms, about five seconds, until both parallel requests have reached the
  // provider, so the cancel lands in the middle of them.
  for (int i = 0; i < 1000 && h.provider.bodies().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(h.provider.bodies().size(), 2u);
  h.token.cancel();

  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // `get` rethrows the exception from the worker thread. The window is read only after this, when
  // that thread no longer changes it.
  EXPECT_THROW(running.get(), morvane::Cancelled);
  EXPECT_EQ(h.turn_contents(), before);
  EXPECT_EQ(h.window.total_tokens, tokens_before);
}

TEST(SummarizerDebugRecords, TheLatestStageStandsForABatch) {
  // The wall-clock value serves as a tag here: each record has its own, so the expected number
  // shows which record was picked.
  auto record = [](std::uint64_t index, std::string phase, std::uint64_t ms) {
    cw::SummarizerDebugInfo info;
    info.batch_index = index;
    info.batch_phase = std::move(phase);
    info.wall_clock_ms = ms;
    return info;
  };
  const std::vector<cw::SummarizerDebugInfo> records = {
      record(2, "map_final", 1), record(2, "map", 2), record(1, "map", 3), record(1, "map", 4), record(3, "reduce", 5)};
  // The final-stage record wins over the plain "map" record although it comes first in the list.
  EXPECT_EQ(cw::representative_debug_record(records, 2, 0, nullptr)->wall_clock_ms, 1u);
  // Two records of the same stage: the later one in the list is taken, 4 and not 3.
  EXPECT_EQ(cw::representative_debug_record(records, 1, 0, nullptr)->wall_clock_ms, 4u);
  const auto start = record(3, "map_sync", 9);
  // The list's only record with index 3 belongs to the merge, tagged 5; the record passed in,
  // tagged 9, is returned.
  EXPECT_EQ(cw::representative_debug_record(records, 3, 2, &start)->wall_clock_ms, 9u);
  // With no matching record and none passed in, the result is null, so callers have to check
  // before they dereference it.
  EXPECT_EQ(cw::representative_debug_record(records, 7, 0, nullptr), nullptr);
}

} // namespace
