// The emitter's one tie to the window shell, kept out of the event records so that they build without it.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/event_gate.hpp"
#include "llm/agent_event.hpp"
#include "shell/app_handle.hpp"
#include "shell/event_text.hpp"

namespace morvane::commands::response_handler {

struct EventEmitter::Target {
  shell::AppHandle app;
  std::optional<std::string> window;
};

EventEmitter::EventEmitter(const shell::AppHandle& app)
    : target_(app ? std::make_shared<const Target>(Target{app, std::nullopt}) : nullptr) {}

EventEmitter::EventEmitter(const shell::AppHandle& app, std::string window)
    : target_(app ? std::make_shared<const Target>(Target{app, std::move(window)}) : nullptr) {}

EventEmitter EventEmitter::gated(std::shared_ptr<EventGate> gate) const {
  EventEmitter copy = *this;
  copy.gate_ = std::move(gate);
  return copy;
}

void EventEmitter::emit(const AgentEvent& event) const {
  if (!target_)
    return;
  // Sent as written text so the interface receives the event's keys in their declared order.
  const auto send = [&] {
    if (target_->window)
      target_->app.emit_to_text(*target_->window, AgentEvent::event_name, event.to_json_text());
    else
      target_->app.emit_text(AgentEvent::event_name, event.to_json_text());
  };
  if (!gate_)
    send();
  else if (std::holds_alternative<agent_event::Error>(event))
    gate_->end(EventGate::Ending::failed, send);
  else if (std::holds_alternative<agent_event::Complete>(event) || std::holds_alternative<agent_event::Aborted>(event))
    gate_->end(EventGate::Ending::finished, send);
  else
    gate_->pass(send);
}

namespace {

// A line is kept for the next piece only while its room stays this small: a thread keeps little after a long piece.
constexpr std::size_t kKeptLineRoom = 4096;

// A line to write the next piece into. A run's thread emits one piece per streamed chunk, and the shell lets go of a
// short line as soon as it has been handed it, so the thread writes over its own earlier lines: streaming allocates
// nothing per piece. A line still held (queued for a listener, or by a shell that keeps it until written) is left
// alone; when every kept line is held, the piece gets a line of its own.
std::shared_ptr<std::string> piece_line() {
  thread_local std::array<std::shared_ptr<std::string>, 4> kept;
  for (auto& line : kept) {
    if (!line || line->capacity() > kKeptLineRoom) {
      line = std::make_shared<std::string>();
      return line;
    }
    if (line.use_count() == 1) {
      // The count is read without ordering: this pairs with the release by the line's last other owner, so that its
      // reads of the old text come before the writes of the new one.
      std::atomic_thread_fence(std::memory_order_acquire);
      return line;
    }
  }
  return std::make_shared<std::string>();
}

} // namespace

void EventEmitter::emit_piece(PieceKind kind, std::string_view message_id, std::string_view text) const {
  if (!target_)
    return;
  std::shared_ptr<std::string> line = piece_line();
  write_piece_event(*line, kind, message_id, text);
  const auto send = [&] {
    if (target_->window)
      target_->app.emit_to_shared_text(*target_->window, AgentEvent::event_name, std::move(line));
    else
      target_->app.emit_shared_text(AgentEvent::event_name, std::move(line));
  };
  if (gate_)
    gate_->pass(send);
  else
    send();
}

void EventEmitter::emit_text(std::string_view name, std::string text) const {
  if (!target_)
    return;
  if (target_->window)
    target_->app.emit_to_text(*target_->window, name, std::move(text));
  else
    target_->app.emit_text(name, std::move(text));
}

void EventEmitter::toast(std::string_view message, std::string_view type) const {
  emit(Toast{std::string(message), std::string(type)});
}

} // namespace morvane::commands::response_handler
