/*
 * Stores group chat messages and works out which of them a chat has not seen yet. A delivery lists
 * the chat's groups, fetches each group's rows above its read mark, then raises the marks from the
 * very list it fetched. The read marks are the only state that carries over from one delivery to
 * the next, so the fetch has to come before the marking. The other functions are single lookups, a
 * listing and an insert on the caller's connection.
 */
#include "storage/group_chats.hpp"

#include <algorithm>
#include <map>

#include "storage/database.hpp"

namespace morvane::commands::sub_agent {

using ::morvane::database::ColumnType;
using ::morvane::database::Statement;

namespace {

// `message_from_row` reads these columns by position, 0 to 6, so a change of order or number here
// must be made there too. The trailing space lets callers append their WHERE clause directly.
constexpr const char* kMessageColumns =
    "SELECT id, group_id, sender_chat_id, sender_name, message, timestamp, is_system FROM group_chat_messages ";

// One row of the seven message columns; `is_system` that is not an integer reads as false.
Result<GroupChatMessage> message_from_row(const Statement& row) {
  GroupChatMessage message;
  // Column 3 is left out of this list because the sender's name may be absent and needs the
  // optional read below.
  for (auto [column, member] :
       {std::pair{0, &GroupChatMessage::id}, std::pair{1, &GroupChatMessage::group_id},
        std::pair{2, &GroupChatMessage::sender_chat_id}, std::pair{4, &GroupChatMessage::message}}) {
    // A column that cannot be read ends the function with its error. The caller decides what that
    // means: the unread query drops the row, while `group_messages` fails as a whole.
    auto value = MORVANE_TRY(row.get_text(column));
    message.*member = std::move(value);
  }
  auto name = MORVANE_TRY(row.get_optional_text(3));
  message.sender_name = std::move(name);
  auto timestamp = MORVANE_TRY(row.get_int64(5));
  message.timestamp = timestamp;
  message.is_system = row.column_type(6) == ColumnType::Integer && row.int64(6) != 0;
  return message;
}

// Group ids come in no fixed order, since the query sets none. An id not stored as text is
// skipped, but a failing step fails the whole listing.
Result<std::vector<std::string>> groups_of(Connection& connection, std::string_view chat_id) {
  auto statement = MORVANE_TRY(connection.prepare_cached("SELECT group_id FROM group_chat_members WHERE chat_id = ?1"));
  statement.bind(1, chat_id);
  std::vector<std::string> groups;
  while (true) {
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      break;
    if (statement.column_type(0) == ColumnType::Text)
      groups.push_back(statement.text(0));
  }
  return groups;
}

// Falling back to 0 means a chat without a mark for a group gets every message there with a
// positive timestamp that another chat sent.
std::int64_t read_mark(Connection& connection, std::string_view group_id, std::string_view chat_id) {
  auto row = connection.first_row_cached(
      "SELECT last_read_timestamp FROM group_chat_read_state WHERE group_id = ?1 AND chat_id = ?2", group_id, chat_id);
  if (!row || !row->found || row->statement.column_type(0) != ColumnType::Integer)
    return 0;
  return row->statement.int64(0);
}

} // namespace

Result<std::vector<GroupChatMessage>> get_unread_group_messages_internal(Connection& connection,
                                                                         std::string_view chat_id) {
  auto groups = MORVANE_TRY(groups_of(connection, chat_id));
  std::vector<GroupChatMessage> unread;
  for (const auto& group : groups) {
    const std::int64_t mark = read_mark(connection, group, chat_id);
    // The comparison is strict: with a mark of 100, a message at 100 counts as read and one at 101
    // is fetched. The sender test keeps a chat from receiving its own posts.
    auto statement = MORVANE_TRY(connection.prepare_cached(
        std::string(kMessageColumns) +
        "WHERE group_id = ?1 AND sender_chat_id != ?2 AND timestamp > ?3 ORDER BY timestamp ASC"));
    statement.bind(1, group).bind(2, chat_id).bind(3, mark);
    while (true) {
      auto row = MORVANE_TRY(statement.step());
      if (!row)
        break;
      // One unreadable row must not hold back the rest of the delivery, so its error is dropped
      // here.
      if (auto message = message_from_row(statement))
        unread.push_back(std::move(*message));
    }
  }
  return unread;
}

Result<void> mark_group_messages_read_internal(Connection& connection, std::string_view chat_id,
                                               const std::vector<GroupChatMessage>& delivered) {
  // One entry per group: deliveries (A, 5), (A, 9) and (B, 7) become A = 9 and B = 7, hence two
  // writes instead of three.
  std::map<std::string, std::int64_t> newest;
  for (const auto& message : delivered) {
    // `emplace` leaves an existing entry untouched and reports it, so the maximum is taken by hand
    // and the input need not be sorted.
    auto [entry, added] = newest.emplace(message.group_id, message.timestamp);
    if (!added)
      entry->second = std::max(entry->second, message.timestamp);
  }
  for (const auto& [group, timestamp] : newest) {
    // Inside the update, `last_read_timestamp` is the stored value and ?3 the new one: a mark of
    // 12 stays 12 when 9 arrives. The conflict clause needs a unique index over (group_id,
    // chat_id).
    auto marked = connection.execute(
        "INSERT INTO group_chat_read_state (group_id, chat_id, last_read_timestamp) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(group_id, chat_id) DO UPDATE SET last_read_timestamp = MAX(last_read_timestamp, ?3)",
        group, chat_id, timestamp);
    // Groups written earlier in this loop keep their new marks, unless the caller has a
    // transaction open and rolls it back.
    if (!marked)
      return fail("Failed to update read state: {}", marked.error().message);
  }
  return {};
}

Result<std::vector<GroupChatMessage>> take_unread_group_messages(std::string_view chat_id,
                                                                 const CancellationToken& token) {
  auto connection = MORVANE_TRY(::morvane::database::get_connection(token));
  auto unread = MORVANE_TRY(get_unread_group_messages_internal(*connection, chat_id));
  if (!unread.empty())
    (void)mark_group_messages_read_internal(*connection, chat_id, unread);
  return unread;
}

Result<std::optional<std::string>> query_latest_model_message_id(Connection& connection, std::string_view chat_id) {
  auto row = MORVANE_TRY(
      connection.first_row("SELECT id FROM messages WHERE chat_id = ?1 AND role = 'model' AND is_deleted = 0\n"
                           "                     ORDER BY timestamp DESC LIMIT 1",
                           chat_id));
  // No matching message is a success with an empty optional, which keeps it apart from a failed
  // query.
  if (!row.found)
    return std::optional<std::string>();
  return row.statement.get_optional_text(0);
}

std::optional<std::string> chat_title(Connection& connection, std::string_view chat_id) {
  auto row = connection.first_row("SELECT title FROM chats WHERE id = ?1", chat_id);
  // The type test also turns away a title stored as a number or a blob, not just NULL.
  if (!row || !row->found || row->statement.column_type(0) != ColumnType::Text)
    return std::nullopt;
  return row->statement.text(0);
}

Result<void> insert_group_message(Connection& connection, const GroupChatMessage& message) {
  // The arguments bind by position, so their order must follow the column list.
  return connection.execute("INSERT INTO group_chat_messages (id, group_id, sender_chat_id, sender_name, message, "
                            "timestamp, is_system) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                            message.id, message.group_id, message.sender_chat_id, message.sender_name, message.message,
                            message.timestamp, message.is_system);
}

Result<std::vector<GroupChatMessage>> group_messages(Connection& connection, std::string_view group_id) {
  auto statement =
      MORVANE_TRY(connection.prepare(std::string(kMessageColumns) + "WHERE group_id = ?1 ORDER BY timestamp ASC"));
  statement.bind(1, group_id);
  std::vector<GroupChatMessage> messages;
  while (true) {
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      break;
    auto message = MORVANE_TRY(message_from_row(statement));
    messages.push_back(std::move(message));
  }
  return messages;
}

std::optional<GroupChat> group_of_chat(Connection& connection, std::string_view chat_id) {
  // The join means a membership whose group row is gone yields nothing, and the ordering picks the
  // newest of several groups.
  auto row = connection.first_row(
      "SELECT gc.id, gc.name, gc.parent_chat_id, gc.created_at FROM group_chats gc "
      "JOIN group_chat_members gcm ON gcm.group_id = gc.id WHERE gcm.chat_id = ?1 ORDER BY gc.created_at DESC LIMIT 1",
      chat_id);
  if (!row || !row->found)
    return std::nullopt;
  auto id = row->statement.get_text(0);
  auto name = row->statement.get_text(1);
  auto parent = row->statement.get_text(2);
  auto created = row->statement.get_int64(3);
  // All four reads are checked before any is dereferenced. One unreadable column gives none; an
  // older group is not tried instead.
  if (!id || !name || !parent || !created)
    return std::nullopt;
  return GroupChat{std::move(*id), std::move(*name), std::move(*parent), *created};
}

} // namespace morvane::commands::sub_agent
