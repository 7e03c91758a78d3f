/*
 * Keeps a conversation inside a model's token budget and writes it out as chat messages. Turns are
 * counted as they are added and leave from the front, and total_tokens is kept equal to
 * summary_tokens plus active_tokens. A provider's reported prompt size feeds a calibration ratio,
 * through which the summarization check and the message builder compare local counts with the
 * thresholds. The counts of the system prompt and the tool schema must be set before a
 * calibration, since it subtracts them. Cuts are chosen so that a tool call stays with its
 * results, and a cursor hands new turns on for storage.
 */
#include "llm/sliding_window.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"

namespace morvane::commands::agent::context_window {

using json = nlohmann::json;

namespace {

constexpr const char* kLogTarget = "app_lib::commands::agent::context_window";

// Counts are unsigned, so a plain 3 - 5 would wrap to a huge number; here it gives 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// A double truncated toward zero into a count; negative and NaN give 0, values beyond the range the largest count.
std::uint64_t to_count(double value) {
  // Written as a negated test because every comparison with NaN is false, so NaN lands here as
  // well.
  if (!(value > 0))
    return 0;
  // As a double this literal is 2^64, one more than the largest count. Casting that value or a
  // larger one would be undefined behaviour.
  if (value >= 18446744073709551615.0)
    return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

// The ratio as the log lines show it: "Some(1.5)", "Some(2.0)" or "None".
std::string ratio_text(const std::optional<double>& ratio) {
  if (!ratio)
    return "None";
  double value = *ratio;
  // Whole ratios take the fixed form to be sure of their one decimal; very large ones, infinity
  // and NaN use the general form.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16)
    return fmt::format("Some({:.1f})", value);
  return fmt::format("Some({})", value);
}

std::uint64_t unix_seconds_now() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives 0 instead of a wrapped count.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// True when the list can be split before index `at` without parting a tool call from a result. For
// user, assistant with call a, tool a, user, the cuts 1 and 3 hold and 2 does not. Splitting,
// evicting and batching all rely on this rule.
template <class Turns> bool pair_safe_cut(const Turns& turns, std::size_t at) {
  // A cut at either end leaves one side empty, so nothing can be parted.
  if (at == 0 || at >= turns.size())
    return true;
  // A tool turn right after the cut belongs to what comes before it: its call, or the earlier results of the same
  // calls. Leaving it at the front of the rest would make it answer nothing.
  if (turns[at].role == "tool")
    return false;
  std::unordered_set<std::string> calls_before;
  for (std::size_t i = 0; i < at; ++i) {
    const auto& calls = turns[i].tool_calls;
    if (!calls || !calls->is_array())
      continue;
    for (const auto& call : *calls)
      if (call.is_object())
        if (auto id = call.find("id"); id != call.end() && id->is_string())
          calls_before.insert(id->template get<std::string>());
  }
  if (calls_before.empty())
    return true;
  // Needed because a result need not follow its call directly. In assistant with call a, user,
  // tool a, the turn at cut 1 is a user's, and only this scan finds the result that would be left
  // behind.
  for (std::size_t i = at; i < turns.size(); ++i)
    if (turns[i].role == "tool" && turns[i].tool_call_id && calls_before.count(*turns[i].tool_call_id))
      return false;
  return true;
}

// True when `a` and `b` are written out as the same compact JSON text: the same kinds all the way down (an integer
// and a float of equal value are written differently) and floats of the same bits.
bool same_compact_text(const json& a, const json& b) {
  // The library also tells signed from unsigned integers, so a 5 stored as one and a 5 stored as
  // the other count as different although both print "5". For the tool list that costs a recount,
  // not a wrong number.
  if (a.type() != b.type())
    return false;
  switch (a.type()) {
  case json::value_t::array: {
    const auto& left = a.get_ref<const json::array_t&>();
    const auto& right = b.get_ref<const json::array_t&>();
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), same_compact_text);
  }
  case json::value_t::object: {
    const auto& left = a.get_ref<const json::object_t&>();
    const auto& right = b.get_ref<const json::object_t&>();
    // Objects keep their keys sorted, so walking both in step compares equal keys with each other;
    // a missing key shows up as a mismatch or as a different length.
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](const auto& x, const auto& y) {
      return x.first == y.first && same_compact_text(x.second, y.second);
    });
  }
  case json::value_t::number_float:
    // Comparing by value would call 0.0 and -0.0 equal, though they are written differently, and
    // NaN unequal to itself.
    return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
  default:
    return a == b;
  }
}

} // namespace

std::string_view turn_event_name(TurnEvent event) {
  switch (event) {
  case TurnEvent::ToolChainComplete:
    return "ToolChainComplete";
  case TurnEvent::GitCommit:
    return "GitCommit";
  case TurnEvent::IntentShift:
    return "IntentShift";
  case TurnEvent::FileWrite:
    return "FileWrite";
  case TurnEvent::TaskComplete:
    return "TaskComplete";
  case TurnEvent::ErrorRecovery:
    return "ErrorRecovery";
  }
  // Reached only by a value outside the enumeration; it keeps the function defined for that case.
  return "ToolChainComplete";
}

std::string SummarizationTrigger::debug_name() const {
  switch (kind) {
  case Kind::EventDriven:
    return fmt::format("EventDriven({})", turn_event_name(milestone));
  case Kind::TokenSafetyNet:
    return "TokenSafetyNet";
  case Kind::HardLimit:
    return "HardLimit";
  case Kind::DefensiveCap:
    return "DefensiveCap";
  }
  return "TokenSafetyNet";
}

// The three limits rise in order: safety net, hard limit, payload cap. A context of 100000 tokens
// gives 92000, 94000 and 95000; one of 1000000 runs into the fixed ceilings 290000, 295000 and
// 300000. The checks in should_summarize count on the hard limit not lying below the safety net.
Thresholds thresholds_for(std::optional<std::uint64_t> context_length) {
  if (!context_length)
    return {24000, 28000, 30000};
  const double n = static_cast<double>(*context_length);
  return {std::min<std::uint64_t>(to_count(0.92 * n), 290000), std::min<std::uint64_t>(to_count(0.94 * n), 295000),
          std::min<std::uint64_t>(to_count(0.95 * n), 300000)};
}

SlidingWindow SlidingWindow::new_for_model(std::string model, std::string api_key,
                                           std::optional<std::uint64_t> max_context_override) {
  SlidingWindow window;
  if (!max_context_override)
    logger::warn(kLogTarget,
                 "[SlidingWindow] No max_context_override provided for '{}'. Using conservative 32K default.", model);
  const Thresholds thresholds = thresholds_for(max_context_override);
  window.max_context = max_context_override.value_or(kDefaultMaxContext);
  window.safety_net_threshold = thresholds.safety_net;
  window.hard_limit_threshold = thresholds.hard_limit;
  window.payload_cap = thresholds.payload_cap;
  // The run's own model and key start out as the window's, until set_summarization_config replaces
  // them. They are copied before the parameters are moved from.
  window.run_model = model;
  window.run_api_key = api_key;
  window.model_name = std::move(model);
  window.api_key = std::move(api_key);
  return window;
}

// Replaces all seven settings together: an absent argument clears the earlier value instead of
// keeping it.
void SlidingWindow::set_summarization_config(std::optional<std::string> summarization_provider_,
                                             std::optional<std::string> summarization_model_,
                                             std::string summarizer_api_key_, std::string run_model_,
                                             std::optional<std::string> run_provider_, std::string run_api_key_,
                                             std::optional<std::string> local_server_url_) {
  summarization_provider = std::move(summarization_provider_);
  summarization_model = std::move(summarization_model_);
  summarizer_api_key = std::move(summarizer_api_key_);
  run_model = std::move(run_model_);
  run_provider = std::move(run_provider_);
  run_api_key = std::move(run_api_key_);
  local_server_url = std::move(local_server_url_);
}

void SlidingWindow::set_tools_schema_tokens(const json& tools) {
  // This window has already counted the same list, so its stored count still holds and the shared
  // lock is not needed.
  if (counted_tools && same_compact_text(*counted_tools, tools))
    return;
  // Every run of a chat hands over the same list: the list counted last, shared by the runs, is compared as it is
  // instead of being written out to be compared as text.
  static std::mutex mutex;
  static std::optional<json> last_list;
  static std::uint64_t last_count = 0;
  std::uint64_t count = 0;
  // Anything but an array counts as 0 tokens.
  if (tools.is_array()) {
    std::unique_lock lock(mutex);
    if (last_list && same_compact_text(*last_list, tools)) {
      count = last_count;
    } else {
      // Writing out and counting a long list is slow, so other windows are not kept waiting for
      // it. Two threads may then count the same list twice, which does no harm: list and count are
      // stored together under the lock, so they match each other.
      lock.unlock();
      count = ::morvane::context_window::count_tokens(tools.dump());
      lock.lock();
      last_list = tools;
      last_count = count;
    }
  }
  tools_schema_tokens = count;
  counted_tools = tools;
}

std::uint64_t SlidingWindow::count_system_prompt(std::string_view system_prompt) {
  static ::morvane::context_window::RepeatedCount prompts;
  return prompts(system_prompt);
}

// The provider's view of the window's size, as far as it is known. With ratio 1.5, total 10000,
// prompt 2000 and tools 1000 it is 2000 + 1000 + 15000 = 18000. Without a ratio it is the plain
// 10000, holding neither prompt nor tools, and callers must allow for that difference.
std::uint64_t SlidingWindow::calibrated_total() const {
  if (!calibration_ratio)
    return total_tokens;
  double scaled = std::ceil(*calibration_ratio * static_cast<double>(total_tokens));
  return system_prompt_tokens + tools_schema_tokens + to_count(scaled);
}

// Only reports a reason and leaves the window unchanged. A milestone is looked for first, then the
// size limits, so a window beyond the hard limit with a recent milestone still answers with the
// milestone.
std::optional<SummarizationTrigger> SlidingWindow::should_summarize() const {
  // A milestone is worth a summary only once there is something to sum up: with a safety net of
  // 24000 the active turns need at least 3600 tokens. The size test also keeps the index below
  // from running past the front.
  if (turns.size() >= 3 && active_tokens >= to_count(0.15 * static_cast<double>(safety_net_threshold))) {
    for (std::size_t back = 1; back <= 3; ++back) {
      // Goes from the newest turn back. A FileWrite does not trigger and does not end the search
      // either, so an older milestone among the last three turns still counts.
      const auto& event = turns[turns.size() - back].event;
      if (event && *event != TurnEvent::FileWrite)
        return SummarizationTrigger::event_driven(*event);
    }
  }
  const std::uint64_t calibrated = calibrated_total();
  // Tested before the safety net: a total beyond the hard limit is beyond the net as well, so in
  // the other order this trigger would not be reached.
  if (calibrated >= hard_limit_threshold) {
    logger::error(kLogTarget,
                  "[SlidingWindow] HARD LIMIT triggered: calibrated={} (local={}, ratio={}) >= {} tokens (active={}, "
                  "summary={})",
                  calibrated, total_tokens, ratio_text(calibration_ratio), hard_limit_threshold, active_tokens,
                  summary_tokens);
    return SummarizationTrigger::hard_limit();
  }
  if (calibrated >= safety_net_threshold) {
    logger::warn(kLogTarget,
                 "[SlidingWindow] Token safety net triggered: calibrated={} (local={}, ratio={}) >= {} tokens "
                 "(active={}, summary={})",
                 calibrated, total_tokens, ratio_text(calibration_ratio), safety_net_threshold, active_tokens,
                 summary_tokens);
    return SummarizationTrigger::token_safety_net();
  }
  return std::nullopt;
}

// Learns how many provider tokens one local token stands for. With 18000 reported, 3000 of them
// fixed and 10000 counted locally, the ratio is 15000 / 10000 = 1.5. The totals must still
// describe the request that was reported: turns added since would push the ratio down.
void SlidingWindow::update_calibration(std::uint32_t api_prompt_tokens) {
  const std::uint64_t local = total_tokens;
  const std::uint64_t fixed = system_prompt_tokens + tools_schema_tokens;
  // In a short conversation a small difference swings the ratio: at 100 local tokens, 50 more from
  // the provider move it by 0.5. The ratio so far stays.
  if (local < 1000)
    return;
  // Besides an empty remainder this keeps the unsigned subtraction below from wrapping.
  if (api_prompt_tokens <= fixed) {
    logger::warn(kLogTarget,
                 "[SlidingWindow] Calibration skipped: api_prompt_tokens={} <= fixed_overhead={} (sp={}, tools={}) "
                 "(nothing left for ratio)",
                 api_prompt_tokens, fixed, system_prompt_tokens, tools_schema_tokens);
    return;
  }
  const double ratio = static_cast<double>(api_prompt_tokens - fixed) / static_cast<double>(local);
  if (ratio >= 0.1 && ratio <= 50.0) {
    // A new measurement counts for half, so one odd reading is damped: 1.0 so far and 1.5 now give
    // 1.25. The first one is taken as it is.
    calibration_ratio = calibration_ratio ? 0.5 * ratio + 0.5 * *calibration_ratio : ratio;
    return;
  }
  logger::warn(kLogTarget,
               "[SlidingWindow] Calibration rejected: ratio={:.2f} out of bounds (api={}, fixed_overhead={}(sp={},"
               "tools={}), conv_api={}, local={})",
               ratio, api_prompt_tokens, fixed, system_prompt_tokens, tools_schema_tokens, api_prompt_tokens - fixed,
               local);
}

WindowStats SlidingWindow::get_stats() const {
  WindowStats stats;
  stats.calibration_ratio = calibration_ratio;
  stats.summary_preview = std::string(utf8_prefix(checkpoint_summary, 200));
  stats.model_name = model_name;
  stats.active_turn_count = turns.size();
  stats.total_uncached_tokens = active_tokens;
  stats.total_tokens = total_tokens;
  stats.calibrated_total_tokens = calibrated_total();
  stats.safety_net_threshold = safety_net_threshold;
  stats.hard_limit_threshold = hard_limit_threshold;
  stats.payload_cap = payload_cap;
  stats.system_prompt_token_count = system_prompt_tokens;
  stats.tools_schema_token_count = tools_schema_tokens;
  return stats;
}

void SlidingWindow::add_turn_with_extras(std::string role, std::string content, std::optional<TurnEvent> event,
                                         std::optional<std::string> reasoning_content, std::optional<json> tool_calls,
                                         std::optional<std::string> tool_call_id) {
  // The turn's count covers everything bulky it will send: content, reasoning and the calls as
  // JSON text. The calls' JSON is written out only for counting here.
  std::string token_text = content;
  if (reasoning_content)
    token_text += *reasoning_content;
  if (tool_calls)
    token_text += tool_calls->dump();

  Turn turn;
  turn.tokens = count_tokens(token_text);
  // The numbers rise by one per turn and stay with the turn when older ones are evicted.
  // extract_parts_since reads them back out of the id, so the "turn_" form must not change on its
  // own.
  turn.id = fmt::format("turn_{}", ++turn_counter);
  turn.role = std::move(role);
  turn.content = std::move(content);
  turn.reasoning_content = std::move(reasoning_content);
  turn.tool_calls = std::move(tool_calls);
  turn.tool_call_id = std::move(tool_call_id);
  turn.created_at = unix_seconds_now();
  turn.event = event;
  active_tokens += turn.tokens;
  total_tokens = summary_tokens + active_tokens;
  turns.push_back(std::move(turn));
}

// The evicted count is set, not added to: the caller passes the sum that belongs to the loaded
// summary.
void SlidingWindow::load_checkpoint_summary(std::string summary, std::uint64_t cumulative) {
  replace_summary(std::move(summary));
  cumulative_evicted_turns = cumulative;
}

// Summary text, its count and the total change together; setting checkpoint_summary directly would
// leave both counts stale.
void SlidingWindow::replace_summary(std::string summary) {
  checkpoint_summary = std::move(summary);
  summary_tokens = count_tokens(checkpoint_summary);
  total_tokens = summary_tokens + active_tokens;
}

std::string SlidingWindow::truncate_tool_output(std::string_view text) {
  const std::uint64_t tokens = count_tokens(text);
  if (tokens <= kMaxToolOutputTokens)
    return std::string(text);
  // The cut assumes tokens are spread evenly over the bytes, so an output at twice the limit keeps
  // about its first half. The result is an estimate, and the notice adds a little on top.
  const double share = static_cast<double>(kMaxToolOutputTokens) / static_cast<double>(tokens);
  const std::size_t cut = utf8_floor(text, to_count(share * static_cast<double>(text.size())));
  logger::warn(kLogTarget, "[SlidingWindow] Truncating tool output: {} tokens → ~{} tokens ({} chars → {} chars)",
               tokens, kMaxToolOutputTokens, text.size(), cut);
  return fmt::format("{}\n\n[... OUTPUT TRUNCATED: original was ~{} tokens, reduced to ~{} tokens ...]",
                     text.substr(0, cut), tokens, kMaxToolOutputTokens);
}

// Prepares the next request and shrinks the window itself where needed, not just the messages.
// First the oldest groups go, then the summary is halved, then the newest turn is cut. Evicted
// turns are dropped here, not returned, so they are no longer there for a later summary.
std::vector<json> SlidingWindow::build_messages_sync(std::string_view system_prompt) {
  system_prompt_tokens = count_system_prompt(system_prompt);

  // With a ratio the calibrated total already holds the system prompt and the tool schema; without one it holds
  // neither, so they come off the budget instead.
  std::uint64_t sp = system_prompt_tokens;
  std::uint64_t tools = tools_schema_tokens;
  std::uint64_t budget = 0;
  if (calibration_ratio) {
    sp = to_count(*calibration_ratio * static_cast<double>(system_prompt_tokens));
    tools = to_count(*calibration_ratio * static_cast<double>(tools_schema_tokens));
    budget = payload_cap;
  } else {
    // With a cap of 30000, a prompt of 2000 and tools of 1000, the plain total may reach 27000.
    // Subtracting in steps that stop at 0 leaves no budget, instead of a wrapped one, when the
    // fixed parts alone exceed the cap.
    budget = saturating_sub(saturating_sub(payload_cap, sp), tools);
  }
  if (sp + tools > payload_cap)
    logger::error(kLogTarget,
                  "[SlidingWindow] System prompt + tools schema = {} calibrated tokens — exceeds payload_cap={}! "
                  "(sp={}, tools={}) The model cannot accept this conversation. Consider shortening the system "
                  "prompt or reducing tools.",
                  sp + tools, payload_cap, sp, tools);

  // Drop the oldest turns until the request fits, a call always together with its results, and never the last
  // group: a request needs something to answer.
  std::uint64_t evicted_turns = 0;
  std::uint64_t evicted_tokens = 0;
  // False once a single group is left, and for an empty window, where both sides are 0.
  auto can_evict = [this] { return oldest_group_size() < turns.size(); };
  while (calibrated_total() > budget && can_evict()) {
    // take_oldest lowers the totals as it removes the group, which is what brings the loop
    // condition to an end.
    for (const auto& turn : take_oldest(oldest_group_size())) {
      ++evicted_turns;
      evicted_tokens += turn.tokens;
    }
  }
  if (evicted_turns > 0)
    logger::warn(kLogTarget,
                 "[SlidingWindow] build_messages_sync: Defensive cap evicted {} turns ({} tokens removed). "
                 "Remaining: {} tokens",
                 evicted_turns, evicted_tokens, total_tokens);

  // Only one group is left and the request is still too large, so the summary gives way. It is
  // halved once, at a character boundary, even if that is not enough.
  if (calibrated_total() > budget && !can_evict() && !checkpoint_summary.empty())
    replace_summary(checkpoint_summary.substr(0, utf8_floor(checkpoint_summary, checkpoint_summary.size() / 2)));

  // Falls to 0 when prompt and tools already fill the cap; the cut below then leaves nothing of
  // the content but the notice.
  const std::uint64_t per_turn_limit = std::min(saturating_sub(saturating_sub(payload_cap, sp), tools), kMaxTurnTokens);
  if (!turns.empty() && turns.back().tokens > per_turn_limit) {
    Turn& newest = turns.back();
    const std::uint64_t before = newest.tokens;
    const double share = static_cast<double>(per_turn_limit) / static_cast<double>(before);
    // Cut in proportion: a turn of 10000 tokens with a limit of 4000 keeps roughly the first 40
    // percent of its content's bytes.
    const std::size_t cut = utf8_floor(newest.content, to_count(share * static_cast<double>(newest.content.size())));
    newest.content = fmt::format(
        "{}\n\n[... TRUNCATED: original content was {} tokens, reduced to ~{} tokens to fit context window ...]",
        std::string_view(newest.content).substr(0, cut), before, per_turn_limit);
    newest.tokens = count_tokens(newest.content);
    const std::uint64_t saved = saturating_sub(before, newest.tokens);
    active_tokens = saturating_sub(active_tokens, saved);
    total_tokens = summary_tokens + active_tokens;
    logger::warn(kLogTarget,
                 "[SlidingWindow] build_messages_sync: Truncated oversized turn from {} to {} tokens (saved {} tokens)",
                 before, newest.tokens, saved);
  }

  std::vector<json> messages;
  messages.reserve(turns.size() + 2);
  messages.push_back(json{{"role", "system"}, {"content", system_prompt}});
  // The summary stands for the evicted turns, so it goes between the system prompt and the oldest
  // turn that is left. An empty one sends no message.
  if (!checkpoint_summary.empty())
    messages.push_back(json{{"role", "assistant"}, {"content", checkpoint_summary}});
  for (const auto& turn : turns) {
    json message{{"role", turn.role}, {"content", turn.content}};
    if (turn.reasoning_content)
      message["reasoning_content"] = *turn.reasoning_content;
    if (turn.tool_calls) {
      message["tool_calls"] = *turn.tool_calls;
      // A turn that only makes calls has no text of its own; the chat-completions form allows null
      // content beside tool calls.
      if (turn.content.empty())
        message["content"] = nullptr;
    }
    if (turn.tool_call_id)
      message["tool_call_id"] = *turn.tool_call_id;
    messages.push_back(std::move(message));
  }
  return messages;
}

// Starts from a fresh cursor, so assistant turns are numbered from 1 and the snapshots hold only
// text that came after the mark.
json SlidingWindow::extract_parts_for_persistence(std::uint64_t start_turn_counter) const {
  PartsCursor cursor;
  cursor.after_turn = start_turn_counter;
  return ::morvane::database::to_stored_json(extract_parts_since(cursor));
}

::morvane::database::StepRecords SlidingWindow::extract_parts_since(PartsCursor& cursor) const {
  // "turn_12" gives 12. An id without the prefix, or with nothing after it, has no number and is
  // later skipped.
  const auto number_of = [](const Turn& turn) -> std::optional<std::uint64_t> {
    if (std::string_view id = turn.id; id.rfind("turn_", 0) == 0 && id.size() > 5)
      return parse_decimal<std::uint64_t>(id.substr(5));
    return std::nullopt;
  };
  // Turns are numbered in the order they came, so the ones not yet handed out are the newest: found from the back,
  // a step costs what it adds, not what the answer holds already.
  auto first = turns.end();
  // With turns 1 to 9 in the window and after_turn at 7, the walk stops in front of turn_8. A turn
  // without a number does not stop it.
  while (first != turns.begin()) {
    const auto number = number_of(*std::prev(first));
    if (number && *number <= cursor.after_turn)
      break;
    --first;
  }

  ::morvane::database::StepRecords added;
  // Records where a turn's text ends, as a byte length of the answer's text so far: if turn 1
  // brought "Hello", the mark is turn 1 at 5.
  const auto boundary = [&](std::uint64_t turn) {
    added.text_boundaries.push_back({static_cast<std::int64_t>(turn), static_cast<std::int64_t>(cursor.text.size())});
    cursor.bounded_turns = turn;
  };
  for (auto at = first; at != turns.end(); ++at) {
    const Turn& turn = *at;
    const auto number = number_of(turn);
    // Checked again because the backward walk passes over turns without a number, which may lie
    // among the new ones.
    if (!number || *number <= cursor.after_turn) {
      logger::debug(kLogTarget, "[BackendParts] Skipping turn {}: role={}, turn_num={}, <= start_turn_counter={}",
                    turn.id, turn.role, number.value_or(0), cursor.after_turn);
      continue;
    }
    // Moved on before the role is looked at, so a turn that is not stored is not visited again by
    // the next call either.
    cursor.after_turn = *number;

    if (turn.role == "user") {
      // A message the user sent meanwhile, after the answer's turn so far: it ends that turn's text, so a reader
      // can put it where it came.
      added.parts.emplace_back(
          ::morvane::database::UserInterjection{turn.content, static_cast<std::int64_t>(cursor.assistant_turns)});
      // One mark per turn is enough here: of two user messages in a row only the first sets it,
      // and neither does before the first assistant turn.
      if (cursor.assistant_turns > cursor.bounded_turns)
        boundary(cursor.assistant_turns);
    } else if (turn.role == "tool") {
      // The result holds just the call's id, so the function name comes from the cursor. It is
      // kept there because call and result may be handed out by different calls; an unknown id
      // gives an empty name.
      std::string call_id = turn.tool_call_id.value_or("");
      auto name = cursor.names.find(call_id);
      ::morvane::database::FunctionResponse response;
      response.id = call_id;
      auto& body = response.response.emplace();
      body.id = call_id;
      body.name = name != cursor.names.end() ? name->second : "";
      body.response = turn.content;
      added.parts.emplace_back(std::move(response));
    } else if (turn.role == "assistant") {
      // Text and reasoning are added before the calls are read, so each call's snapshot includes
      // what its own turn said and thought.
      cursor.text += turn.content;
      const std::uint64_t assistant_turn = ++cursor.assistant_turns;
      if (turn.reasoning_content && !turn.reasoning_content->empty()) {
        ::morvane::database::Thought thought{static_cast<std::int64_t>(assistant_turn), *turn.reasoning_content};
        cursor.thoughts.push_back(::morvane::database::to_stored_json(thought));
        added.thoughts.push_back(std::move(thought));
      }
      if (turn.tool_calls && turn.tool_calls->is_array()) {
        for (const auto& call : *turn.tool_calls) {
          // The window's calls are in the chat-completions form: {"id", "function": {"name", "arguments"}}.
          std::string call_id;
          std::string name;
          // Missing arguments are stored as an empty string; present ones keep the JSON type they
          // came with.
          json arguments = "";
          if (call.is_object()) {
            if (auto id = call.find("id"); id != call.end() && id->is_string())
              call_id = id->get<std::string>();
            if (auto function = call.find("function"); function != call.end() && function->is_object()) {
              if (auto n = function->find("name"); n != function->end() && n->is_string())
                name = n->get<std::string>();
              if (auto args = function->find("arguments"); args != function->end())
                arguments = *args;
            }
          }
          // Must come before the name is moved into the part, otherwise the later result would
          // find an empty name.
          cursor.names[call_id] = name;
          ::morvane::database::FunctionCall part;
          part.id = call_id;
          auto& body = part.call.emplace();
          body.name = std::move(name);
          body.args = std::move(arguments);
          // Both snapshots are copies, so text and thoughts of later turns do not change a part
          // already handed out.
          part.text_snapshot = cursor.text;
          part.thoughts_snapshot = cursor.thoughts;
          part.turn = static_cast<std::int64_t>(assistant_turn);
          added.parts.emplace_back(std::move(part));
          boundary(assistant_turn);
        }
      }
    }
    // "system" turns and unknown roles are not stored.
  }
  // Running totals over all calls with this cursor, so the next step's parts and thoughts continue
  // the order instead of starting at 0.
  cursor.part_count += added.parts.size();
  cursor.thought_count += added.thoughts.size();
  return added;
}

// How many of the oldest turns can go while at least `keep` stay. From 6 turns, keeping 2, it
// tries 4 first and then moves toward the front, so a broken pair keeps more turns and not fewer.
// 0 means there is no place to split.
std::size_t SlidingWindow::split_point_keeping(std::size_t keep) const {
  if (keep >= turns.size())
    return 0;
  for (std::size_t cut = turns.size() - keep; cut > 0; --cut)
    if (pair_safe_cut(turns, cut))
      return cut;
  return 0;
}

// The smallest number of turns that can leave together. For assistant with calls a and b, tool a,
// tool b, user it is 3. If no cut inside the list holds, the whole window is one group; an empty
// window gives 0.
std::size_t SlidingWindow::oldest_group_size() const {
  for (std::size_t cut = 1; cut < turns.size(); ++cut)
    if (pair_safe_cut(turns, cut))
      return cut;
  return turns.size();
}

// Hands the turns over to the caller, oldest first, and takes their tokens off the totals. It does
// not test the cut: the count should come from split_point_keeping or oldest_group_size. A count
// beyond the end takes everything.
std::vector<Turn> SlidingWindow::take_oldest(std::size_t count) {
  count = std::min(count, turns.size());
  std::vector<Turn> taken;
  taken.reserve(count);
  std::uint64_t tokens = 0;
  for (std::size_t i = 0; i < count; ++i) {
    tokens += turns.front().tokens;
    taken.push_back(std::move(turns.front()));
    turns.pop_front();
  }
  active_tokens = saturating_sub(active_tokens, tokens);
  total_tokens = summary_tokens + active_tokens;
  return taken;
}

void SlidingWindow::restore_oldest(std::vector<Turn> restored) {
  // Goes backwards because each turn is pushed to the front: for 1, 2 it pushes 2 and then 1, so
  // the old order returns. This undoes take_oldest, tokens included.
  for (auto it = restored.rbegin(); it != restored.rend(); ++it) {
    active_tokens += it->tokens;
    turns.push_front(std::move(*it));
  }
  total_tokens = summary_tokens + active_tokens;
}

bool is_pair_safe_cut(const std::deque<Turn>& turns, std::size_t at) {
  return pair_safe_cut(turns, at);
}
bool is_pair_safe_cut(const std::vector<Turn>& turns, std::size_t at) {
  return pair_safe_cut(turns, at);
}

// Fills batches in order up to the limit. With a limit of 100, turns of 60, 50 and 30 tokens
// become {60} and {50, 30}. The limit gives way to the pairs: if the 50 is the result of a call in
// the 60, they share a batch of 110. A single turn above the limit also gets through whole.
std::vector<std::vector<Turn>> pack_turn_batches(std::vector<Turn> turns, std::uint64_t max_batch_tokens) {
  // Where a batch may close is decided before any turn is moved out of the list.
  std::vector<bool> safe(turns.size());
  for (std::size_t i = 0; i < turns.size(); ++i)
    safe[i] = pair_safe_cut(turns, i);
  std::vector<std::vector<Turn>> batches;
  std::vector<Turn> current;
  std::uint64_t current_tokens = 0;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (!current.empty() && current_tokens + turns[i].tokens > max_batch_tokens && safe[i]) {
      batches.push_back(std::move(current));
      // A moved-from vector has no promised content; clearing makes it a usable empty batch again.
      current.clear();
      current_tokens = 0;
    }
    current_tokens += turns[i].tokens;
    current.push_back(std::move(turns[i]));
  }
  if (!current.empty())
    batches.push_back(std::move(current));
  return batches;
}

std::uint64_t batches_tokens(const std::vector<std::vector<Turn>>& batches) {
  std::uint64_t sum = 0;
  for (const auto& batch : batches)
    for (const auto& turn : batch)
      sum += turn.tokens;
  return sum;
}

// An index past the end adds nothing, and one listed twice is counted twice.
std::size_t batches_turn_count(const std::vector<std::vector<Turn>>& batches, const std::vector<std::size_t>& indices) {
  std::size_t count = 0;
  for (std::size_t index : indices)
    if (index < batches.size())
      count += batches[index].size();
  return count;
}

// Sums the chosen batches plus the turns around them. Null for either list means there are none on
// that side, and indices past the end are ignored.
std::uint64_t batches_tokens_with(const std::vector<std::vector<Turn>>& batches,
                                  const std::vector<std::size_t>& indices, const std::vector<Turn>* leading,
                                  const std::vector<Turn>* trailing) {
  std::uint64_t sum = 0;
  auto add = [&sum](const std::vector<Turn>& list) {
    for (const auto& turn : list)
      sum += turn.tokens;
  };
  if (leading)
    add(*leading);
  for (std::size_t index : indices)
    if (index < batches.size())
      add(batches[index]);
  if (trailing)
    add(*trailing);
  return sum;
}

// The batches without a success, in ascending order: of 4 batches with successes 0 and 2, it
// returns 1 and 3.
std::vector<std::size_t> still_failed_batch_indices(std::size_t batch_count,
                                                    const std::vector<std::size_t>& successes) {
  std::vector<std::size_t> failed;
  for (std::size_t index = 0; index < batch_count; ++index)
    if (std::find(successes.begin(), successes.end(), index) == successes.end())
      failed.push_back(index);
  return failed;
}

std::vector<std::size_t> failed_batch_indices(std::size_t batch_count, const std::vector<std::size_t>& successes,
                                              bool aborted) {
  // After an abort no batch is listed as failed, not even one without a success.
  if (aborted)
    return {};
  return still_failed_batch_indices(batch_count, successes);
}

} // namespace morvane::commands::agent::context_window
