// The context window of a run: sizing, the summarization decision around each threshold, calibration, the request
// messages under the payload cap (a tool call always leaves with its results), tool output cuts and stored parts.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/sliding_window.hpp"
#include "support/captured_log.hpp"

namespace {

using namespace morvane::commands::agent::context_window;
using morvane::test_support::CapturedLog;
using nlohmann::json;
using Kind = SummarizationTrigger::Kind;

// The log target under which the window's lines are captured; the tests that count lines depend on
// this exact name.
constexpr const char* kTarget = "app_lib::commands::agent::context_window";

// A turn of a given size, put in directly so that the figures are exact; the tallies are kept as the window keeps
// them.
void push(SlidingWindow& window, std::string role, std::uint64_t tokens, std::optional<TurnEvent> event = std::nullopt,
          std::optional<json> calls = std::nullopt, std::optional<std::string> call_id = std::nullopt) {
  Turn turn;
  turn.role = std::move(role);
  // The text is a mere filler: the size comes from the argument, not from counting this content.
  // Tests about cutting text need turns with real content instead.
  turn.content = "x";
  // Incremented before use, so the first turn is "turn_1", the same numbering as for turns added
  // through the window.
  turn.id = "turn_" + std::to_string(++window.turn_counter);
  turn.tokens = tokens;
  turn.event = event;
  turn.tool_calls = std::move(calls);
  turn.tool_call_id = std::move(call_id);
  window.turns.push_back(std::move(turn));
  window.active_tokens += tokens;
  // The total is the summary plus the active turns. A test that writes summary_tokens directly
  // must do so before pushing, else the total misses it.
  window.total_tokens = window.summary_tokens + window.active_tokens;
}

json calls(std::initializer_list<const char*> ids) {
  json list = json::array();
  // Each call has the same name and arguments, so the tests can tell calls apart by id alone.
  for (const char* id : ids)
    list.push_back(json{{"id", id}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", "{}"}}}});
  return list;
}

// A text of exactly `tokens` tokens (" hello" is one token).
std::string text_of_tokens(std::size_t tokens) {
  std::string text;
  // Each repetition is six bytes, which gives the byte figures used in the tool output test: 50001
  // tokens are 300006 bytes.
  for (std::size_t i = 0; i < tokens; ++i)
    text += " hello";
  return text;
}

// Every tool message of a request answers a call of an assistant message before it, and every call is answered.
void expect_calls_paired(const std::vector<json>& messages) {
  // Ids of calls still waiting for their result, in the order the calls were made.
  std::vector<std::string> open;
  for (const auto& message : messages) {
    if (message.contains("tool_calls"))
      for (const auto& call : message["tool_calls"])
        open.push_back(call["id"].get<std::string>());
    if (message["role"] == "tool") {
      auto it = std::find(open.begin(), open.end(), message.value("tool_call_id", ""));
      // Stops this helper only; the calling test continues. Without the stop, the erase below
      // would be given the end iterator.
      ASSERT_NE(it, open.end()) << "orphaned tool message " << message.dump();
      // An answered call is taken off the list, so a second result for the same id counts as
      // orphaned.
      open.erase(it);
    }
  }
  EXPECT_TRUE(open.empty()) << "unanswered calls";
}

TEST(SlidingWindowSizing, ThresholdsFollowTheContextLength) {
  struct Case {
    std::optional<std::uint64_t> context;
    std::uint64_t max, safety, hard, cap;
  };
  // Up to a point the thresholds are 92, 94 and 95 percent of the length: 1000 gives 920, 940 and
  // 950. At 400000 they are lower, 290000 instead of 368000 for the first. With no length given,
  // the window takes 32768 and thresholds below those percentages.
  const std::vector<Case> cases = {
      {100000, 100000, 92000, 94000, 95000},
      {400000, 400000, 290000, 295000, 300000},
      {1000, 1000, 920, 940, 950},
      {std::nullopt, 32768, 24000, 28000, 30000},
  };
  auto& log = CapturedLog::of(kTarget);
  for (const auto& test : cases) {
    // The captured log is shared between the cases, so it is cleared for each one to count just
    // its own lines.
    log.clear();
    auto window = SlidingWindow::new_for_model("m-1", "key", test.context);
    EXPECT_EQ(window.max_context, test.max);
    EXPECT_EQ(window.safety_net_threshold, test.safety);
    EXPECT_EQ(window.hard_limit_threshold, test.hard);
    EXPECT_EQ(window.payload_cap, test.cap);
    EXPECT_EQ(window.run_model, "m-1");
    EXPECT_EQ(window.run_api_key, "key");
    // The fallback length is announced by exactly one line; a given length logs none.
    EXPECT_EQ(log.matching("No max_context_override provided for 'm-1'").size(), test.context ? 0u : 1u);
  }
}

TEST(SlidingWindowDecision, ConversationsAroundEachThreshold) {
  // Safety net 92000, hard limit 94000; 15 % of the safety net is 13800.
  struct Case {
    const char* name;
    std::vector<std::uint64_t> tokens; // oldest first
    // May be shorter than the list of tokens: turns beyond its end carry no event.
    std::vector<std::optional<TurnEvent>> events;
    std::optional<SummarizationTrigger> expected;
    std::uint64_t summary = 0;
    // Unset means the provider has not yet reported a count, and then the plain local total is
    // compared with the thresholds.
    std::optional<double> ratio = std::nullopt;
    std::uint64_t system_prompt = 0;
  };
  const auto git = TurnEvent::GitCommit;
  // A file write does not fire the event rule. It is passed over in the search, so an older
  // TaskComplete behind it can still decide.
  const auto write = TurnEvent::FileWrite;
  const auto none = std::nullopt;
  // In the milestone case the turns hold 3 × 4600 = 13800 tokens, exactly 15 % of the safety net,
  // and with the summary of 90000 the total is 103800, beyond the hard limit, yet the event wins.
  // One token fewer and the event rule drops out, leaving the hard limit to decide.
  const std::vector<Case> cases = {
      {"below the safety net", {50000, 41999}, {}, none},
      {"exactly the safety net", {50000, 42000}, {}, SummarizationTrigger::token_safety_net()},
      {"one below the hard limit", {50000, 43999}, {}, SummarizationTrigger::token_safety_net()},
      {"exactly the hard limit", {50000, 44000}, {}, SummarizationTrigger::hard_limit()},
      {"milestone at 15 % beats the hard limit",
       {4600, 4600, 4600},
       {none, none, git},
       SummarizationTrigger::event_driven(git),
       90000},
      {"milestone just under 15 % leaves it to the tokens",
       {4600, 4600, 4599},
       {none, none, git},
       SummarizationTrigger::hard_limit(),
       90000},
      {"two turns never fire the event rule", {10000, 10000}, {git, git}, none},
      {"milestone older than the three newest", {20000, 1, 1, 1}, {git, none, none, none}, none},
      {"file writes are passed over", {5000, 5000, 5000}, {write, none, write}, none},
      {"newest qualifying event decides",
       {5000, 5000, 5000},
       {TurnEvent::ErrorRecovery, TurnEvent::TaskComplete, write},
       SummarizationTrigger::event_driven(TurnEvent::TaskComplete)},
      {"without a ratio the system prompt does not count", {80000}, {}, none, 0, none, 12000},
      {"with a ratio it does", {80000}, {}, SummarizationTrigger::token_safety_net(), 0, 1.0, 12000},
      {"ratio scales the conversation up", {80000}, {}, SummarizationTrigger::token_safety_net(), 0, 1.15},
  };
  for (const auto& test : cases) {
    auto window = SlidingWindow::new_for_model("m", "", 100000);
    // Set before the turns are pushed, because push adds it into the total.
    window.summary_tokens = test.summary;
    for (std::size_t i = 0; i < test.tokens.size(); ++i)
      push(window, "user", test.tokens[i], i < test.events.size() ? test.events[i] : std::nullopt);
    // With a ratio of 1.0, 80000 tokens and a system prompt of 12000 reach the safety net of
    // 92000. A ratio of 1.15 gets there without the prompt: 80000 × 1.15 = 92000.
    window.calibration_ratio = test.ratio;
    window.system_prompt_tokens = test.system_prompt;
    EXPECT_EQ(window.should_summarize(), test.expected) << test.name;
  }
}

TEST(SlidingWindowDecision, TriggerDebugNames) {
  // The event-driven trigger alone carries a detail, the event that fired it, in parentheses.
  EXPECT_EQ(SummarizationTrigger::event_driven(TurnEvent::ErrorRecovery).debug_name(), "EventDriven(ErrorRecovery)");
  EXPECT_EQ(SummarizationTrigger::defensive_cap().debug_name(), "DefensiveCap");
  EXPECT_EQ(SummarizationTrigger::hard_limit().debug_name(), "HardLimit");
  EXPECT_EQ(SummarizationTrigger::token_safety_net().debug_name(), "TokenSafetyNet");
}

TEST(SlidingWindowCalibration, AcceptsAveragesAndRefuses) {
  struct Case {
    const char* name;
    // The window's own count of the turns, which the api figure is set against once the system
    // prompt and the tools are taken off it.
    std::uint64_t local;
    std::uint64_t system_prompt, tools;
    std::optional<double> before;
    std::uint32_t api;
    std::optional<double> after;
    const char* logged; // nullptr: no line
  };
  // The ratio is (api − system prompt − tools) / local: (600 − 500) / 1000 = 0.1 is still
  // accepted, 50010 / 1000 = 50.01 is not, and the earlier 1.5 stays. An accepted ratio is
  // averaged with the one before: 8000 / 2000 = 4.0 and 2.0 give 3.0. Below 1000 local tokens
  // nothing is learned and nothing is logged.
  const std::vector<Case> cases = {
      {"too little to learn from", 999, 0, 0, std::nullopt, 5000, std::nullopt, nullptr},
      {"count equal to the overhead", 1000, 300, 200, std::nullopt, 500, std::nullopt, "Calibration skipped"},
      {"lowest accepted ratio", 1000, 300, 200, std::nullopt, 600, 0.1, nullptr},
      {"highest accepted ratio", 1000, 0, 0, std::nullopt, 50000, 50.0, nullptr},
      {"just above the bound", 1000, 0, 0, 1.5, 50010, 1.5, "Calibration rejected: ratio=50.01"},
      {"averaged with the one before", 2000, 0, 0, 2.0, 8000, 3.0, nullptr},
  };
  auto& log = CapturedLog::of(kTarget);
  for (const auto& test : cases) {
    log.clear();
    auto window = SlidingWindow::new_for_model("m", "", 100000);
    push(window, "user", test.local);
    window.system_prompt_tokens = test.system_prompt;
    window.tools_schema_tokens = test.tools;
    window.calibration_ratio = test.before;
    window.update_calibration(test.api);
    // Fatal for the test, since the next check dereferences the ratio and may do so only if there
    // is one.
    ASSERT_EQ(window.calibration_ratio.has_value(), test.after.has_value()) << test.name;
    if (test.after) {
      EXPECT_DOUBLE_EQ(*window.calibration_ratio, *test.after) << test.name;
    }
    if (test.logged)
      EXPECT_EQ(log.matching(test.logged).size(), 1u) << test.name;
    else
      EXPECT_TRUE(log.lines().empty()) << test.name;
  }
  // Two accepted reports in a row: 2.0 then 4.0 give 3.0.
  auto window = SlidingWindow::new_for_model("m", "", 100000);
  // 1000 tokens are just enough for a report to be accepted, as the 999 of the first case are not.
  push(window, "user", 1000);
  window.update_calibration(2000);
  window.update_calibration(4000);
  EXPECT_DOUBLE_EQ(window.calibration_ratio.value_or(0), 3.0);
}

TEST(SlidingWindowTurns, AddingCountsContentReasoningAndCalls) {
  auto window = SlidingWindow::new_for_model("m", "", 100000);
  // The second figure is the number of turns the summary already stands for; it carries on as the
  // count of evicted turns.
  window.load_checkpoint_summary(text_of_tokens(7), 12);
  window.add_turn_with_extras("user", text_of_tokens(10), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  json call_list = calls({"c1"});
  window.add_turn_with_extras("assistant", text_of_tokens(3), TurnEvent::GitCommit, text_of_tokens(4), call_list,
                              std::nullopt);
  ASSERT_EQ(window.turns.size(), 2u);
  EXPECT_EQ(window.turns[0].id, "turn_1");
  EXPECT_EQ(window.turns[1].id, "turn_2");
  // The turn costs its content (3), its reasoning (4) and the compact text of its calls together.
  EXPECT_EQ(window.turns[1].tokens, 7 + count_tokens(call_list.dump()));
  // Catches a time stamp left at zero.
  EXPECT_GT(window.turns[1].created_at, 1700000000u);
  EXPECT_EQ(window.summary_tokens, 7u);
  EXPECT_EQ(window.cumulative_evicted_turns, 12u);
  EXPECT_EQ(window.active_tokens, 10 + window.turns[1].tokens);
  EXPECT_EQ(window.total_tokens, window.active_tokens + 7);

  // Tools that are not a list count as nothing, even if the value is a non-empty object.
  window.set_tools_schema_tokens(json::object({{"name", "x"}}));
  EXPECT_EQ(window.tools_schema_tokens, 0u);
  window.set_tools_schema_tokens(json::array({json{{"name", "x"}}}));
  EXPECT_EQ(window.tools_schema_tokens, count_tokens(R"([{"name":"x"}])"));

  // The preview takes characters, not bytes.
  window.load_checkpoint_summary(std::string(150, 'a') + std::string(30, 'b') + "ééééééééééééééééééééééé", 0);
  auto stats = window.get_stats();
  EXPECT_EQ(stats.summary_preview, std::string(150, 'a') + std::string(30, 'b') + "éééééééééééééééééééé");
  EXPECT_EQ(stats.active_turn_count, 2u);
  // The uncached figure leaves the summary out. With no ratio learned yet, the calibrated total is
  // simply the plain total.
  EXPECT_EQ(stats.total_uncached_tokens, window.active_tokens);
  EXPECT_EQ(stats.calibrated_total_tokens, window.total_tokens);
  EXPECT_FALSE(stats.trigger_reason);
}

// The tools are counted again whenever their compact text changes, also when the lists compare equal as values.
TEST(SlidingWindowTurns, ToolsAreCountedAgainWhenTheirTextChanges) {
  struct Case {
    const char* name;
    json before;
    json after;
  };
  // The integer case matters because nlohmann compares 1 and 1.0 as equal: a check for changes by
  // value would keep the old count, although the text sent is longer.
  const std::vector<Case> cases = {
      {"another description", json::parse(R"([{"name":"x","description":"reads"}])"),
       json::parse(R"([{"name":"x","description":"reads a file from the workspace"}])")},
      {"an integer becomes a float of the same value", json::parse(R"([{"name":"x","maxItems":1}])"),
       json::parse(R"([{"name":"x","maxItems":1.0}])")},
      {"a tool more", json::parse(R"([{"name":"x"}])"), json::parse(R"([{"name":"x"},{"name":"y"}])")},
      {"no longer a list", json::parse(R"([{"name":"x"}])"), json::parse(R"({"name":"x"})")},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto window = SlidingWindow::new_for_model("m", "", 100000);
    window.set_tools_schema_tokens(test.before);
    ASSERT_EQ(window.tools_schema_tokens, count_tokens(test.before.dump()));
    // Setting the same list again must neither add to the count nor reset it.
    window.set_tools_schema_tokens(test.before);
    EXPECT_EQ(window.tools_schema_tokens, count_tokens(test.before.dump()));
    window.set_tools_schema_tokens(test.after);
    const std::uint64_t expected = test.after.is_array() ? count_tokens(test.after.dump()) : 0;
    // Guards the test itself: if both texts had the same count, a stale figure would go unnoticed.
    ASSERT_NE(expected, count_tokens(test.before.dump())) << "the case must change the count";
    EXPECT_EQ(window.tools_schema_tokens, expected);
  }
}

TEST(SlidingWindowRequest, EvictionKeepsEveryToolCallWithItsResults) {
  // user, assistant calling a and b, result a, result b, user, assistant: at a budget that needs two turns gone,
  // the call's results must go too, else the request carries tool messages that answer nothing.
  auto& log = CapturedLog::of(kTarget);
  auto window = SlidingWindow::new_for_model("m", "", 1000); // cap 950
  push(window, "user", 100);
  push(window, "assistant", 500, std::nullopt, calls({"a", "b"}));
  push(window, "tool", 50, std::nullopt, std::nullopt, "a");
  push(window, "tool", 50, std::nullopt, std::nullopt, "b");
  push(window, "user", 100);
  push(window, "assistant", 100);
  window.calibration_ratio = 1.0; // budget = cap; calibrated = 300 (system prompt) + turns

  // Dropping the user turn leaves 1100; dropping the assistant alone would then fit, but its results go with it.
  auto messages = window.build_messages_sync(text_of_tokens(300));
  // The request starts at 300 + 900 = 1200 against a budget of 950. The user turn goes first
  // (1100), then the assistant with both results, 600 tokens at once, which leaves 500. That makes
  // 4 turns and 700 tokens evicted.
  EXPECT_EQ(window.turns.size(), 2u);
  EXPECT_EQ(window.active_tokens, 200u);
  // The system prompt's 300 tokens count toward the budget but are not part of the window's own
  // total.
  EXPECT_EQ(window.total_tokens, 200u);
  expect_calls_paired(messages);
  EXPECT_EQ(log.matching("Defensive cap evicted 4 turns (700 tokens removed). Remaining: 200 tokens").size(), 1u);

  // A result left at the front with nothing before it goes with the next eviction; the last group always stays.
  auto pair_only = SlidingWindow::new_for_model("m", "", 1000);
  // The call and its result form one group, and it is the last, so neither may leave although
  // together they exceed the cap of 950.
  push(pair_only, "assistant", 500, std::nullopt, calls({"c"}));
  push(pair_only, "tool", 500, std::nullopt, std::nullopt, "c");
  pair_only.calibration_ratio = 1.0;
  // With 100 of summary the total is 1100, still over the cap. The summary ends at half its size,
  // and the request goes out even though 1050 is still too much.
  pair_only.load_checkpoint_summary(text_of_tokens(100), 0);
  auto kept = pair_only.build_messages_sync("");
  EXPECT_EQ(pair_only.turns.size(), 2u);
  expect_calls_paired(kept);
  // No turn could go, so the summary gives way instead.
  EXPECT_EQ(pair_only.summary_tokens, 50u);
}

TEST(SlidingWindowRequest, SplitPointsAndBatchesNeverSeparateACallFromItsResults) {
  auto window = SlidingWindow::new_for_model("m", "", 100000);
  push(window, "user", 10);                                       // 0
  push(window, "assistant", 10, std::nullopt, calls({"a", "b"})); // 1
  push(window, "tool", 10, std::nullopt, std::nullopt, "a");      // 2
  push(window, "user", 10);                                       // 3: a user turn between two results
  push(window, "tool", 10, std::nullopt, std::nullopt, "b");      // 4
  push(window, "assistant", 10);                                  // 5
  push(window, "assistant", 10, std::nullopt, calls({"c"}));      // 6
  push(window, "tool", 10, std::nullopt, std::nullopt, "c");      // 7

  struct Case {
    // The least number of newest turns to keep. The split is how many of the oldest go, and it
    // moves back until no pair is cut, so more turns than asked for may stay.
    std::size_t keep;
    std::size_t split;
  };
  // Keeping 1 would cut between the call c and its result: keep both. Keeping 4 or 5 would leave result b (or a)
  // behind while its call goes.
  const std::vector<Case> cases = {{0, 8}, {1, 6}, {2, 6}, {3, 5}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 0}, {20, 0}};
  // Keeping 3 can split at 5, as every call before that point has its results there too. Keeping 4
  // would leave result b without its call at position 1, so the split falls back to 1. Asking for
  // more turns than exist gives 0.
  for (const auto& test : cases)
    EXPECT_EQ(window.split_point_keeping(test.keep), test.split) << "keep " << test.keep;
  EXPECT_EQ(window.oldest_group_size(), 1u);

  // Keeping 1 splits at 6, so turns 0 to 5 are taken out and their 60 tokens leave the active
  // count.
  auto taken = window.take_oldest(window.split_point_keeping(1));
  EXPECT_EQ(taken.size(), 6u);
  EXPECT_EQ(window.turns.size(), 2u);
  EXPECT_EQ(window.active_tokens, 20u);
  EXPECT_EQ(window.oldest_group_size(), 2u); // the call and its result are the last group

  // Packing the taken turns at 15 tokens per batch: boundaries only where no pair is cut.
  auto batches = pack_turn_batches(taken, 15);
  std::vector<std::size_t> sizes;
  for (const auto& batch : batches)
    sizes.push_back(batch.size());
  // The call with a and b spans four turns, including the user turn between its results. It stays
  // one batch of 40 tokens, far above the limit of 15, because a group is not divided. The turns
  // on either side cannot join it.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 4, 1}));
  EXPECT_EQ(batches_tokens(batches), 60u);
  // Batches are chosen by index: the first and the last hold one turn each.
  EXPECT_EQ(batches_turn_count(batches, {0, 2}), 2u);
  std::vector<Turn> leading(1, taken[0]);
  // The middle batch's 40 tokens and the 10 of the leading turn; the null pointer stands for no
  // further turns and adds nothing.
  EXPECT_EQ(batches_tokens_with(batches, {1}, &leading, nullptr), 50u);

  // Puts a batch back at the front, where it came from. The four turns join the two that remained,
  // and the oldest is "turn_2" again, because "turn_1" was in the batch not restored. The batch is
  // moved from and must not be read afterwards.
  window.restore_oldest(std::move(batches[1]));
  EXPECT_EQ(window.turns.size(), 6u);
  EXPECT_EQ(window.turns.front().id, "turn_2");
  EXPECT_EQ(window.active_tokens, 60u);
  EXPECT_EQ(window.total_tokens, 60u);
}

TEST(SlidingWindowRequest, BudgetSummaryHalvingAndOversizedNewestTurn) {
  // Without a ratio the system prompt and tools come off the cap; the one huge turn is never evicted but cut.
  auto window = SlidingWindow::new_for_model("m", "", 1000); // cap 950
  window.load_checkpoint_summary(text_of_tokens(400), 0);
  // Added with real text, because the cut works on the content and the tokens are counted again
  // from it.
  window.add_turn_with_extras("user", text_of_tokens(2000), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  window.set_tools_schema_tokens(json::array({json{{"name", "t"}}}));
  const std::string system_prompt = text_of_tokens(100);

  auto messages = window.build_messages_sync(system_prompt);
  // The room for a single turn is the cap less the system prompt and the tools; the summary is not
  // subtracted, it is halved instead.
  const std::uint64_t limit = 950 - 100 - window.tools_schema_tokens;
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (json{{"role", "system"}, {"content", system_prompt}}));
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(window.summary_tokens, 200u); // halved once
  EXPECT_EQ(messages[1]["content"], text_of_tokens(200));
  // Building the messages changes the stored turn itself, not just the copy that is sent, so a
  // later request starts from the shortened text.
  const std::string& content = window.turns.back().content;
  EXPECT_NE(content.find("[... TRUNCATED: original content was 2000 tokens, reduced to ~" + std::to_string(limit) +
                         " tokens to fit context window ...]"),
            std::string::npos);
  // The tokens are counted again after the cut and so include the marker; the window's totals must
  // follow the new figure.
  EXPECT_EQ(window.turns.back().tokens, count_tokens(content));
  EXPECT_EQ(window.active_tokens, window.turns.back().tokens);
  EXPECT_EQ(window.total_tokens, window.active_tokens + 200);

  // The per-turn limit never exceeds 80000, however large the cap.
  auto large = SlidingWindow::new_for_model("m", "", 1000000);
  // This turn is far below the cap of so large a window, so it is the fixed limit that cuts it,
  // not a lack of room.
  large.add_turn_with_extras("tool", text_of_tokens(90000), std::nullopt, std::nullopt, std::nullopt, "c1");
  large.build_messages_sync("");
  EXPECT_NE(large.turns.back().content.find("reduced to ~80000 tokens"), std::string::npos);
  // The slack of 100 tokens leaves space for the marker, which is added on top of the shortened
  // text.
  EXPECT_LT(large.turns.back().tokens, 80100u);
}

TEST(SlidingWindowRequest, MessageShapes) {
  auto window = SlidingWindow::new_for_model("m", "", 100000);
  window.add_turn_with_extras("user", "hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // Empty content next to calls is sent as null. An empty reasoning text is still sent, while an
  // absent one leaves the key out, as the last message shows.
  window.add_turn_with_extras("assistant", "", std::nullopt, "", calls({"c1"}), std::nullopt);
  window.add_turn_with_extras("tool", "ok", std::nullopt, std::nullopt, std::nullopt, "c1");
  window.add_turn_with_extras("assistant", "done", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  auto messages = window.build_messages_sync("sys");
  const std::vector<json> expected = {
      {{"role", "system"}, {"content", "sys"}},
      {{"role", "user"}, {"content", "hi"}},
      {{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", ""}, {"tool_calls", calls({"c1"})}},
      {{"role", "tool"}, {"content", "ok"}, {"tool_call_id", "c1"}},
      {{"role", "assistant"}, {"content", "done"}},
  };
  EXPECT_EQ(messages, expected); // no summary: no summary message
  // Building the request also records the size of the system prompt, which the decision to
  // summarize takes into account once there is a ratio.
  EXPECT_EQ(window.system_prompt_tokens, count_tokens("sys"));
}

TEST(SlidingWindowTurns, ToolOutputIsCutAboveFiftyThousandTokens) {
  // Exactly at the limit nothing is cut and no marker is added; the first token above it triggers
  // both.
  const std::string exact = text_of_tokens(50000);
  EXPECT_EQ(SlidingWindow::truncate_tool_output(exact), exact);

  const std::string over = text_of_tokens(50001);
  const std::string cut = SlidingWindow::truncate_tool_output(over);
  // The cut keeps the share of bytes that the limit has in the token count. The calculation is
  // repeated here in floating point, as the result may round down to 299999, hence the tolerance
  // in the next check.
  const auto kept = static_cast<std::size_t>(50000.0 / 50001.0 * 300006.0); // about 300000 bytes
  ASSERT_NEAR(double(kept), 300000.0, 1.0);
  EXPECT_EQ(cut, over.substr(0, kept) +
                     "\n\n[... OUTPUT TRUNCATED: original was ~50001 tokens, reduced to ~50000 tokens ...]");

  // Three-byte characters: the cut falls back to a character boundary.
  std::string wide;
  for (int i = 0; i < 70001; ++i)
    wide += "語";
  // Makes sure the text is over the limit at all; otherwise it would come back whole and the
  // search for the marker would fail for the wrong reason.
  ASSERT_GT(count_tokens(wide), 50000u);
  const std::string wide_cut = SlidingWindow::truncate_tool_output(wide);
  const std::size_t marker = wide_cut.find("\n\n[... OUTPUT TRUNCATED");
  ASSERT_NE(marker, std::string::npos);
  // Each character takes three bytes, so any other remainder would mean that one was cut in the
  // middle.
  EXPECT_EQ(marker % 3, 0u);
  EXPECT_EQ(wide_cut.substr(0, marker), wide.substr(0, marker));
}

TEST(SlidingWindowTurns, PartsOfTheCurrentRun) {
  auto window = SlidingWindow::new_for_model("m", "", 100000);
  window.add_turn_with_extras("user", "earlier run", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // Turns numbered up to this count belong to the earlier run and must not appear among the parts.
  const std::uint64_t start = window.turn_counter;
  window.add_turn_with_extras(
      "assistant", "First.", std::nullopt, "think 1",
      json::array({json{{"id", "c1"}, {"function", {{"name", "read"}, {"arguments", "{\"p\":1}"}}}}}), std::nullopt);
  window.add_turn_with_extras("tool", "r1", std::nullopt, std::nullopt, std::nullopt, "c1");
  // A result whose call is not in the window is still kept, with an empty name.
  window.add_turn_with_extras("tool", "r?", std::nullopt, std::nullopt, std::nullopt, "unknown");
  window.add_turn_with_extras("user", "also this", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // Neither a part nor a step in the numbering comes from a system turn.
  window.add_turn_with_extras("system", "ignored", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // The id is a number and the function is missing: both are stored as empty strings instead of
  // failing.
  window.add_turn_with_extras("assistant", " Second.", std::nullopt, "think 2", json::array({json{{"id", 5}}}),
                              std::nullopt);

  // The numbers here count the assistant's turns within the run, not the window's ids, so the
  // second is 2 although results and a user message lie between.
  const json thought1{{"turn", 1}, {"text", "think 1"}};
  const json thought2{{"turn", 2}, {"text", "think 2"}};
  // A snapshot holds the whole text so far, not just the turn's own, and a boundary is the length
  // of that text: "First." is 6, and with " Second." it is 14. The user's message carries the
  // number of the assistant turn it follows.
  const json expected{
      {"parts", json::array({
                    {{"id", "c1"},
                     {"functionCall", {{"name", "read"}, {"args", "{\"p\":1}"}}},
                     {"textSnapshot", "First."},
                     {"thoughtsSnapshot", json::array({thought1})},
                     {"turn", 1}},
                    {{"id", "c1"}, {"functionResponse", {{"id", "c1"}, {"name", "read"}, {"response", "r1"}}}},
                    {{"id", "unknown"}, {"functionResponse", {{"id", "unknown"}, {"name", ""}, {"response", "r?"}}}},
                    {{"userInterjection", "also this"}, {"turn", 1}},
                    {{"id", ""},
                     {"functionCall", {{"name", ""}, {"args", ""}}},
                     {"textSnapshot", "First. Second."},
                     {"thoughtsSnapshot", json::array({thought1, thought2})},
                     {"turn", 2}},
                })},
      {"thoughts", json::array({thought1, thought2})},
      {"textBoundaries", json::array({json{{"turn", 1}, {"len", 6}}, json{{"turn", 2}, {"len", 14}}})},
  };
  EXPECT_EQ(window.extract_parts_for_persistence(start), expected);
  // With no turns after the start, the result is an empty object, without empty lists.
  EXPECT_EQ(window.extract_parts_for_persistence(window.turn_counter), json::object());

  // Handed out a step at a time, the same parts, each step with only what it added, numbered on from the one before.
  PartsCursor cursor;
  // The cursor carries the position and the running counts from one step to the next, so the same
  // one must be used for all of them.
  cursor.after_turn = start;
  json steps = json::object();
  std::vector<std::uint64_t> first_parts;
  for (std::uint64_t turn = start; turn < window.turn_counter;) {
    first_parts.push_back(cursor.part_count);
    // A copy, because the later turns are removed from it while the full window is still needed
    // for the next steps.
    auto shown = window;
    // The window as it stood when that step was stored: the turns after it are not there yet.
    ++turn;
    while (!shown.turns.empty() && shown.turns.back().id != "turn_" + std::to_string(turn))
      shown.turns.pop_back();
    json added = morvane::database::to_stored_json(shown.extract_parts_since(cursor));
    // Each step's lists are appended to those of the steps before, so a part handed out twice or
    // left out would show in the comparison.
    for (auto& [key, elements] : added.items())
      for (auto& element : elements)
        steps[key].push_back(element);
  }
  // This also shows that a step can look back: the result "r1" gets the name "read" from a call
  // handed out a step earlier, and the last snapshot still begins with "First.".
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(cursor.part_count, expected["parts"].size());
  EXPECT_EQ(cursor.thought_count, 2u);
  // The count before each of the six steps. It stays at 4 in the last because the system turn
  // added no part.
  EXPECT_EQ(first_parts, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 4}));
  EXPECT_TRUE(window.extract_parts_since(cursor).empty()) << "nothing added since";
}

// A message the user sent during the answer is a part after the turn it followed, and ends that turn's text even
// when the turn made no call, so that the answer can be drawn with the message at its place.
TEST(SlidingWindowTurns, AUserMessageDuringTheAnswerEndsTheTurnBeforeIt) {
  auto window = SlidingWindow::new_for_model("m", "", 100000);
  // Still zero in a new window, so the whole conversation belongs to this run.
  const std::uint64_t start = window.turn_counter;
  window.add_turn_with_extras("assistant", "A.", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  window.add_turn_with_extras("user", "and more", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  window.add_turn_with_extras("assistant", " B.", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // The boundary lies at 2, the length of "A.". The last answer gets none, as it made no call and
  // no message follows it, and with no reasoning the "thoughts" key is missing altogether.
  EXPECT_EQ(window.extract_parts_for_persistence(start),
            (json{{"parts", json::array({{{"userInterjection", "and more"}, {"turn", 1}}})},
                  {"textBoundaries", json::array({{{"turn", 1}, {"len", 2}}})}}));
}

TEST(SummarizerBatches, FailedIndices) {
  // The second argument lists the batches that succeeded, in any order, and what is missing from 0
  // to 2 is returned.
  EXPECT_EQ(failed_batch_indices(3, {2, 0}, false), (std::vector<std::size_t>{1}));
  // With the flag set nothing is reported as failed, although batch 1 is still not among those
  // listed.
  EXPECT_EQ(failed_batch_indices(3, {2, 0}, true), (std::vector<std::size_t>{}));
  EXPECT_EQ(still_failed_batch_indices(3, {2}), (std::vector<std::size_t>{0, 1}));
}

} // namespace
