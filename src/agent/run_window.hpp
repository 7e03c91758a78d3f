#pragma once

// The context window as the agent loop sees it: the turns of the run's conversation, the message list each request
// is built from, the figures shown to the interface and stored per chat, and the questions the loop asks before it
// compresses. The run holds one window behind `SharedWindow`, which locks itself for each operation and never across a
// request, a compression pass's request or a tool call.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "llm/parts_cursor.hpp"
#include "storage/stored_part.hpp"

namespace morvane::commands::agent::context_window {
struct SlidingWindow;
}

namespace morvane::commands::agent::orchestrator {

// The tag of a turn that the window reads when it decides on event-driven summarization.
enum class TurnEvent : std::uint8_t {
  ToolChainComplete = 0,
  GitCommit = 1,
  IntentShift = 2,
  FileWrite = 3,
  TaskComplete = 4,
  ErrorRecovery = 5,
};

// The window's figures, as published in contextWindowUpdate and stored as the chat's context-window state.
struct WindowFigures {
  std::string summary_preview;
  std::uint64_t active_turn_count = 0;
  std::uint64_t total_un_cached_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t calibrated_total_tokens = 0;
  std::optional<double> calibration_ratio;
  std::optional<std::string> trigger_reason;
  std::uint64_t evicted_turn_count = 0;
  std::string model_name;
  std::uint64_t safety_net_threshold = 0;
  std::uint64_t hard_limit_threshold = 0;
  std::uint64_t payload_cap = 0;
  std::uint64_t system_prompt_token_count = 0;
  std::uint64_t tools_schema_token_count = 0;

  bool operator==(const WindowFigures&) const = default;
};

class RunWindow {
public:
  virtual ~RunWindow() = default;

  // One turn: role "user", "assistant" or "tool"; `tool_calls` is a JSON array of
  // {"id", "type": "function", "function": {"name", "arguments"}}.
  virtual void add_turn(const std::string& role, std::string content, std::optional<TurnEvent> event,
                        std::optional<std::string> reasoning, std::optional<nlohmann::json> tool_calls,
                        std::optional<std::string> tool_call_id) = 0;
  // Tags the newest turn; nothing when the window holds no turn.
  virtual void tag_newest_turn(TurnEvent event) = 0;
  // Counts every turn ever added (summarised ones included); a mark taken now separates later turns.
  virtual std::uint64_t turn_counter() const = 0;
  virtual void load_checkpoint_summary(std::string summary, std::uint64_t cumulative_evicted_turns) = 0;
  // A tool result cut to what the window accepts.
  virtual std::string truncate_tool_output(std::string text) const = 0;
  // The request's message list in chat-completions form, the system prompt first.
  virtual Result<std::vector<nlohmann::json>> build_messages(const std::string& system_prompt) = 0;

  virtual void set_tools_schema_tokens(const nlohmann::json& tools) = 0;
  virtual void set_system_prompt_tokens(const std::string& system_prompt) = 0;
  virtual void set_calibration_ratio(double ratio) = 0;
  virtual void update_calibration(std::uint32_t api_prompt_tokens) = 0;
  // The trigger's text when a summarization is due, none otherwise.
  virtual std::optional<std::string> should_summarize() = 0;
  virtual WindowFigures stats() const = 0;
  // The parts of the turns added after `cursor` for the message's sub-tables (an object of arrays, empty when there
  // is nothing to store); the cursor moves past them, so a step stores only what it added.
  virtual ::morvane::database::StepRecords extract_parts_since(context_window::PartsCursor& cursor) const = 0;
  // The sliding window the summariser and the compression pass work on; none when the window cannot summarise.
  virtual context_window::SlidingWindow* sliding() { return nullptr; }
};

// The run's window as a monitor: each operation takes the window's lock for its own length. Made once the run's system
// prompt and tools are known, which it is given once and counts into its figures.
class SharedWindow {
public:
  SharedWindow(std::unique_ptr<RunWindow> window, std::string system_prompt, const nlohmann::json& tools);

  void add_turn(const std::string& role, std::string content, std::optional<TurnEvent> event = std::nullopt,
                std::optional<std::string> reasoning = std::nullopt,
                std::optional<nlohmann::json> tool_calls = std::nullopt,
                std::optional<std::string> tool_call_id = std::nullopt);
  // Adds the user's turn; answers the mark that separates the turns after it.
  std::uint64_t add_user_turn(std::string content);
  // Adds a tool's result, cut to what the window accepts, as the turn of call `id`; answers the text as added.
  std::string add_tool_result(std::string text, std::optional<TurnEvent> event, std::string id);
  void tag_newest_turn(TurnEvent event);
  // An answer's turn, with the provider's count of the request's prompt tokens to calibrate by when it gave one.
  void add_answer(std::optional<std::uint32_t> prompt_tokens, std::optional<std::string> text,
                  std::optional<std::string> reasoning, std::optional<nlohmann::json> tool_calls);
  Result<std::vector<nlohmann::json>> build_messages(const std::string& instruction);
  void set_calibration_ratio(double ratio);
  // Counts the run's system prompt again, after a request counted its own instruction instead.
  void recount_system_prompt();
  WindowFigures stats() const;
  // The figures when a summarization is due, none otherwise.
  std::optional<WindowFigures> summary_due();
  ::morvane::database::StepRecords extract_parts_since(context_window::PartsCursor& cursor) const;
  // Runs `work` over the window under one lock (seeding replays a stored conversation turn by turn).
  void use(const std::function<void(RunWindow&)>& work);

  // The window's figures, stored as the chat's row unless they are what the run stored last.
  WindowFigures store_figures(const std::string& chat_id);
  // A compression pass over the sliding window; `pass` takes the lock it is handed itself, between its requests.
  // False when the window cannot summarise. The figures stored last are forgotten: the pass may write the row.
  bool compress(const std::function<bool(std::mutex&, context_window::SlidingWindow&)>& pass);
  // `summarize` over the sliding window under the lock, with the run's system prompt recounted first.
  void summarize(const std::function<void(context_window::SlidingWindow&)>& summarize);

private:
  mutable std::mutex mutex_;
  std::unique_ptr<RunWindow> window_;
  const std::string system_prompt_;
  // The figures the run last stored as the chat's row, so that a window that has not changed is not written again;
  // none before the first store and after anything else may have written the row (a compression pass).
  std::optional<WindowFigures> stored_;
};

} // namespace morvane::commands::agent::orchestrator
