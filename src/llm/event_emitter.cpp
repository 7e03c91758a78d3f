// The emitter's one tie to the window shell, kept out of the event records so that they build without it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/agent_event.hpp"
#include "shell/app_handle.hpp"

namespace morvane::commands::response_handler {

struct EventEmitter::Target {
  shell::AppHandle app;
  std::optional<std::string> window;
};

EventEmitter::EventEmitter(const shell::AppHandle& app)
    : target_(app ? std::make_shared<const Target>(Target{app, std::nullopt}) : nullptr) {}

EventEmitter::EventEmitter(const shell::AppHandle& app, std::string window)
    : target_(app ? std::make_shared<const Target>(Target{app, std::move(window)}) : nullptr) {}

void EventEmitter::emit(const AgentEvent& event) const {
  if (!target_)
    return;
  // Sent as written text so the interface receives the event's keys in their declared order.
  if (target_->window)
    target_->app.emit_to_text(*target_->window, "agent-event", event.to_json_text());
  else
    target_->app.emit_text("agent-event", event.to_json_text());
}

void EventEmitter::emit_piece(PieceKind kind, std::string_view message_id, std::string_view text) const {
  if (!target_)
    return;
  if (target_->window)
    target_->app.emit_to_text(*target_->window, "agent-event", piece_event_text(kind, message_id, text));
  else
    target_->app.emit_text("agent-event", piece_event_text(kind, message_id, text));
}

void EventEmitter::emit(std::string_view name, const nlohmann::json& payload) const {
  if (!target_)
    return;
  if (target_->window)
    target_->app.emit_to(*target_->window, name, payload);
  else
    target_->app.emit(name, payload);
}

void EventEmitter::toast(std::string_view message, std::string_view type) const {
  if (target_)
    emit("toast-event", nlohmann::json{{"message", message}, {"type", type}});
}

} // namespace morvane::commands::response_handler
