#pragma once

// The context window of one agent run: the turns of the conversation (oldest first), the latest checkpoint summary,
// running token tallies and three thresholds derived from the model's context length.
//
// Token figures are local counts (cl100k_base, context_window::count_tokens) unless said otherwise. The provider
// counts differently; the calibration ratio (provider prompt tokens per local token, learned from the prompt counts
// the provider reports) turns local counts into an estimate of the provider's, the calibrated total.
//
// Invariant kept by every operation here: total_tokens == summary_tokens + active_tokens, and active_tokens is the
// sum of the turns' tokens. Code that moves turns in or out directly (the summarizer) goes through take_oldest and
// restore_oldest, which keep it.
//
// Tool calls and their results leave the window together. A chat-completions provider refuses a request whose tool
// message answers a call it was never shown, and one whose assistant message names calls that no tool message
// answers. Every eviction here, and every cut the summarizer makes (split point, batch boundaries, forced eviction),
// is placed at a pair-safe cut (is_pair_safe_cut); counts report the turns actually removed.
//
// A window belongs to one run and is guarded by that run's lock; nothing here locks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/parts_cursor.hpp"
#include "llm/summarizer_records.hpp"
#include "llm/tokenizer.hpp"
#include "storage/stored_part.hpp"

namespace morvane::commands::agent::context_window {

using ::morvane::context_window::count_tokens;

// What a turn marks in the conversation; a milestone may make the window ask for a summary early.
enum class TurnEvent : std::uint8_t {
  ToolChainComplete,
  GitCommit,
  IntentShift,
  FileWrite,
  TaskComplete,
  ErrorRecovery
};
using MilestoneKind = TurnEvent;

// "ToolChainComplete", "GitCommit", ...
std::string_view turn_event_name(TurnEvent event);

// Why a summarization runs.
struct SummarizationTrigger {
  enum class Kind : std::uint8_t { EventDriven, TokenSafetyNet, HardLimit, DefensiveCap };

  Kind kind = Kind::TokenSafetyNet;
  // Meaningful for EventDriven only.
  MilestoneKind milestone = MilestoneKind::ToolChainComplete;

  static SummarizationTrigger event_driven(MilestoneKind milestone) { return {Kind::EventDriven, milestone}; }
  static SummarizationTrigger token_safety_net() { return {Kind::TokenSafetyNet}; }
  static SummarizationTrigger hard_limit() { return {Kind::HardLimit}; }
  static SummarizationTrigger defensive_cap() { return {Kind::DefensiveCap}; }

  // The text of log lines: "EventDriven(GitCommit)", "TokenSafetyNet", "HardLimit", "DefensiveCap". (The stored
  // trigger reasons, "milestone:GitCommit" and the like, are the summarizer's.)
  std::string debug_name() const;

  friend bool operator==(const SummarizationTrigger& a, const SummarizationTrigger& b) {
    return a.kind == b.kind && (a.kind != Kind::EventDriven || a.milestone == b.milestone);
  }
};

// One turn of the conversation.
struct Turn {
  std::string role;    // "user", "assistant", "tool" or "system"
  std::string content; // for a tool turn, the result as handed to the model
  std::string id;      // "turn_<n>", n counting the window's turns from 1
  std::optional<std::string> reasoning_content;
  std::optional<std::string> tool_call_id; // the call a tool turn answers
  // The calls of an assistant turn: a JSON array of {"id", "type", "function": {"name", "arguments"}}.
  std::optional<nlohmann::json> tool_calls;
  std::uint64_t tokens = 0;
  std::uint64_t created_at = 0; // Unix seconds
  std::optional<TurnEvent> event;

  friend bool operator==(const Turn&, const Turn&) = default;
};

// The window's figures for events and storage, and the outcome of a summarization (which the summarizer fills in;
// get_stats leaves those fields empty).
struct WindowStats {
  std::optional<double> calibration_ratio;
  std::string summary_preview; // the first 200 characters of the summary
  std::string model_name;

  // Outcome of a summarization.
  std::optional<std::string> trigger_reason;
  std::string full_summary;
  std::vector<std::string> summarized_turn_ids;
  std::vector<SummarizerDebugInfo> summarizer_debug;
  std::vector<BatchResult> batch_results;
  SummarizerUsage summarizer_usage;
  std::optional<MergeResult> merge_result;
  std::uint64_t evicted_turn_count = 0;
  std::uint64_t evicted_tokens = 0;
  std::uint64_t batch_count = 0;
  std::uint64_t dropped_batch_count = 0;
  std::uint64_t failed_batch_count = 0;
  std::uint64_t retry_success_count = 0;
  std::uint64_t summary_token_count = 0;

  // Live figures.
  std::uint64_t active_turn_count = 0;
  std::uint64_t total_uncached_tokens = 0; // tokens of the turns
  std::uint64_t total_tokens = 0;          // summary and turns
  std::uint64_t calibrated_total_tokens = 0;
  std::uint64_t safety_net_threshold = 0;
  std::uint64_t hard_limit_threshold = 0;
  std::uint64_t payload_cap = 0;
  std::uint64_t system_prompt_token_count = 0;
  std::uint64_t tools_schema_token_count = 0;
};

inline constexpr std::uint64_t kDefaultMaxContext = 32768;
// A tool result longer than this many tokens is cut before it becomes a turn.
inline constexpr std::uint64_t kMaxToolOutputTokens = 50000;
// The newest turn of a request is cut to at most this many tokens.
inline constexpr std::uint64_t kMaxTurnTokens = 80000;

// The three thresholds for a context length (92 %, 94 %, 95 %, capped at 290,000, 295,000 and 300,000), or
// 24,000, 28,000 and 30,000 without one.
struct Thresholds {
  std::uint64_t safety_net = 0;
  std::uint64_t hard_limit = 0;
  std::uint64_t payload_cap = 0;
};
Thresholds thresholds_for(std::optional<std::uint64_t> context_length);

class SlidingWindow {
public:
  // The window of a run of `model`. With a context length N the thresholds are 92 %, 94 % and 95 % of N (capped at
  // 290,000, 295,000 and 300,000); without one, 32,768 with 24,000, 28,000 and 30,000, and a warning.
  static SlidingWindow new_for_model(std::string model, std::string api_key,
                                     std::optional<std::uint64_t> max_context_override);

  // Replaces the summariser fields below (once per run, after creation).
  void set_summarization_config(std::optional<std::string> summarization_provider,
                                std::optional<std::string> summarization_model, std::string summarizer_api_key,
                                std::string run_model, std::optional<std::string> run_provider, std::string run_api_key,
                                std::optional<std::string> local_server_url);

  // Local tokens of the compact JSON of `tools` when it is an array; 0 for anything else.
  void set_tools_schema_tokens(const nlohmann::json& tools);
  // Local tokens of a system prompt (the same prompt comes back in every request of every run: it is encoded again
  // only when it changes).
  static std::uint64_t count_system_prompt(std::string_view system_prompt);

  // system_prompt_tokens + tools_schema_tokens + ceil(ratio * total_tokens) when calibrated; total_tokens alone
  // otherwise.
  std::uint64_t calibrated_total() const;

  // Whether the conversation must be summarised now, and why: a milestone among the three newest turns once the
  // turns hold 15 % of the safety net, else the calibrated total against the hard limit and the safety net.
  std::optional<SummarizationTrigger> should_summarize() const;

  // Learns the ratio from the provider's prompt-token count of a request built from this window. Skipped below
  // 1,000 local tokens; a count not above the fixed overhead or a ratio outside [0.1, 50] is refused with a
  // warning; an accepted ratio is averaged with the one before.
  void update_calibration(std::uint32_t api_prompt_tokens);

  WindowStats get_stats() const;

  // Appends a turn; its tokens count the content, the reasoning and the compact JSON of the tool calls.
  void add_turn_with_extras(std::string role, std::string content, std::optional<TurnEvent> event,
                            std::optional<std::string> reasoning_content, std::optional<nlohmann::json> tool_calls,
                            std::optional<std::string> tool_call_id);

  // Replaces the summary and the cumulative evicted count; turns stay.
  void load_checkpoint_summary(std::string summary, std::uint64_t cumulative_evicted_turns);

  // Replaces the summary (recounting its tokens and the total), leaving the cumulative count alone.
  void replace_summary(std::string summary);

  // A tool result above kMaxToolOutputTokens cut to about that many tokens, at a character boundary, with a marker
  // saying so; shorter results unchanged.
  static std::string truncate_tool_output(std::string_view text);

  // The chat-completions message list of a request: system prompt, summary (as an assistant message), turns.
  // Enforces the payload cap first, changing the window: evicts the oldest turns (dropped, not summarised; tool
  // calls with their results), halves the summary once when no turn can go, and cuts an oversized newest turn.
  // CPU-heavy: run it on the blocking pool.
  std::vector<nlohmann::json> build_messages_sync(std::string_view system_prompt);

  // The stored parts of the turns numbered above `start_turn_counter`: {"parts", "thoughts", "textBoundaries"},
  // each only when not empty.
  nlohmann::json extract_parts_for_persistence(std::uint64_t start_turn_counter) const;
  // The stored records of the turns added after `cursor`, and the cursor moved past them. A turn that left the
  // window before it was handed out is not handed out.
  ::morvane::database::StepRecords extract_parts_since(PartsCursor& cursor) const;

  // --- Moving turns out and back, for eviction and the summarizer. ---

  // The number of oldest turns to take out so that at least `keep` of the newest stay, lowered to the nearest
  // pair-safe cut: 0 when nothing can go without separating a call from its results.
  std::size_t split_point_keeping(std::size_t keep) const;

  // The number of oldest turns that must go together when the oldest turn goes: the oldest turn, and with it the
  // results of its calls (and any tool turns at the front). 0 for an empty window; may be all turns.
  std::size_t oldest_group_size() const;

  // Removes the `count` oldest turns (at most all), lowering active and total tokens; answers them oldest first.
  // `count` should be a pair-safe cut (split_point_keeping, oldest_group_size).
  std::vector<Turn> take_oldest(std::size_t count);

  // Puts turns back in front of the window, oldest first, raising active and total tokens.
  void restore_oldest(std::vector<Turn> turns);

  // --- State. The summarizer reads and writes these directly; keep the invariant above. ---

  std::optional<double> calibration_ratio;
  std::string checkpoint_summary;
  std::deque<Turn> turns;
  std::string model_name;
  std::string api_key;
  // The summariser's provider resolution reads these.
  std::string summarizer_api_key;
  std::string run_model;
  std::string run_api_key;
  std::optional<std::string> summarization_provider;
  std::optional<std::string> summarization_model;
  std::optional<std::string> run_provider;
  std::optional<std::string> local_server_url;

  std::uint64_t summary_tokens = 0;
  std::uint64_t active_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t max_context = kDefaultMaxContext;
  std::uint64_t safety_net_threshold = 24000;
  std::uint64_t hard_limit_threshold = 28000;
  std::uint64_t payload_cap = 30000;
  std::uint64_t turn_counter = 0;
  std::uint64_t system_prompt_tokens = 0;
  std::uint64_t tools_schema_tokens = 0;
  std::uint64_t cumulative_evicted_turns = 0;
  // The tools `tools_schema_tokens` was counted from: a run hands the same list over before every figure it takes,
  // and it is written out and counted again only when it differs.
  std::optional<nlohmann::json> counted_tools;
};

// True when cutting `turns` before index `at` (0 <= at <= size) separates no tool call from its results: the turn
// at the cut is not a tool turn, and no tool turn after the cut answers a call of an assistant turn before it.
bool is_pair_safe_cut(const std::deque<Turn>& turns, std::size_t at);
bool is_pair_safe_cut(const std::vector<Turn>& turns, std::size_t at);

// The evicted turns packed in order into batches of at most `max_batch_tokens` tokens, a batch closing only at a
// pair-safe cut (so a batch may run over the limit rather than split a call from its results; a single turn above
// the limit is a batch by itself).
std::vector<std::vector<Turn>> pack_turn_batches(std::vector<Turn> turns, std::uint64_t max_batch_tokens);

// Token sums over batches of turns.
std::uint64_t batches_tokens(const std::vector<std::vector<Turn>>& batches);
std::size_t batches_turn_count(const std::vector<std::vector<Turn>>& batches, const std::vector<std::size_t>& indices);
std::uint64_t batches_tokens_with(const std::vector<std::vector<Turn>>& batches,
                                  const std::vector<std::size_t>& indices, const std::vector<Turn>* leading,
                                  const std::vector<Turn>* trailing);

// The indices 0..batch_count-1 not among `successes`, ascending; none when `aborted`.
std::vector<std::size_t> failed_batch_indices(std::size_t batch_count, const std::vector<std::size_t>& successes,
                                              bool aborted);
// The same without regard to an abort.
std::vector<std::size_t> still_failed_batch_indices(std::size_t batch_count, const std::vector<std::size_t>& successes);

} // namespace morvane::commands::agent::context_window
