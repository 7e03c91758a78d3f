#pragma once

// The chat's stored context-window figures as the run writes and reads them, and the contextWindowUpdate event.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/run_context.hpp"
#include "agent/run_window.hpp"

namespace morvane::commands::agent::orchestrator {

// Replaces the chat's row of context_window_state; with `zero_live_counts` the four live counts are stored as 0.
// Failures leave the previous row and are not reported as errors; the answer says whether the row was written.
bool store_window_figures(const std::string& chat_id, const WindowFigures& figures, bool zero_live_counts);

// Stores the figures as the chat's row (live counts kept) unless they are the ones the run last stored; figures whose
// write failed are written again the next time. `stored`: what the run stored last.
void store_changed_window_figures(const std::string& chat_id, std::optional<WindowFigures>& stored,
                                  const WindowFigures& figures);

// The chat's stored state as {"calibrationRatio", ...} (camelCase, non-NULL columns only); none when there is no
// row or it cannot be read.
std::optional<nlohmann::json> read_window_state(const std::string& chat_id);

// Sends contextWindowUpdate with its figures and stores them (live counts kept).
void publish_window(RunServices& services, const RunHandles& handles);

response_handler::agent_event::ContextWindowUpdate window_update_event(const RunHandles& handles,
                                                                       const WindowFigures& figures);

} // namespace morvane::commands::agent::orchestrator
