/*
 * Each function is one plain SQL statement on the caller's connection, except the delete, which
 * groups its statements in a transaction of its own.
 */
#include "storage/queue_rows.hpp"

namespace morvane::database::queue_rows {

Result<void> insert_queued(Connection& connection, std::string_view id, std::string_view chat_id,
                           std::string_view text) {
  return connection.execute("INSERT INTO queued_messages (id, chat_id, text) VALUES (?1, ?2, ?3)", id, chat_id, text);
}

// An id that has no row is not an error: the UPDATE matches nothing and the call still succeeds.
Result<void> set_queued_text(Connection& connection, std::string_view id, std::string_view text) {
  return connection.execute("UPDATE queued_messages SET text = ?2 WHERE id = ?1", id, text);
}

Result<void> delete_queued(Connection& connection, const std::vector<std::string>& ids) {
  // An empty list returns before BEGIN, so it never waits for the write lock that an Immediate
  // transaction takes.
  if (ids.empty())
    return {};
  auto transaction = MORVANE_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  for (const auto& id : ids)
    MORVANE_TRY(connection.execute("DELETE FROM queued_messages WHERE id = ?1", id));
  // A delete that fails returns before this commit.
  return transaction.commit();
}

Result<std::vector<QueuedRow>> all_queued(Connection& connection) {
  std::vector<QueuedRow> rows;
  // Row ids grow with each insert, so they keep the order the messages were queued in.
  auto statement = MORVANE_TRY(connection.prepare("SELECT id, chat_id, text FROM queued_messages ORDER BY rowid"));
  while (MORVANE_TRY(statement.step()))
    rows.push_back(QueuedRow{statement.text(0), statement.text(1), statement.text(2)});
  return rows;
}

} // namespace morvane::database::queue_rows
