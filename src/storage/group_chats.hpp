#pragma once

// The group chat of a parent chat and its sub-agents: its records and the statements behind posting, listing and
// the agent loop's unread delivery. The loop sits below the sub-agent folder, so what it needs lives here.
//
// Every function but `take_unread_group_messages` works on the caller's connection; none opens a transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "storage/sqlite.hpp"
#include "json/record.hpp"

namespace morvane::commands::sub_agent {

using ::morvane::database::Connection;

// One message of a group.
struct GroupChatMessage {
  std::string id;
  std::string group_id;
  std::string sender_chat_id;
  std::optional<std::string> sender_name;
  std::string message;
  std::int64_t timestamp = 0;
  bool is_system = false;

  static constexpr std::string_view json_name = "GroupChatMessage";
  static auto json_fields() {
    using morvane::json::field;
    using M = GroupChatMessage;
    return std::tuple{field("id", &M::id),
                      field("groupId", &M::group_id),
                      field("senderChatId", &M::sender_chat_id),
                      field("senderName", &M::sender_name),
                      field("message", &M::message),
                      field("timestamp", &M::timestamp),
                      field("isSystem", &M::is_system)};
  }
  friend bool operator==(const GroupChatMessage&, const GroupChatMessage&) = default;
};

// One group chat.
struct GroupChat {
  std::string id;
  std::string name;
  std::string parent_chat_id;
  std::int64_t created_at = 0;

  static constexpr std::string_view json_name = "GroupChat";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &GroupChat::id), field("name", &GroupChat::name),
                      field("parentChatId", &GroupChat::parent_chat_id), field("createdAt", &GroupChat::created_at)};
  }
};

// The messages of the chat's groups that other chats sent after the chat's read mark of that group, group after
// group, each group's oldest first. Unreadable rows and read marks are passed over (a mark then counts as 0);
// a failure of the group listing or the message query answers the database error's text. Changes nothing.
Result<std::vector<GroupChatMessage>> get_unread_group_messages_internal(Connection& connection,
                                                                         std::string_view chat_id);

// Marks `delivered` read for the chat: the mark of each group among them moves to the newest timestamp delivered
// from that group, never backwards. A message stored after the unread query therefore stays unread (unless it
// carries an older timestamp than one delivered), and the chat's other groups keep their marks. The first failure
// ends the call with "Failed to update read state: {}".
Result<void> mark_group_messages_read_internal(Connection& connection, std::string_view chat_id,
                                               const std::vector<GroupChatMessage>& delivered);

// What the agent loop delivers: `get_unread_group_messages_internal`, then those messages marked read, on a
// connection of its own waited for under `token`. A failed mark leaves them unread for the next delivery and still
// answers them; a failed read or no connection answers the failure and marks nothing.
Result<std::vector<GroupChatMessage>> take_unread_group_messages(std::string_view chat_id,
                                                                 const CancellationToken& token);

// The id of the chat's newest model message that is not soft-deleted; none when it has none.
Result<std::optional<std::string>> query_latest_model_message_id(Connection& connection, std::string_view chat_id);

// The title of a chat; none for no row, a NULL title or a failed query.
std::optional<std::string> chat_title(Connection& connection, std::string_view chat_id);

// Stores one message; fails with the database error's text (a group that does not exist fails its foreign key).
Result<void> insert_group_message(Connection& connection, const GroupChatMessage& message);

// Every message of the group, oldest first; the first unreadable row fails the call with the database's text.
Result<std::vector<GroupChatMessage>> group_messages(Connection& connection, std::string_view group_id);

// The newest group the chat is a member of; none when there is none or anything fails.
std::optional<GroupChat> group_of_chat(Connection& connection, std::string_view chat_id);

} // namespace morvane::commands::sub_agent
