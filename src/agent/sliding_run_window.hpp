/*
 * Adapts the sliding context window to the RunWindow interface that the run works against. The
 * object owns its window, and nearly every method forwards to it, so turns, calibration and token
 * counts live in that one place. Code needing more than the interface offers reaches the same
 * window through sliding().
 */
#pragma once

// The run's window as the application builds it: the sliding context window with its thresholds, calibration,
// payload cap and summariser settings.

#include "agent/run_window.hpp"
#include "llm/sliding_window.hpp"

namespace morvane::commands::agent::orchestrator {

class SlidingRunWindow final : public RunWindow {
public:
  explicit SlidingRunWindow(context_window::SlidingWindow window) : window_(std::move(window)) {}

  // The pointer refers to the member itself: it is valid only while this object lives, and changes
  // made through it show in the methods below.
  context_window::SlidingWindow* sliding() override { return &window_; }

  void add_turn(const std::string& role, std::string content, std::optional<TurnEvent> event,
                std::optional<std::string> reasoning, std::optional<nlohmann::json> tool_calls,
                std::optional<std::string> tool_call_id) override;
  void tag_newest_turn(TurnEvent event) override;
  std::uint64_t turn_counter() const override { return window_.turn_counter; }
  void load_checkpoint_summary(std::string summary, std::uint64_t cumulative_evicted_turns) override {
    window_.load_checkpoint_summary(std::move(summary), cumulative_evicted_turns);
  }
  std::string truncate_tool_output(std::string text) const override {
    // Called on the class, not on window_, so the result does not depend on this window's turns or
    // thresholds.
    return context_window::SlidingWindow::truncate_tool_output(text);
  }
  Result<std::vector<nlohmann::json>> build_messages(const std::string& system_prompt) override {
    return window_.build_messages_sync(system_prompt);
  }
  void set_tools_schema_tokens(const nlohmann::json& tools) override { window_.set_tools_schema_tokens(tools); }
  void set_system_prompt_tokens(const std::string& system_prompt) override;
  // The ratio is stored as given; the limits on a starting value are applied in
  // starting_calibration_ratio.
  void set_calibration_ratio(double ratio) override { window_.calibration_ratio = ratio; }
  void update_calibration(std::uint32_t api_prompt_tokens) override { window_.update_calibration(api_prompt_tokens); }
  std::optional<std::string> should_summarize() override;
  WindowFigures stats() const override;
  ::morvane::database::StepRecords extract_parts_since(context_window::PartsCursor& cursor) const override {
    // The reading position is in the caller's cursor, which is why this can be const.
    return window_.extract_parts_since(cursor);
  }

private:
  context_window::SlidingWindow window_;
};

} // namespace morvane::commands::agent::orchestrator
