#pragma once

// The user messages typed while a chat's agent loop runs, waiting for the loop to take them. In memory only: the
// queue starts empty with the process and is lost with it. A chat takes messages only while a run of it is open,
// and the run's end hands back whatever it did not take, so a message never reaches a later run unseen.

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

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::response_handler {
class EventEmitter;
}

namespace morvane::commands::pending_queue {

struct QueueMessageParams;

// Only the text travels to the loop: the model, tier and attachments of the request are not kept.
struct QueuedUserMessage {
  // "pending-" and the Unix time in milliseconds it was queued at, moved on by one where an earlier message of the
  // process took that millisecond: the id names one message, which the person may edit or remove.
  std::string id;
  std::string text;

  static constexpr std::string_view json_name = "QueuedUserMessage";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &QueuedUserMessage::id), field("text", &QueuedUserMessage::text)};
  }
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

// "pending-queue-update": what waits for the chat's running loop (its count and the messages themselves, so that
// every window shows them), and at the run's end the messages it did not take, which go back to the person.
struct PendingQueueUpdate {
  static constexpr std::string_view event_name = "pending-queue-update";
  std::string chat_id;
  std::uint64_t count = 0;
  std::vector<QueuedUserMessage> messages;
  std::vector<QueuedUserMessage> returned;

  static constexpr std::string_view json_name = "PendingQueueUpdate";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("chat_id", &PendingQueueUpdate::chat_id), field("count", &PendingQueueUpdate::count),
                      field("messages", &PendingQueueUpdate::messages),
                      field("returned", &PendingQueueUpdate::returned)};
  }
};

// Application-wide state: chat id (exactly as sent) to that chat's messages, oldest first, and the chats whose run
// is open. Every method holds the lock for its one map operation only, never across a wait or an emission.
class PendingMessageQueue {
public:
  // A run of the chat begins: from now on messages for it are taken. Runs of one chat are counted.
  void open(const std::string& chat_id);
  // A run of the chat ended: when it was the chat's last, the chat stops taking messages and its list comes back
  // (empty when it had none).
  std::vector<QueuedUserMessage> close(std::string_view chat_id);
  // Appends the text under a new id while a run of the chat is open; nothing otherwise.
  std::optional<QueuedUserMessage> append(const std::string& chat_id, std::string text);
  // Replaces the text, or removes, the message `id` while it waits; false when it is not waiting (taken, returned).
  bool edit(std::string_view chat_id, std::string_view id, std::string text);
  bool remove(std::string_view chat_id, std::string_view id);
  // The chat's list length and its messages; 0 and none when it has none.
  std::size_t length(std::string_view chat_id) const;
  std::vector<QueuedUserMessage> messages(std::string_view chat_id) const;
  // Removes the chat's whole list (the entry goes, not only its messages); empty when it had none.
  std::vector<QueuedUserMessage> take(std::string_view chat_id);

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<QueuedUserMessage>> lists_;
  std::unordered_map<std::string, std::size_t> open_runs_;
  std::uint64_t last_id_ms_ = 0;
};

// The refusal of a message for a chat whose run has ended (or never began).
inline constexpr std::string_view kNoRunText = "The answer has ended, so the message was not queued: send it instead.";
// The refusal to change a message the loop has taken (or the run's end has handed back).
inline constexpr std::string_view kNotWaitingText =
    "The answer has already taken this message (or has ended), so it can no longer be changed.";

// Appends the text under a new "pending-{ms}" id, then counts the chat's list in a second hold of the lock, emits
// "pending-queue-update" to every window and answers the id and that count. Refused with `kNoRunText` while no
// run of the chat is open.
Result<QueueMessageResult> queue_user_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                              const QueueMessageParams& params);

// The person's own changes to a waiting message, each followed by the chat's "pending-queue-update".
Result<void> update_queued_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                   const std::string& chat_id, const std::string& id, std::string text);
Result<void> remove_queued_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                   const std::string& chat_id, const std::string& id);

namespace detail {
// As above, running `between_holds` after the append and before the count (where a loop may take the list).
Result<QueueMessageResult> queue_user_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                              const QueueMessageParams& params,
                                              const std::function<void()>& between_holds);
} // namespace detail

// The "pending-queue-update" payload: the chat's list as it is now, and `returned` as given.
void emit_queue_state(const response_handler::EventEmitter& events, const PendingMessageQueue& queue,
                      const std::string& chat_id, std::vector<QueuedUserMessage> returned = {});

} // namespace morvane::commands::pending_queue
