#include "agent/window_state.hpp"

#include <cmath>
#include <limits>

#include "storage/database.hpp"
#include "storage/pool.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

std::int64_t as_int64(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? 0
             : static_cast<std::int64_t>(value);
}

} // namespace

void store_window_figures(const std::string& chat_id, const WindowFigures& figures, bool zero_live_counts) {
  auto connection = ::morvane::database::get_connection();
  if (!connection)
    return;
  const auto live = [&](std::uint64_t value) { return zero_live_counts ? 0 : as_int64(value); };
  std::optional<double> ratio;
  if (figures.calibration_ratio && std::isfinite(*figures.calibration_ratio))
    ratio = figures.calibration_ratio;
  (void)(*connection)
      ->execute("INSERT OR REPLACE INTO context_window_state (chat_id, summary_preview, active_turn_count, "
                "total_uncached_tokens, total_tokens, calibrated_total_tokens, calibration_ratio, trigger_reason, "
                "evicted_turn_count, model_name, safety_net_threshold, hard_limit_threshold, payload_cap, "
                "system_prompt_token_count, tools_schema_token_count) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                chat_id, figures.summary_preview, live(figures.active_turn_count), live(figures.total_un_cached_tokens),
                live(figures.total_tokens), live(figures.calibrated_total_tokens), ratio, figures.trigger_reason,
                as_int64(figures.evicted_turn_count), figures.model_name, as_int64(figures.safety_net_threshold),
                as_int64(figures.hard_limit_threshold), as_int64(figures.payload_cap),
                as_int64(figures.system_prompt_token_count), as_int64(figures.tools_schema_token_count));
}

std::optional<nlohmann::json> read_window_state(const std::string& chat_id) {
  auto connection = ::morvane::database::get_connection();
  if (!connection)
    return std::nullopt;
  auto statement = (*connection)
                       ->prepare("SELECT summary_preview, active_turn_count, total_uncached_tokens, total_tokens, "
                                 "calibrated_total_tokens, calibration_ratio, trigger_reason, evicted_turn_count, "
                                 "model_name, safety_net_threshold, hard_limit_threshold, payload_cap, "
                                 "system_prompt_token_count, tools_schema_token_count "
                                 "FROM context_window_state WHERE chat_id = ?1");
  if (!statement)
    return std::nullopt;
  statement->bind(1, chat_id);
  auto row = statement->step();
  if (!row || !*row)
    return std::nullopt;
  static constexpr const char* kKeys[] = {"summaryPreview",
                                          "activeTurnCount",
                                          "totalUnCachedTokens",
                                          "totalTokens",
                                          "calibratedTotalTokens",
                                          "calibrationRatio",
                                          "triggerReason",
                                          "evictedTurnCount",
                                          "modelName",
                                          "safetyNetThreshold",
                                          "hardLimitThreshold",
                                          "payloadCap",
                                          "systemPromptTokenCount",
                                          "toolsSchemaTokenCount"};
  nlohmann::json state = nlohmann::json::object();
  for (int column = 0; column < 14; ++column) {
    switch (statement->column_type(column)) {
    case ::morvane::database::ColumnType::Integer:
      state[kKeys[column]] = statement->int64(column);
      break;
    case ::morvane::database::ColumnType::Real: {
      const double value = statement->real(column);
      if (std::isfinite(value))
        state[kKeys[column]] = value;
      break;
    }
    case ::morvane::database::ColumnType::Text:
      state[kKeys[column]] = statement->text(column);
      break;
    default:
      break;
    }
  }
  return state;
}

response_handler::agent_event::ContextWindowUpdate window_update_event(const RunState& run,
                                                                       const WindowFigures& figures) {
  response_handler::agent_event::ContextWindowUpdate event;
  event.message_id = run.message_id;
  event.chat_id = run.chat_id;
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

void publish_window(RunServices& services, RunState& run) {
  std::lock_guard lock(run.window->mutex);
  const WindowFigures figures = run.window->window->stats();
  services.emitter.emit(window_update_event(run, figures));
  store_window_figures(run.chat_id, figures, false);
}

} // namespace morvane::commands::agent::orchestrator
