/*
 * Keeps the messages waiting for each chat in memory, mirrors them in the database when the queue
 * is a stored one, and tells the pages about changes. A run calls `open`, collects messages with
 * `take` and finishes with `close`; between those calls `append` accepts new text. One mutex
 * guards the lists, the run counts, the last id and the ending flag, and it is released before any
 * database work, so methods that store something look their message or run up again afterwards.
 * The free functions at the end wrap the queue for the commands: they change it, emit its new
 * state and drop the rows of messages handed back.
 */
#include "tasks/pending_queue.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "llm/agent_event.hpp"
#include "logging/log.hpp"
#include "shell/event_text.hpp"
#include "storage/database.hpp"
#include "storage/queue_rows.hpp"
#include "tasks/queue_records.hpp"

namespace morvane::commands::pending_queue {

namespace {

// `append` writes this prefix and `id_millis` strips it. If the two disagreed, restored ids would
// read as 0 and no longer push the id counter forward.
constexpr std::string_view kIdPrefix = "pending-";
constexpr std::string_view kLogTarget = "app_lib::commands::pending_queue";

// Call it with the mutex held, and use the iterator only until the list changes or the lock is
// released. Gives `list.end()` when the id is not there.
auto find_message(std::vector<QueuedUserMessage>& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const QueuedUserMessage& message) { return message.id == id; });
}

// The millisecond an id names, or 0 for an id of another form.
std::uint64_t id_millis(std::string_view id) {
  if (!id.starts_with(kIdPrefix))
    return 0;
  id.remove_prefix(kIdPrefix.size());
  std::uint64_t value = 0;
  // The result code is not needed: without leading digits, or with a number too large for 64 bits,
  // `value` keeps its 0. "pending-1700" gives 1700.
  std::from_chars(id.data(), id.data() + id.size(), value);
  return value;
}

// Runs `work` on a database connection, or reports success without running it for a memory-only
// queue, so callers need no branch of their own. Failing to get a connection comes back as the
// error, just like a failure of `work`.
template <class Work> Result<void> with_store(bool stored, Work&& work) {
  if (!stored)
    return {};
  auto connection = MORVANE_TRY(database::get_connection());
  return std::forward<Work>(work)(*connection);
}

} // namespace

// Loads the rows before taking the lock, then adds them to whatever the lists already hold. A
// failed read returns before the lists are touched.
Result<void> PendingMessageQueue::restore() {
  std::vector<database::queue_rows::QueuedRow> rows;
  MORVANE_TRY(with_store(stored_, [&](database::Connection& connection) -> Result<void> {
    rows = MORVANE_TRY(database::queue_rows::all_queued(connection));
    return {};
  }));
  std::lock_guard lock(mutex_);
  for (auto& row : rows) {
    // A later id stays unique even when the clock has gone back since the rows were written.
    last_id_ms_ = std::max(last_id_ms_, id_millis(row.id));
    // The id is moved away here, so the counter above has to read it first. The edit mark is not
    // restored: a message that was held when the last process stopped waits as an ordinary one.
    lists_[row.chat_id].push_back(QueuedUserMessage{std::move(row.id), std::move(row.text), std::nullopt});
  }
  return {};
}

bool PendingMessageQueue::open(const std::string& chat_id) {
  std::lock_guard lock(mutex_);
  ++open_runs_[chat_id];
  return lists_.contains(chat_id);
}

// With two runs open, the first close lowers the count from 2 to 1 and returns nothing; the second
// brings it to 0, removes the entry and takes the messages. The entry must go, because `append`
// and `hand_back` test only whether it exists, not its count. The rows of the returned messages
// stay until the caller passes them to `forget`.
std::vector<QueuedUserMessage> PendingMessageQueue::close(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  auto run = open_runs_.find(std::string(chat_id));
  if (run != open_runs_.end() && --run->second > 0)
    return {};
  if (run != open_runs_.end())
    open_runs_.erase(run);
  // Checked after the count is updated, so the chat stops accepting messages even while the
  // program is ending.
  if (ending_)
    return {};
  return take_locked(chat_id);
}

void PendingMessageQueue::keep_for_next_start() {
  std::lock_guard lock(mutex_);
  ending_ = true;
}

// Works in three steps: reserve an id under the lock, store the row without it, then lock again
// and publish the message if a run is still open. Nullopt means that no run was open at one of the
// two checks; an error means that the row could not be written.
Result<std::optional<QueuedUserMessage>> PendingMessageQueue::append(const std::string& chat_id, std::string text) {
  const auto now = static_cast<std::uint64_t>(time::unix_millis());
  QueuedUserMessage message;
  {
    std::lock_guard lock(mutex_);
    if (!open_runs_.contains(chat_id))
      return std::nullopt;
    // Makes ids strictly increasing. With the last id at 1000, a call at 1000 gets 1001, a call
    // after the clock fell back to 990 gets 1002, and a call at 2000 gets 2000.
    last_id_ms_ = std::max(now, last_id_ms_ + 1);
    message = QueuedUserMessage{fmt::format("{}{}", kIdPrefix, last_id_ms_), std::move(text), std::nullopt};
  }
  // Stored before any run can take it, so that its row never outlives the answer that keeps it.
  if (auto kept = with_store(stored_,
                             [&](database::Connection& connection) {
                               return database::queue_rows::insert_queued(connection, message.id, chat_id,
                                                                          message.text);
                             });
      !kept)
    return fail(kept.error().kind, "The message could not be stored, so it was not queued: {}", kept.error().message);
  {
    std::lock_guard lock(mutex_);
    if (open_runs_.contains(chat_id)) {
      // Copied, not moved, because the caller still needs the message for its id.
      lists_[chat_id].push_back(message);
      return message;
    }
  }
  // The run ended meanwhile: the message is refused as if it had come after the end.
  forget({message});
  return std::nullopt;
}

// False means that the message is not queued, an error that the store refused the new text. After
// such an error the message keeps its old text and stays held.
Result<bool> PendingMessageQueue::edit(std::string_view chat_id, std::string_view id, std::string text) {
  // Held first, so that no run takes the old text while the new one is being stored.
  if (!hold(chat_id, id))
    return false;
  if (auto kept = with_store(stored_,
                             [&](database::Connection& connection) {
                               return database::queue_rows::set_queued_text(connection, id, text);
                             });
      !kept)
    return fail(kept.error().kind, "The change could not be stored, so the message was not changed: {}",
                kept.error().message);
  std::lock_guard lock(mutex_);
  // Searched for again because the lock was free during the write: the message may have been
  // removed since `hold` found it, and an iterator from then could be dangling.
  auto found = lists_.find(std::string(chat_id));
  if (found == lists_.end())
    return false;
  auto message = find_message(found->second, id);
  if (message == found->second.end())
    return false;
  message->text = std::move(text);
  message->editing.reset();
  return true;
}

// Holding a message twice is harmless. The mark lives only in memory and lasts until `edit` clears
// it or the message is removed.
bool PendingMessageQueue::hold(std::string_view chat_id, std::string_view id) {
  std::lock_guard lock(mutex_);
  auto found = lists_.find(std::string(chat_id));
  if (found == lists_.end())
    return false;
  auto message = find_message(found->second, id);
  if (message == found->second.end())
    return false;
  message->editing = true;
  return true;
}

bool PendingMessageQueue::remove(std::string_view chat_id, std::string_view id) {
  QueuedUserMessage removed;
  {
    std::lock_guard lock(mutex_);
    auto found = lists_.find(std::string(chat_id));
    if (found == lists_.end())
      return false;
    auto message = find_message(found->second, id);
    if (message == found->second.end())
      return false;
    // Moved out before the erase, since `forget` needs the id after the lock is released.
    removed = std::move(*message);
    found->second.erase(message);
    // An emptied list goes like a taken one: the loop then finds nothing, as for a chat that never queued.
    if (found->second.empty())
      lists_.erase(found);
  }
  forget({removed});
  return true;
}

std::size_t PendingMessageQueue::length(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  auto found = lists_.find(std::string(chat_id));
  return found == lists_.end() ? 0 : found->second.size();
}

// Returns a copy made under the lock, so the caller can go through it while runs and edits change
// the queue.
std::vector<QueuedUserMessage> PendingMessageQueue::messages(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  auto found = lists_.find(std::string(chat_id));
  return found == lists_.end() ? std::vector<QueuedUserMessage>{} : found->second;
}

std::vector<QueuedUserMessage> PendingMessageQueue::take(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  return take_locked(chat_id);
}

// The check and the take share one hold of the lock. Otherwise a run could open between them and
// lose messages it was about to take.
std::vector<QueuedUserMessage> PendingMessageQueue::hand_back(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  if (open_runs_.contains(std::string(chat_id)))
    return {};
  return take_locked(chat_id);
}

// The caller must already hold `mutex_`, which is not recursive; that is why this calls none of
// the public methods.
std::vector<QueuedUserMessage> PendingMessageQueue::take_locked(std::string_view chat_id) {
  auto found = lists_.find(std::string(chat_id));
  if (found == lists_.end())
    return {};
  std::vector<QueuedUserMessage> taken;
  auto& list = found->second;
  // Moves the held messages to the front and returns the first one that is not held. From A, B
  // (held), C the list becomes B, A, C with `edited` at A, so A and C are taken and B stays. The
  // stable form keeps the order in which messages were queued.
  auto edited = std::stable_partition(list.begin(), list.end(),
                                      [](const auto& message) { return message.editing.value_or(false); });
  std::move(edited, list.end(), std::back_inserter(taken));
  list.erase(edited, list.end());
  // An empty list must not remain, because `open` reports waiting messages by the mere presence of
  // the entry.
  if (list.empty())
    lists_.erase(found);
  return taken;
}

// Touches only the database, never the lists, so it needs no lock. An empty input returns before a
// connection is requested.
void PendingMessageQueue::forget(const std::vector<QueuedUserMessage>& messages) {
  if (messages.empty())
    return;
  std::vector<std::string> ids;
  for (const auto& message : messages)
    ids.push_back(message.id);
  auto forgotten = with_store(
      stored_, [&](database::Connection& connection) { return database::queue_rows::delete_queued(connection, ids); });
  if (!forgotten)
    logger::warn(kLogTarget, "[tasks] Failed to remove {} queued messages from the database: {}", ids.size(),
                 forgotten.error().message);
}

void emit_queue_state(const response_handler::EventEmitter& events, const PendingMessageQueue& queue,
                      const std::string& chat_id, std::vector<QueuedUserMessage> returned) {
  // The count comes from this one copy, so the number and the messages in the event agree even if
  // the queue changes meanwhile.
  auto waiting = queue.messages(chat_id);
  const std::uint64_t count = waiting.size();
  events.emit(PendingQueueUpdate{chat_id, count, std::move(waiting), std::move(returned)});
}

Result<QueueMessageResult> detail::queue_user_message(PendingMessageQueue& queue,
                                                      const response_handler::EventEmitter& events,
                                                      const QueueMessageParams& params,
                                                      const std::function<void()>& between_holds) {
  auto queued = MORVANE_TRY(queue.append(params.chat_id, params.text));
  if (!queued)
    return fail_text(std::string(kNoRunText));
  if (between_holds)
    between_holds();
  auto waiting = queue.messages(params.chat_id);
  // Read before `waiting` is moved into the event, and used again as the answer's position: with
  // two messages ahead of this one it is 3.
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
  if (!MORVANE_TRY(queue.edit(chat_id, id, std::move(text))))
    return fail_text(std::string(kNotWaitingText), ErrorKind::not_found);
  // The run ended during the edit: the message goes back to the person rather than waiting for a run that may never
  // come.
  auto back = queue.hand_back(chat_id);
  // The event gets a copy of `back`, as `forget` still needs the ids. The rows are deleted only
  // after the event is sent, so a crash between the two brings the messages back at the next start
  // instead of losing them.
  emit_queue_state(events, queue, chat_id, back);
  queue.forget(back);
  return {};
}

Result<void> hold_queued_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                 const std::string& chat_id, const std::string& id) {
  if (!queue.hold(chat_id, id))
    return fail_text(std::string(kNotWaitingText), ErrorKind::not_found);
  emit_queue_state(events, queue, chat_id);
  return {};
}

Result<void> remove_queued_message(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                   const std::string& chat_id, const std::string& id) {
  // The queue's own `remove` also deletes the stored row, so no `forget` follows here.
  if (!queue.remove(chat_id, id))
    return fail_text(std::string(kNotWaitingText), ErrorKind::not_found);
  emit_queue_state(events, queue, chat_id);
  return {};
}

PendingQueueUpdate get_queued_messages(PendingMessageQueue& queue, const response_handler::EventEmitter& events,
                                       const std::string& chat_id) {
  auto back = queue.hand_back(chat_id);
  if (!back.empty()) {
    // The other pages show the queue emptied; only the asking page takes the messages into its box.
    emit_queue_state(events, queue, chat_id);
    queue.forget(back);
  }
  // Read after the hand-back: with a run open this is the whole queue, otherwise normally just the
  // messages still being edited.
  auto waiting = queue.messages(chat_id);
  const std::uint64_t count = waiting.size();
  return PendingQueueUpdate{chat_id, count, std::move(waiting), std::move(back)};
}

} // namespace morvane::commands::pending_queue
