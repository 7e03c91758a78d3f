/*
 * Carries a run's context-window figures to the chat's stored row and to the event sent to the
 * interface. Each side has its own type and its own copy, field by field, so a new figure must be
 * added to both to reach both. store_changed_window_figures skips writes that would repeat the
 * last one, while publish_window has the window store its figures and then emits what it got back.
 */
#include "agent/window_state.hpp"

#include "llm/context_window_state.hpp"
#include "llm/sliding_window.hpp"

namespace morvane::commands::agent::orchestrator {

bool store_window_figures(const std::string& chat_id, const WindowFigures& figures, bool zero_live_counts) {
  context_window::WindowStats stats;
  stats.summary_preview = figures.summary_preview;
  stats.active_turn_count = figures.active_turn_count;
  stats.total_uncached_tokens = figures.total_un_cached_tokens;
  stats.total_tokens = figures.total_tokens;
  stats.calibrated_total_tokens = figures.calibrated_total_tokens;
  stats.calibration_ratio = figures.calibration_ratio;
  stats.trigger_reason = figures.trigger_reason;
  stats.evicted_turn_count = figures.evicted_turn_count;
  stats.model_name = figures.model_name;
  stats.safety_net_threshold = figures.safety_net_threshold;
  stats.hard_limit_threshold = figures.hard_limit_threshold;
  stats.payload_cap = figures.payload_cap;
  // This count and the next go to the stored row only; window_update_event does not carry them.
  stats.system_prompt_token_count = figures.system_prompt_token_count;
  stats.tools_schema_token_count = figures.tools_schema_token_count;
  return context_window::persist_cw_state(chat_id, stats, zero_live_counts);
}

void store_changed_window_figures(const std::string& chat_id, std::optional<WindowFigures>& stored,
                                  const WindowFigures& figures) {
  // An empty `stored` equals no figures, so the first call writes.
  if (stored == figures)
    return;
  // A failed write clears the memory of the last one. If A was stored, B fails and A comes again,
  // A is compared with nothing and written once more.
  if (store_window_figures(chat_id, figures, false))
    stored = figures;
  else
    stored.reset();
}

std::optional<nlohmann::json> read_window_state(const std::string& chat_id) {
  return context_window::get_cw_state_from_db(chat_id);
}

response_handler::agent_event::ContextWindowUpdate window_update_event(const RunHandles& handles,
                                                                       const WindowFigures& figures) {
  response_handler::agent_event::ContextWindowUpdate event;
  event.message_id = handles.message_id;
  event.chat_id = handles.chat_id;
  event.summary_preview = figures.summary_preview;
  event.active_turn_count = figures.active_turn_count;
  event.total_un_cached_tokens = figures.total_un_cached_tokens;
  event.total_tokens = figures.total_tokens;
  event.calibrated_total_tokens = figures.calibrated_total_tokens;
  event.calibration_ratio = figures.calibration_ratio;
  event.trigger_reason = figures.trigger_reason;
  event.evicted_turn_count = figures.evicted_turn_count;
  event.model_name = figures.model_name;
  event.safety_net_threshold = figures.safety_net_threshold;
  event.hard_limit_threshold = figures.hard_limit_threshold;
  event.payload_cap = figures.payload_cap;
  return event;
}

void publish_window(RunServices& services, const RunHandles& handles) {
  // The event is built from the figures this call returns, so it must come second. No write result
  // is checked here, and the event goes out regardless.
  const WindowFigures figures = handles.window->store_figures(handles.chat_id);
  services.emitter.emit(window_update_event(handles, figures));
}

} // namespace morvane::commands::agent::orchestrator
