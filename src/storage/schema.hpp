#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "storage/sqlite.hpp"

// The layout of app.db: its 24 tables, 15 indexes and the triggers that keep each chat's live message count, the
// check that recognises an older layout, and the reset
// that replaces one. Used by start-up (database.hpp); the rest of the system only reads the names.
namespace morvane::database::schema {

// Every table, in the order a layout reset drops them (children before the tables they reference).
inline constexpr std::array<std::string_view, 25> kTables = {"message_logs",
                                                             "message_parts",
                                                             "message_text_boundaries",
                                                             "message_edit_history",
                                                             "message_thoughts",
                                                             "diagnostic_chunks",
                                                             "context_window_state",
                                                             "exchange_rates",
                                                             "tasks",
                                                             "queued_messages",
                                                             "group_chat_read_state",
                                                             "group_chat_messages",
                                                             "group_chat_members",
                                                             "group_chats",
                                                             "messages",
                                                             "chats",
                                                             "blobs",
                                                             "keyval",
                                                             "chunk_metadata",
                                                             "files",
                                                             "vec_chunks",
                                                             "remote_command_audit",
                                                             "agent_memory",
                                                             "saved_python",
                                                             "chat_message_counts"};

inline constexpr std::array<std::string_view, 16> kIndexes = {"idx_chunk_metadata_file_id",
                                                              "idx_messages_chat_id",
                                                              "idx_chats_updated_at",
                                                              "idx_messages_status",
                                                              "idx_messages_model",
                                                              "idx_messages_parent",
                                                              "idx_agent_memory_category",
                                                              "idx_agent_memory_workspace",
                                                              "idx_group_chat_messages_group_id",
                                                              "idx_group_chat_messages_group_time",
                                                              "idx_group_chat_members_chat_id",
                                                              "idx_chats_parent_chat_id",
                                                              "idx_group_chat_messages_sender",
                                                              "idx_tasks_chat_id",
                                                              "idx_message_parts_msg",
                                                              "idx_message_logs_msg"};

// What a start reads of the file: its tables, indexes and triggers by kind and name, the columns of the tables that
// tell an older layout from the current one, and the columns of the chat-by-time index when it exists.
struct Layout {
  using Objects = std::set<std::pair<std::string, std::string>>;
  Objects objects;                                       // {"table" | "index" | "trigger", name}
  std::set<std::pair<std::string, std::string>> columns; // {table, column}
  std::optional<std::string> chat_index_columns;         // "a,b" in order
};
Result<Layout> read_layout(Connection& connection);

// True when the file holds an older layout: one of `messages`, `diagnostic_chunks` and `message_parts`
// exists without the column that only the current layout of that table has. A table that cannot be inspected
// counts as current.
bool needs_reset(const Layout& layout);
bool needs_reset(Connection& connection);

// Backs the database up to `backup` (a new file, mode 0600, holding everything the connection sees, the
// write-ahead log included), then drops all 24 tables. When the backup fails nothing is dropped and the
// failure is returned.
Result<void> reset(Connection& connection, const std::filesystem::path& backup);

// Creates every missing table and index; existing ones stay as they are, except an `idx_messages_chat_id` on
// other columns than its current ones, which is rebuilt, and the kept chat counts, which are made afresh and filled
// from the stored messages when the table or any of its triggers is missing. A file that has everything is only read,
// so a start on a full disk gets through. The first failed statement ends the call. The second form takes the
// layout as `read_layout` read it just before.
Result<void> create(Connection& connection);
Result<void> create(Connection& connection, Layout layout);

} // namespace morvane::database::schema
