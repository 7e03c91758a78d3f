#pragma once

// Deleting one chat with everything that hangs off it, emptying every chat table, and measuring one chat.
//
// Each command comes under its own name (a pooled connection, for the command table) and in `direct` (on the
// caller's connection).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "storage/sqlite.hpp"
#include "storage/worktrees.hpp"
#include "json/record.hpp"

namespace morvane::shell {
class AppHandle;
}

namespace morvane::commands::database {

using ::morvane::database::Connection;
using ::morvane::database::Statement;

// What one chat occupies. Byte counts are the database's LENGTH: characters for text.
struct ChatStorageSize {
  std::int64_t messages_bytes = 0;         // `data` and texts of every message row of the chat
  std::int64_t diagnostics_bytes = 0;      // chunks, request and headers of its diagnostic rows
  std::int64_t blobs_bytes = 0;            // stored contents of the file hashes its messages reference
  std::int64_t total_bytes = 0;            // the three above
  std::int64_t message_count = 0;          // live, soft-deleted and summary rows alike
  std::int64_t diagnostic_chunk_count = 0; // its diagnostic rows
  std::int64_t blob_count = 0;             // distinct referenced hashes, stored or not

  static constexpr std::string_view json_name = "ChatStorageSize";
  static auto json_fields() {
    using morvane::json::field;
    using S = ChatStorageSize;
    return std::tuple{
        field("messagesBytes", &S::messages_bytes), field("diagnosticsBytes", &S::diagnostics_bytes),
        field("blobsBytes", &S::blobs_bytes),       field("totalBytes", &S::total_bytes),
        field("messageCount", &S::message_count),   field("diagnosticChunkCount", &S::diagnostic_chunk_count),
        field("blobCount", &S::blob_count)};
  }
  friend bool operator==(const ChatStorageSize&, const ChatStorageSize&) = default;
};

// The first column of every remaining row of `statement` as text, in row order. A row whose first column is not
// text is skipped; an error while stepping ends the list there. Neither is reported.
std::vector<std::string> collect_first_column(Statement& statement);

namespace direct {

// Deletes the chat: first the worktrees of the chat and of its direct sub-agent chats (failures dropped), then,
// in one transaction, the rows of each sub-agent chat (diagnostics, messages, group memberships and read
// states, the chat row), the chat's own diagnostics and messages, the group chats it owns with their messages,
// read states and members, its own memberships and read states, and its row; after the commit the write-ahead
// log is checkpointed. Chats below the sub-agent chats keep their rows; blobs are never deleted. An unknown id
// deletes nothing and succeeds. Fails with the storage error's text (nothing of the transaction is kept then).
Result<void> delete_chat_cascade(Connection& connection, const WorktreeSite& site, std::string_view chat_id);

// Empties the chat, message, diagnostic and group tables statement by statement, then checkpoints the log.
// Worktrees and blobs stay.
Result<void> clear_chats(Connection& connection);

// All seven values are 0 for an unknown chat.
Result<ChatStorageSize> get_chat_storage_size(Connection& connection, std::string_view chat_id);

} // namespace direct

// With a pooled connection and the application's data folder.
Result<void> delete_chat_cascade(const shell::AppHandle& app, const WorkspaceFolderLookup& workspace_folder,
                                 std::string_view chat_id);

Result<void> delete_chat(const shell::AppHandle& app, const WorkspaceFolderLookup& workspace_folder, std::string id);
Result<void> clear_chats(const shell::AppHandle& app);
Result<ChatStorageSize> get_chat_storage_size(const shell::AppHandle& app, std::string chat_id);

} // namespace morvane::commands::database
