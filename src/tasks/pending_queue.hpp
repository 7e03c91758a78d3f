#pragma once

// The user messages typed while a chat's agent loop runs, waiting for the loop to take them. The application's queue
// also keeps each message in the chat database until the run has stored it in its answer (or it went back to the
// person), so a message outlives a crash: the next start finds it and hands it back to the chat's box, or to the
// chat's next run. A chat takes new messages only while a run of it is open, and the run's end hands back whatever it
// did not take, so a message never reaches a later run unseen.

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
  // Set (true) while the person edits it: no run takes it until the edit is saved or cancelled, so what is typed
  // into it is what the model reads.
  std::optional<bool> editing;

  static constexpr std::string_view json_name = "QueuedUserMessage";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &QueuedUserMessage::id), field("text", &QueuedUserMessage::text),
                      field("editing", &QueuedUserMessage::editing).skip_if_absent()};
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
// every window shows them), and at the run's end the messages it did not take, which go back to the person. Also the
// answer of `get_queued_messages`, whose `returned` only the asking page takes into its box.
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
// is open. Every method holds the lock for its one map operation only, never across a wait, a statement or an
// emission. A stored queue writes each change to `queued_messages` outside the lock, before the change shows in the
// map where a refused write must refuse the change, after it where the map decides.
class PendingMessageQueue {
public:
  // `stored`: the application's queue, kept in the chat database as well; otherwise memory only.
  explicit PendingMessageQueue(bool stored = false) : stored_(stored) {}

  // Reads back the messages the last process left queued: no run has them, so they wait for their chat's page to
  // hand them back, or for the chat's next run to take them.
  Result<void> restore();
  // A run of the chat begins: from now on messages for it are taken. Runs of one chat are counted. True when
  // messages already wait (left by an earlier process), which this run will take.
  bool open(const std::string& chat_id);
  // A run of the chat ended: when it was the chat's last, the chat stops taking messages and its waiting messages
  // come back (empty when it had none). A message being edited stays, for its edit to end. Once the program ends,
  // nothing comes back: the messages stay stored for the next start.
  std::vector<QueuedUserMessage> close(std::string_view chat_id);
  // The program is ending: the runs it stops hand nothing back to pages that are closing.
  void keep_for_next_start();
  // Appends the text under a new id while a run of the chat is open; nothing otherwise, or the storage error.
  Result<std::optional<QueuedUserMessage>> append(const std::string& chat_id, std::string text);
  // Replaces the text of the message `id` and ends its edit; false when it is not queued (taken, returned, removed).
  Result<bool> edit(std::string_view chat_id, std::string_view id, std::string text);
  // Keeps the message `id` from the runs while it is edited; false when it is not queued.
  bool hold(std::string_view chat_id, std::string_view id);
  bool remove(std::string_view chat_id, std::string_view id);
  // The chat's list length and its messages; 0 and none when it has none.
  std::size_t length(std::string_view chat_id) const;
  std::vector<QueuedUserMessage> messages(std::string_view chat_id) const;
  // Removes the chat's messages that are not being edited (the entry goes when nothing is left); empty when it had
  // none. Their stored rows stay until `forget`: the taker forgets them once it has kept them elsewhere.
  std::vector<QueuedUserMessage> take(std::string_view chat_id);
  // While no run of the chat is open: takes what waits (as `take`) so that it goes back to the person. Nothing while
  // a run is open, which takes them itself.
  std::vector<QueuedUserMessage> hand_back(std::string_view chat_id);
  // Removes the stored rows of messages that left the queue. A failure is logged: the rows then come back after the
  // next start, which shows a message twice rather than never.
  void forget(const std::vector<QueuedUserMessage>& messages);

private:
  std::vector<QueuedUserMessage> take_locked(std::string_view chat_id);

  const bool stored_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<QueuedUserMessage>> lists_;
  std::unordered_map<std::string, std::size_t> open_runs_;
  std::uint64_t last_id_ms_ = 0;
  bool ending_ = false;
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

// The person's own changes to a waiting message, each followed by the chat's "pending-queue-update". An update ends
// the message's edit: while a run of the chat goes the message waits again, otherwise it goes back to the person in
// the event's `returned`. A hold keeps the message from the runs while it is edited.
Result<void> update_queued_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                   const std::string& chat_id, const std::string& id, std::string text);
Result<void> hold_queued_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                 const std::string& chat_id, const std::string& id);
// What waits for the chat, as a page shows it. While no run of the chat goes, what waits is handed back in the
// answer's `returned` for the asking page's box (messages an earlier process left, or an edit's end that missed the
// run's), and every page hears the emptied queue.
PendingQueueUpdate get_queued_messages(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                       const std::string& chat_id);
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
