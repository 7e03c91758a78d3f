/*
 * Declares a run window whose state is a growing list of turns, an optional summary and a few
 * token counts. The setters record the summary, the calibration ratio and the sizes of prompt and
 * tools, and the const methods compute their results from these on demand. Prompt and tool sizes
 * must be set before stats() is called, or they count as zero.
 */
#pragma once

// A context window without summarization: every turn is kept and sent. The loop uses it where no sliding window is
// registered for the run's model, and tests use it to see exactly which turns a run produced.

#include <optional>

#include "agent/run_window.hpp"

namespace morvane::commands::agent::orchestrator {

class BasicWindow final : public RunWindow {
public:
  explicit BasicWindow(std::string model_name, std::optional<std::uint64_t> max_context = std::nullopt);

  struct Turn {
    // Starts at 1 and rises by one with each turn added.
    std::uint64_t number = 0;
    std::string role;
    std::string content;
    std::optional<TurnEvent> event;
    std::optional<std::string> reasoning;
    std::optional<nlohmann::json> tool_calls;
    // On a tool turn, the id of the call it answers; extraction uses it to find the function's
    // name.
    std::optional<std::string> tool_call_id;
  };
  // References to single turns may dangle after the next add_turn, because the vector can
  // reallocate.
  const std::vector<Turn>& turns() const { return turns_; }
  const std::optional<std::string>& checkpoint_summary() const { return summary_; }

  void add_turn(const std::string& role, std::string content, std::optional<TurnEvent> event,
                std::optional<std::string> reasoning, std::optional<nlohmann::json> tool_calls,
                std::optional<std::string> tool_call_id) override;
  void tag_newest_turn(TurnEvent event) override;
  std::uint64_t turn_counter() const override { return counter_; }
  void load_checkpoint_summary(std::string summary, std::uint64_t cumulative_evicted_turns) override;
  std::string truncate_tool_output(std::string text) const override;
  Result<std::vector<nlohmann::json>> build_messages(const std::string& system_prompt) override;
  void set_tools_schema_tokens(const nlohmann::json& tools) override;
  void set_system_prompt_tokens(const std::string& system_prompt) override;
  void set_calibration_ratio(double ratio) override { ratio_ = ratio; }
  // Reported token use is ignored, so the ratio changes only through set_calibration_ratio.
  void update_calibration(std::uint32_t) override {}
  std::optional<std::string> should_summarize() override { return std::nullopt; }
  WindowFigures stats() const override;
  nlohmann::json extract_parts_for_persistence(std::uint64_t start_turn_counter) const override;

private:
  std::string model_;
  // Absent and zero mean the same to stats(): fixed thresholds apply.
  std::optional<std::uint64_t> max_context_;
  std::vector<Turn> turns_;
  // The number of the newest turn, 0 before the first.
  std::uint64_t counter_ = 0;
  std::optional<std::string> summary_;
  std::uint64_t evicted_ = 0;
  std::optional<double> ratio_;
  std::uint64_t tools_tokens_ = 0;
  std::uint64_t system_tokens_ = 0;
};

} // namespace morvane::commands::agent::orchestrator
