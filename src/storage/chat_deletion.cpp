/*
 * Deletes a chat with its dependent rows, empties all chat tables, and adds up how much one chat
 * occupies. The work is done by the functions in `direct` on a connection they are given; the
 * outer functions of the same names borrow a pooled connection and, for delete_chat and
 * clear_chats, hand the result to `announced`. A deletion goes through three stages whose order
 * matters: worktrees first, while the chat rows can still be read, then the rows in one
 * transaction, then the log checkpoint after the commit.
 */
#include "storage/chat_deletion.hpp"

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "storage/chats.hpp"
#include "storage/json_values.hpp"
#include "storage/pooled.hpp"

namespace morvane::commands::database {

using json = nlohmann::json;
using ::morvane::database::ColumnType;
using ::morvane::database::Transaction;
using ::morvane::database::detail::compact;
using ::morvane::database::detail::with_pooled_connection;

namespace {

// Runs `statements` in order, each bound to `chat_id`; the first failure ends the run.
Result<void> run_each(Connection& connection, std::initializer_list<const char*> statements, std::string_view chat_id) {
  for (const char* sql : statements) {
    if (auto ran = connection.execute(sql, chat_id); !ran)
      return ran;
  }
  return {};
}

// One row of integers from a query bound to the chat id.
Result<std::pair<std::int64_t, std::int64_t>> two_integers(Connection& connection, const char* sql,
                                                           std::string_view chat_id) {
  auto row = MORVANE_TRY(connection.first_row(sql, chat_id));
  // The queries passed here are aggregates without GROUP BY, which yield one row even for an
  // unknown chat, so a missing row is answered as an error.
  if (!row.found)
    return ::morvane::database::no_rows();
  auto first = MORVANE_TRY(row.statement.get_int64(0));
  auto second = MORVANE_TRY(row.statement.get_int64(1));
  return std::pair{first, second};
}

} // namespace

std::vector<std::string> collect_first_column(Statement& statement) {
  std::vector<std::string> values;
  while (true) {
    auto row = statement.step();
    if (!row || !*row)
      break;
    // A file's sha256 that is a number in the JSON arrives as a numeric column and is dropped
    // here, so it counts neither as a hash nor towards the blob bytes.
    if (statement.column_type(0) == ColumnType::Text)
      values.push_back(statement.text(0));
  }
  return values;
}

namespace direct {

Result<void> delete_chat_cascade(Connection& connection, const WorktreeSite& site, std::string_view chat_id) {
  // Worktree removal reads the chat rows, so it runs before any row goes; its failures never stop a deletion.
  (void)remove_git_worktree(connection, site, chat_id);

  std::vector<std::string> children;
  {
    auto statement = MORVANE_TRY(connection.prepare("SELECT id FROM chats WHERE parentChatId = ?1"));
    statement.bind(1, chat_id);
    // The ids are copied out and the statement's scope closed before the deletions below change
    // the table it reads.
    children = collect_first_column(statement);
  }
  for (const auto& child : children)
    (void)remove_git_worktree(connection, site, child);

  // Only direct children go: a grandchild keeps its rows.
  auto transaction = MORVANE_TRY(Transaction::begin(connection));
  // Worktrees are already gone at this point and lie outside the transaction, so a rollback brings
  // back rows only. Returning early from here on leaves the transaction uncommitted, which drops
  // the deletions made so far.
  for (const auto& child : children) {
    if (auto deleted =
            run_each(connection,
                     {"DELETE FROM diagnostic_chunks WHERE chat_id = ?1", "DELETE FROM messages WHERE chat_id = ?1",
                      "DELETE FROM group_chat_members WHERE chat_id = ?1",
                      "DELETE FROM group_chat_read_state WHERE chat_id = ?1", "DELETE FROM chats WHERE id = ?1"},
                     child);
        !deleted) {
      return deleted;
    }
  }
  // The group messages, read states and members find their groups through a subquery on
  // group_chats, so they must go before the group_chats rows. If those rows went first, the
  // subqueries would match nothing and the dependent rows would stay behind.
  if (auto deleted = run_each(
          connection,
          {"DELETE FROM diagnostic_chunks WHERE chat_id = ?1", "DELETE FROM messages WHERE chat_id = ?1",
           "DELETE FROM group_chat_messages WHERE group_id IN (SELECT id FROM group_chats WHERE parent_chat_id = ?1)",
           "DELETE FROM group_chat_read_state WHERE group_id IN (SELECT id FROM group_chats WHERE parent_chat_id = ?1)",
           "DELETE FROM group_chat_members WHERE group_id IN (SELECT id FROM group_chats WHERE parent_chat_id = ?1)",
           "DELETE FROM group_chats WHERE parent_chat_id = ?1", "DELETE FROM group_chat_members WHERE chat_id = ?1",
           "DELETE FROM group_chat_read_state WHERE chat_id = ?1", "DELETE FROM chats WHERE id = ?1"},
          chat_id);
      !deleted) {
    return deleted;
  }
  if (auto committed = transaction.commit(); !committed)
    return committed;
  // SQLite refuses a checkpoint inside an open write transaction, so it runs after the commit. Its
  // result becomes the answer, and an error here comes when the rows are already deleted. TRUNCATE
  // also cuts the log file to zero length.
  return connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
}

// No transaction is opened here: when a statement fails, the tables before it in the list are
// already empty unless the caller's own transaction is rolled back. The tables that refer to chats
// and groups are emptied before those they refer to.
Result<void> clear_chats(Connection& connection) {
  for (const char* sql : {"DELETE FROM diagnostic_chunks", "DELETE FROM messages", "DELETE FROM group_chat_read_state",
                          "DELETE FROM group_chat_messages", "DELETE FROM group_chat_members",
                          "DELETE FROM group_chats", "DELETE FROM chats", "PRAGMA wal_checkpoint(TRUNCATE);"}) {
    if (auto ran = connection.execute_batch(sql); !ran)
      return ran;
  }
  return {};
}

Result<ChatStorageSize> get_chat_storage_size(Connection& connection, std::string_view chat_id) {
  ChatStorageSize size;
  // A message's text, summary and thought text live in columns of their own, beside the rest of its data.
  auto messages =
      MORVANE_TRY(two_integers(connection,
                               "SELECT COALESCE(SUM(COALESCE(LENGTH(data), 0) + COALESCE(LENGTH(text), 0) + "
                               "COALESCE(LENGTH(content), 0) + COALESCE(LENGTH(thought_text), 0)), 0), "
                               "COUNT(*) FROM messages WHERE chat_id = ?",
                               chat_id));
  // The inner COALESCE keeps one NULL column from making the row's whole sum NULL, which SUM would
  // skip: a data length of 100 and a text length of 20 with the other two NULL count as 120. The
  // outer one turns the NULL that SUM gives for no rows into 0. The pair follows the order of the
  // SELECT, bytes and then count.
  std::tie(size.messages_bytes, size.message_count) = messages;
  auto diagnostics = MORVANE_TRY(
      two_integers(connection,
                   "SELECT COALESCE(SUM(COALESCE(LENGTH(chunks_json), 0) + COALESCE(LENGTH(request_payload_json), 0) + "
                   "COALESCE(LENGTH(response_headers_json), 0)), 0), COUNT(*) FROM diagnostic_chunks WHERE chat_id = ?",
                   chat_id));
  std::tie(size.diagnostics_bytes, size.diagnostic_chunk_count) = diagnostics;

  // Only arrays of objects are walked: a row whose data is not JSON, or whose list is something else, names no
  // file and must not end the listing for the rows after it.
  std::vector<std::string> hashes;
  {
    // UNION, unlike UNION ALL, drops duplicates, so a file named in both lists or in several
    // messages is counted once. Both halves use ?1, so one bind serves them.
    auto statement = MORVANE_TRY(connection.prepare(
        "SELECT json_extract(f.value, '$.sha256') FROM messages AS m, json_each(m.data, '$.uiFiles') AS f "
        "WHERE m.chat_id = ?1 AND json_valid(m.data) AND json_type(m.data, '$.uiFiles') = 'array' "
        "AND f.type = 'object' AND json_extract(f.value, '$.sha256') IS NOT NULL "
        "UNION "
        "SELECT json_extract(f.value, '$.sha256') FROM messages AS m, json_each(m.data, '$.uiFilesData') AS f "
        "WHERE m.chat_id = ?1 AND json_valid(m.data) AND json_type(m.data, '$.uiFilesData') = 'array' "
        "AND f.type = 'object' AND json_extract(f.value, '$.sha256') IS NOT NULL"));
    statement.bind(1, chat_id);
    hashes = collect_first_column(statement);
  }
  if (!hashes.empty()) {
    // The count comes from the references, not from the blobs table: three hashes of which two
    // have rows give a count of 3 and the bytes of two.
    size.blob_count = static_cast<std::int64_t>(hashes.size());
    // The hashes go in as one bound JSON array: no limit on how many a chat references.
    auto statement = connection.prepare(
        "SELECT COALESCE(SUM(LENGTH(content)), 0) FROM blobs WHERE hash IN (SELECT value FROM json_each(?1))");
    // From here on a failure is not returned: blobs_bytes stays 0 and the other figures are still
    // answered, whereas an error in the queries above ends the call.
    if (statement) {
      statement->bind(1, compact(json(hashes)));
      auto row = statement->step();
      if (row && *row) {
        if (auto bytes = statement->get_int64(0))
          size.blobs_bytes = *bytes;
      }
    }
  }
  size.total_bytes = size.messages_bytes + size.diagnostics_bytes + size.blobs_bytes;
  return size;
}

} // namespace direct

Result<void> delete_chat_cascade(const shell::AppHandle& app, const WorkspaceFolderLookup& workspace_folder,
                                 std::string_view chat_id) {
  WorktreeSite site{app.data_folder(), workspace_folder};
  return with_pooled_connection(
      [&](Connection& connection) { return direct::delete_chat_cascade(connection, site, chat_id); });
}

Result<void> delete_chat(const shell::AppHandle& app, const WorkspaceFolderLookup& workspace_folder, std::string id) {
  // The deletion is an argument, so it has finished, checkpoint included, before `announced` runs
  // with its result.
  return announced(app, delete_chat_cascade(app, workspace_folder, id), "deleted", id);
}

Result<void> clear_chats(const shell::AppHandle& app) {
  // No id is passed because the change concerns every chat.
  return announced(app, with_pooled_connection([](Connection& connection) { return direct::clear_chats(connection); }),
                   "cleared", std::nullopt);
}

Result<ChatStorageSize> get_chat_storage_size(const shell::AppHandle&, std::string chat_id) {
  return with_pooled_connection(
      [&](Connection& connection) { return direct::get_chat_storage_size(connection, chat_id); });
}

} // namespace morvane::commands::database
