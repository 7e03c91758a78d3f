/*
 * Puts one mutex around the run's window, so that steps that belong together, such as cutting a
 * tool result and adding it, happen in one hold. The constructor counts the tools and system
 * prompt before any turn can be added. store_figures() compares against the figures remembered
 * from the last store, and compress() clears them. The mutex is not recursive, which decides where
 * callbacks and nested calls may lock.
 */
#include "agent/run_window.hpp"

#include "agent/window_state.hpp"

namespace morvane::commands::agent::orchestrator {

SharedWindow::SharedWindow(std::unique_ptr<RunWindow> window, std::string system_prompt, const nlohmann::json& tools)
    : window_(std::move(window)), system_prompt_(std::move(system_prompt)) {
  window_->set_tools_schema_tokens(tools);
  // Reads the member, since the parameter of the same text has been moved from.
  window_->set_system_prompt_tokens(system_prompt_);
}

void SharedWindow::add_turn(const std::string& role, std::string content, std::optional<TurnEvent> event,
                            std::optional<std::string> reasoning, std::optional<nlohmann::json> tool_calls,
                            std::optional<std::string> tool_call_id) {
  std::lock_guard lock(mutex_);
  window_->add_turn(role, std::move(content), event, std::move(reasoning), std::move(tool_calls),
                    std::move(tool_call_id));
}

std::uint64_t SharedWindow::add_user_turn(std::string content) {
  std::lock_guard lock(mutex_);
  window_->add_turn("user", std::move(content), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // Read under the same hold, so no other turn can slip in between the user's turn and its mark.
  return window_->turn_counter();
}

std::string SharedWindow::add_tool_result(std::string text, std::optional<TurnEvent> event, std::string id) {
  std::lock_guard lock(mutex_);
  std::string cut = window_->truncate_tool_output(std::move(text));
  window_->add_turn("tool", cut, event, std::nullopt, std::nullopt, std::move(id));
  return cut;
}

void SharedWindow::tag_newest_turn(TurnEvent event) {
  std::lock_guard lock(mutex_);
  window_->tag_newest_turn(event);
}

void SharedWindow::add_answer(std::optional<std::uint32_t> prompt_tokens, std::optional<std::string> text,
                              std::optional<std::string> reasoning, std::optional<nlohmann::json> tool_calls) {
  std::lock_guard lock(mutex_);
  // Calibration comes before the turn is added, because the provider's count covers a request that
  // did not yet contain this answer.
  if (prompt_tokens)
    window_->update_calibration(*prompt_tokens);
  if (text)
    window_->add_turn("assistant", std::move(*text), std::nullopt, std::move(reasoning), std::move(tool_calls),
                      std::nullopt);
}

Result<std::vector<nlohmann::json>> SharedWindow::build_messages(const std::string& instruction) {
  std::lock_guard lock(mutex_);
  return window_->build_messages(instruction);
}

void SharedWindow::set_calibration_ratio(double ratio) {
  std::lock_guard lock(mutex_);
  window_->set_calibration_ratio(ratio);
}

void SharedWindow::recount_system_prompt() {
  std::lock_guard lock(mutex_);
  window_->set_system_prompt_tokens(system_prompt_);
}

WindowFigures SharedWindow::stats() const {
  std::lock_guard lock(mutex_);
  return window_->stats();
}

std::optional<WindowFigures> SharedWindow::summary_due() {
  std::lock_guard lock(mutex_);
  if (!window_->should_summarize())
    return std::nullopt;
  return window_->stats();
}

::morvane::database::StepRecords SharedWindow::extract_parts_since(context_window::PartsCursor& cursor) const {
  std::lock_guard lock(mutex_);
  return window_->extract_parts_since(cursor);
}

void SharedWindow::use(const std::function<void(RunWindow&)>& work) {
  std::lock_guard lock(mutex_);
  // `work` must stay with the window it is given; calling a SharedWindow method from it would lock
  // the mutex twice on one thread.
  work(*window_);
}

WindowFigures SharedWindow::store_figures(const std::string& chat_id) {
  std::lock_guard lock(mutex_);
  WindowFigures figures = window_->stats();
  store_changed_window_figures(chat_id, stored_, figures);
  return figures;
}

bool SharedWindow::compress(const std::function<bool(std::mutex&, context_window::SlidingWindow&)>& pass) {
  auto* sliding = window_->sliding();
  if (!sliding)
    return false;
  // Called without the lock, because `pass` takes the mutex itself; holding it here would
  // deadlock. The stored figures are forgotten afterwards even when the pass reports false.
  const bool compressed = pass(mutex_, *sliding);
  std::lock_guard lock(mutex_);
  stored_.reset();
  return compressed;
}

void SharedWindow::summarize(const std::function<void(context_window::SlidingWindow&)>& summarize) {
  // Two holds of the lock, one after the other: only the run's own thread counts a prompt into the window (a request
  // counts its instruction as it builds its messages), so nothing recounts in between.
  recount_system_prompt();
  // Taken only after recount_system_prompt(), which locks the same mutex.
  std::lock_guard lock(mutex_);
  if (auto* sliding = window_->sliding())
    summarize(*sliding);
}

} // namespace morvane::commands::agent::orchestrator
