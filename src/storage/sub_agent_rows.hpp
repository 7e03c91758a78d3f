#pragma once

// The statements of sub-agent chats: spawning's reads and writes, the child facts the status, result and deletion
// read, the newest model message, and the abort mark. Every function works on the caller's connection, binds every
// value and opens no transaction: spawning wraps its writes in one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "storage/chat_records.hpp"
#include "storage/sqlite.hpp"

namespace morvane::database::sub_agent_rows {

// What spawning reads of the parent. A profile id stored as an integer reads as its decimal text.
struct ParentRow {
  std::optional<std::string> workspace_profile_id;
  std::optional<std::string> parent_chat_id;
  std::optional<std::string> last_interaction_id;
  std::optional<std::string> current_leaf_id;
};
// None when there is no such chat.
Result<std::optional<ParentRow>> read_parent(Connection& connection, std::string_view chat_id);

// The model the leaf message records, else the one of the chat's newest model message; none when neither gives a
// non-empty text or a query fails.
std::optional<std::string> parent_model(Connection& connection, std::string_view chat_id,
                                        const std::optional<std::string>& leaf_id);

// How many chats name `parent_chat_id` as their parent.
Result<std::int64_t> count_children(Connection& connection, std::string_view parent_chat_id);

struct NewChildChat {
  std::string_view id;
  std::string_view title;
  std::string_view first_message_id;
  std::int64_t now = 0;
  const std::optional<std::string>& workspace_profile_id;
  std::string_view mode;
  std::string_view parent_chat_id;
};
Result<void> insert_child_chat(Connection& connection, const NewChildChat& child);

// The parent's oldest group chat.
Result<std::optional<std::string>> first_group_of(Connection& connection, std::string_view parent_chat_id);
Result<void> insert_group_chat(Connection& connection, std::string_view id, std::string_view name,
                               std::string_view parent_chat_id, std::int64_t now);
// `or_ignore`: an existing membership stays and is no failure.
Result<void> insert_member(Connection& connection, std::string_view group_id, std::string_view chat_id,
                           std::int64_t now, bool or_ignore);
// The root user message of a new chat, "complete", with `data` as its whole JSON text.
Result<void> insert_first_message(Connection& connection, std::string_view id, std::string_view chat_id,
                                  std::int64_t now, std::string_view data);

// What the status, result and deletion read of one chat. A NULL title reads as "".
struct ChildFacts {
  std::string title;
  std::optional<std::string> parent_chat_id;
  // Its messages that are not soft-deleted.
  std::int64_t message_count = 0;
};
Result<std::optional<ChildFacts>> child_facts(Connection& connection, std::string_view chat_id);

// The chat's sub-agent chats, most recently updated first, and one chat by id, each read as the chat list reads a
// row (message count of live messages, no messages).
Result<std::vector<commands::database::Chat>> child_chats(Connection& connection, std::string_view parent_chat_id);
Result<std::optional<commands::database::Chat>> chat_row(Connection& connection, std::string_view chat_id);

// The status of the chat's newest model message that is not soft-deleted: the `status` text of its data, else its
// status column (a run changes only the data). None when there is no such message or both are absent.
Result<std::optional<std::string>> last_model_status(Connection& connection, std::string_view chat_id);

// The chat's newest model message, soft-deleted ones included, read whole as storage reads a message: its data
// with the promoted columns and the sub-table arrays put back, and the status of its data, else of its column.
// `message` is null when the data is not a JSON object.
struct LatestModelMessage {
  std::string id;
  nlohmann::json message;
  std::optional<std::string> status;
};
Result<std::optional<LatestModelMessage>> latest_model_message(Connection& connection, std::string_view chat_id);

// Sets the message's status to "aborted": its column and the `status` of its data together.
Result<void> mark_message_aborted(Connection& connection, std::string_view message_id);

} // namespace morvane::database::sub_agent_rows
