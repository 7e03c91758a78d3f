#pragma once

// The user messages typed while a chat's agent loop runs, waiting for the loop to take them. In memory only: the
// queue starts empty with the process and is lost with it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "json/record.hpp"

namespace morvane::commands::response_handler {
class EventEmitter;
}

namespace morvane::commands::pending_queue {

struct QueueMessageParams;

// Only the text travels to the loop: the model, tier and attachments of the request are not kept.
struct QueuedUserMessage {
  std::string id; // "pending-" and the Unix time in milliseconds it was queued at
  std::string text;
};

struct QueueMessageResult {
  std::string user_msg_id;
  // The chat's list length when the command counted it, after its append; 0 when the loop took the list meanwhile.
  std::uint64_t queue_position = 0;

  static constexpr std::string_view json_name = "QueueMessageResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("userMsgId", &QueueMessageResult::user_msg_id),
                      field("queuePosition", &QueueMessageResult::queue_position)};
  }
};

// "pending-queue-update": how many messages wait for the chat's running loop.
struct PendingQueueUpdate {
  static constexpr std::string_view event_name = "pending-queue-update";
  std::string chat_id;
  std::uint64_t count = 0;

  static constexpr std::string_view json_name = "PendingQueueUpdate";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("chat_id", &PendingQueueUpdate::chat_id), field("count", &PendingQueueUpdate::count)};
  }
};

// Application-wide state: chat id (exactly as sent) to that chat's messages, oldest first. Every method holds the
// lock for its one map operation only, never across a wait or an emission.
class PendingMessageQueue {
public:
  void append(const std::string& chat_id, QueuedUserMessage message);
  // The chat's list length; 0 when it has none.
  std::size_t length(std::string_view chat_id) const;
  // Removes the chat's whole list (the entry goes, not only its messages); empty when it had none.
  std::vector<QueuedUserMessage> take(std::string_view chat_id);

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<QueuedUserMessage>> lists_;
};

// Appends the text under a new "pending-{ms}" id, then counts the chat's list in a second hold of the lock, emits
// "pending-queue-update" {chat_id, count} to every window and answers the id and that count.
QueueMessageResult queue_user_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                      const QueueMessageParams& params);

namespace detail {
// As above, running `between_holds` after the append and before the count (where a loop may take the list).
QueueMessageResult queue_user_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                      const QueueMessageParams& params, const std::function<void()>& between_holds);
} // namespace detail

// The "pending-queue-update" payload.
void emit_queue_count(const response_handler::EventEmitter& events, const std::string& chat_id, std::size_t count);

} // namespace morvane::commands::pending_queue
