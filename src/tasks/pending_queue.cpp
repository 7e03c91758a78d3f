#include "tasks/pending_queue.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "llm/agent_event.hpp"
#include "shell/event_text.hpp"
#include "tasks/queue_records.hpp"

namespace morvane::commands::pending_queue {

void PendingMessageQueue::append(const std::string& chat_id, QueuedUserMessage message) {
  std::lock_guard lock(mutex_);
  lists_[chat_id].push_back(std::move(message));
}

std::size_t PendingMessageQueue::length(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  auto found = lists_.find(std::string(chat_id));
  return found == lists_.end() ? 0 : found->second.size();
}

std::vector<QueuedUserMessage> PendingMessageQueue::take(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  auto found = lists_.find(std::string(chat_id));
  if (found == lists_.end())
    return {};
  auto taken = std::move(found->second);
  lists_.erase(found);
  return taken;
}

void emit_queue_count(const response_handler::EventEmitter& events, const std::string& chat_id, std::size_t count) {
  events.emit(PendingQueueUpdate{chat_id, count});
}

QueueMessageResult detail::queue_user_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                              const QueueMessageParams& params,
                                              const std::function<void()>& between_holds) {
  const std::string id = fmt::format("pending-{}", time::unix_millis());
  queue.append(params.chat_id, QueuedUserMessage{id, params.text});
  if (between_holds)
    between_holds();
  const std::size_t count = queue.length(params.chat_id);
  emit_queue_count(events, params.chat_id, count);
  return QueueMessageResult{id, count};
}

QueueMessageResult queue_user_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                      const QueueMessageParams& params) {
  return detail::queue_user_message(queue, events, params, nullptr);
}

} // namespace morvane::commands::pending_queue
