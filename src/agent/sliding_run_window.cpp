/*
 * Translates between the run's window interface and the sliding context window it wraps. Turns and
 * their event tags go in, converted to the inner window's types; summary triggers and figures come
 * out as plain strings and values, so callers need none of the inner types.
 */
#include "agent/sliding_run_window.hpp"

#include "llm/tokenizer.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

context_window::TurnEvent window_event(TurnEvent event) {
  // The cast goes by number, so both TurnEvent enums must give the same event the same value.
  // Reordering just one of them would still compile and tag turns wrongly.
  return static_cast<context_window::TurnEvent>(static_cast<std::uint8_t>(event));
}

} // namespace

void SlidingRunWindow::add_turn(const std::string& role, std::string content, std::optional<TurnEvent> event,
                                std::optional<std::string> reasoning, std::optional<nlohmann::json> tool_calls,
                                std::optional<std::string> tool_call_id) {
  std::optional<context_window::TurnEvent> tag;
  if (event)
    tag = window_event(*event);
  window_.add_turn_with_extras(role, std::move(content), tag, std::move(reasoning), std::move(tool_calls),
                               std::move(tool_call_id));
}

void SlidingRunWindow::tag_newest_turn(TurnEvent event) {
  // Without turns this does nothing; otherwise the newest turn's earlier tag is overwritten.
  if (!window_.turns.empty())
    window_.turns.back().event = window_event(event);
}

void SlidingRunWindow::set_system_prompt_tokens(const std::string& system_prompt) {
  // The new count replaces the previous one, so repeated calls do not add up.
  window_.system_prompt_tokens = context_window::SlidingWindow::count_system_prompt(system_prompt);
}

std::optional<std::string> SlidingRunWindow::should_summarize() {
  auto trigger = window_.should_summarize();
  if (!trigger)
    return std::nullopt;
  return trigger->debug_name();
}

WindowFigures SlidingRunWindow::stats() const {
  const auto stats = window_.get_stats();
  // The figures are a copy taken at this moment and do not follow later turns. A new figure must
  // be copied here too, or it keeps its default.
  WindowFigures figures;
  figures.summary_preview = stats.summary_preview;
  figures.active_turn_count = stats.active_turn_count;
  figures.total_un_cached_tokens = stats.total_uncached_tokens;
  figures.total_tokens = stats.total_tokens;
  figures.calibrated_total_tokens = stats.calibrated_total_tokens;
  figures.calibration_ratio = stats.calibration_ratio;
  figures.trigger_reason = stats.trigger_reason;
  figures.evicted_turn_count = stats.evicted_turn_count;
  figures.model_name = stats.model_name;
  figures.safety_net_threshold = stats.safety_net_threshold;
  figures.hard_limit_threshold = stats.hard_limit_threshold;
  figures.payload_cap = stats.payload_cap;
  figures.system_prompt_token_count = stats.system_prompt_token_count;
  figures.tools_schema_token_count = stats.tools_schema_token_count;
  return figures;
}

} // namespace morvane::commands::agent::orchestrator
