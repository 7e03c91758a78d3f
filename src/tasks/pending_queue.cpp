#include "tasks/pending_queue.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "llm/agent_event.hpp"
#include "shell/event_text.hpp"
#include "tasks/queue_records.hpp"

namespace morvane::commands::pending_queue {

namespace {

auto find_message(std::vector<QueuedUserMessage>& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const QueuedUserMessage& message) { return message.id == id; });
}

} // namespace

void PendingMessageQueue::open(const std::string& chat_id) {
  std::lock_guard lock(mutex_);
  ++open_runs_[chat_id];
}

std::vector<QueuedUserMessage> PendingMessageQueue::close(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  auto run = open_runs_.find(std::string(chat_id));
  if (run != open_runs_.end() && --run->second > 0)
    return {};
  if (run != open_runs_.end())
    open_runs_.erase(run);
  auto found = lists_.find(std::string(chat_id));
  if (found == lists_.end())
    return {};
  auto left = std::move(found->second);
  lists_.erase(found);
  return left;
}

std::optional<QueuedUserMessage> PendingMessageQueue::append(const std::string& chat_id, std::string text) {
  const auto now = static_cast<std::uint64_t>(time::unix_millis());
  std::lock_guard lock(mutex_);
  if (!open_runs_.contains(chat_id))
    return std::nullopt;
  last_id_ms_ = std::max(now, last_id_ms_ + 1);
  QueuedUserMessage message{fmt::format("pending-{}", last_id_ms_), std::move(text)};
  lists_[chat_id].push_back(message);
  return message;
}

bool PendingMessageQueue::edit(std::string_view chat_id, std::string_view id, std::string text) {
  std::lock_guard lock(mutex_);
  auto found = lists_.find(std::string(chat_id));
  if (found == lists_.end())
    return false;
  auto message = find_message(found->second, id);
  if (message == found->second.end())
    return false;
  message->text = std::move(text);
  return true;
}

bool PendingMessageQueue::remove(std::string_view chat_id, std::string_view id) {
  std::lock_guard lock(mutex_);
  auto found = lists_.find(std::string(chat_id));
  if (found == lists_.end())
    return false;
  auto message = find_message(found->second, id);
  if (message == found->second.end())
    return false;
  found->second.erase(message);
  // An emptied list goes like a taken one: the loop then finds nothing, as for a chat that never queued.
  if (found->second.empty())
    lists_.erase(found);
  return true;
}

std::size_t PendingMessageQueue::length(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  auto found = lists_.find(std::string(chat_id));
  return found == lists_.end() ? 0 : found->second.size();
}

std::vector<QueuedUserMessage> PendingMessageQueue::messages(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  auto found = lists_.find(std::string(chat_id));
  return found == lists_.end() ? std::vector<QueuedUserMessage>{} : found->second;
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

void emit_queue_state(const response_handler::EventEmitter& events, const PendingMessageQueue& queue,
                      const std::string& chat_id, std::vector<QueuedUserMessage> returned) {
  auto waiting = queue.messages(chat_id);
  const std::uint64_t count = waiting.size();
  events.emit(PendingQueueUpdate{chat_id, count, std::move(waiting), std::move(returned)});
}

Result<QueueMessageResult> detail::queue_user_message(PendingMessageQueue& queue,
                                                      const response_handler::EventEmitter& events,
                                                      const QueueMessageParams& params,
                                                      const std::function<void()>& between_holds) {
  auto queued = queue.append(params.chat_id, params.text);
  if (!queued)
    return fail_text(std::string(kNoRunText));
  if (between_holds)
    between_holds();
  auto waiting = queue.messages(params.chat_id);
  const std::uint64_t count = waiting.size();
  events.emit(PendingQueueUpdate{params.chat_id, count, std::move(waiting), {}});
  return QueueMessageResult{queued->id, count};
}

Result<QueueMessageResult> queue_user_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                              const QueueMessageParams& params) {
  return detail::queue_user_message(queue, events, params, nullptr);
}

Result<void> update_queued_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                   const std::string& chat_id, const std::string& id, std::string text) {
  if (!queue.edit(chat_id, id, std::move(text)))
    return fail_text(std::string(kNotWaitingText), ErrorKind::not_found);
  emit_queue_state(events, queue, chat_id);
  return {};
}

Result<void> remove_queued_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                   const std::string& chat_id, const std::string& id) {
  if (!queue.remove(chat_id, id))
    return fail_text(std::string(kNotWaitingText), ErrorKind::not_found);
  emit_queue_state(events, queue, chat_id);
  return {};
}

} // namespace morvane::commands::pending_queue
