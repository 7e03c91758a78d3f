/*
 * Reads, counts and changes the rows of the tasks table on the caller's connection. Lookups of
 * whole tasks return a bound statement that the caller steps and reads by column position,
 * existence checks turn a count into a bool, and deletions and promotion return how many rows they
 * touched. No function opens a transaction, so steps that belong together, such as choosing an
 * order index and inserting with it, need one from the caller.
 */
#include "storage/task_rows.hpp"

namespace morvane::database::task_rows {

namespace {

// Whoever steps these statements reads by position, from id at 0 to skip_reason at 11, so a new
// column belongs at the end. The trailing space lets a WHERE clause follow directly.
constexpr const char* kTaskColumns = "SELECT id, chat_id, parent_id, title, description, status, order_index, "
                                     "created_at, updated_at, completed_at, is_immune, skip_reason FROM tasks ";

Result<Statement> bound(Connection& connection, std::string sql, std::string_view parameter) {
  auto statement = connection.prepare(sql);
  // A failed prepare holds no statement to bind and is returned as it is.
  if (statement)
    statement->bind(1, parameter);
  return statement;
}

// The first column of the first row read as SQLite's integer (0 when there is no row).
template <class... Args>
Result<std::int64_t> single_integer(Connection& connection, std::string_view sql, const Args&... args) {
  auto row = MORVANE_TRY(connection.first_row(sql, args...));
  return row.found ? row.statement.int64(0) : 0;
}

template <class... Args>
Result<std::int64_t> changed(Connection& connection, std::string_view sql, const Args&... args) {
  MORVANE_TRY(connection.execute(sql, args...));
  // Read straight after the statement, because the count belongs to the connection's latest change
  // and another write in between would replace it.
  return connection.changes();
}

Result<bool> nonzero(Result<std::int64_t> value) {
  // An error passes through, so false means a count of zero and never a failed query.
  return MORVANE_TRY(std::move(value)) != 0;
}

} // namespace

Result<Statement> task_by_id(Connection& connection, std::string_view id) {
  return bound(connection, std::string(kTaskColumns) + "WHERE id = ?1", id);
}

Result<Statement> tasks_of_chat(Connection& connection, std::string_view chat_id) {
  // Top-level tasks come first, as '' sorts before any other text, then children grouped by parent
  // id. Deeper levels are not in tree order: if "a" is a child of "z", the children of "a" come
  // before "a" itself.
  return bound(connection,
               std::string(kTaskColumns) +
                   "WHERE chat_id = ?1 ORDER BY COALESCE(parent_id, ''), order_index, created_at",
               chat_id);
}

Result<bool> chat_exists(Connection& connection, std::string_view chat_id) {
  return nonzero(single_integer(connection, "SELECT COUNT(*) > 0 FROM chats WHERE id = ?1", chat_id));
}

Result<bool> immune_task_exists(Connection& connection, std::string_view immune_id) {
  // False covers both a missing task and one that is not immune; task_exists tells them apart.
  return nonzero(
      single_integer(connection, "SELECT COUNT(*) > 0 FROM tasks WHERE id = ?1 AND is_immune = 1", immune_id));
}

Result<bool> task_exists(Connection& connection, std::string_view id) {
  return nonzero(single_integer(connection, "SELECT COUNT(*) > 0 FROM tasks WHERE id = ?1", id));
}

Result<std::int64_t> next_order_index(Connection& connection, std::string_view chat_id,
                                      const std::optional<std::string_view>& parent_id) {
  // Siblings at 0, 1 and 4 give 5, and a parent without children gives -1 + 1 = 0. Both sides are
  // coalesced because NULL = NULL is not true in SQL, and top-level tasks would otherwise never
  // match.
  return single_integer(connection,
                        "SELECT COALESCE(MAX(order_index), -1) + 1 FROM tasks WHERE chat_id = ?1 AND "
                        "COALESCE(parent_id, '') = COALESCE(?2, '')",
                        chat_id, parent_id);
}

Result<void> insert_task(Connection& connection, const NewTask& task) {
  // `now` fills both created_at and updated_at. The 0 for is_immune leaves the task open to the
  // deletions that spare immune ones.
  return connection.execute(
      "INSERT INTO tasks (id, chat_id, parent_id, title, description, status, order_index, created_at, updated_at, "
      "completed_at, is_immune, skip_reason) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, ?7, ?8, NULL, ?9, NULL)",
      task.id, task.chat_id, task.parent_id, task.title, task.description, task.order_index, task.now, task.now,
      std::int64_t{0});
}

Result<void> set_task_title(Connection& connection, std::string_view id, std::string_view title, std::int64_t now) {
  return connection.execute("UPDATE tasks SET title = ?1, updated_at = ?2 WHERE id = ?3", title, now, id);
}

Result<void> set_task_description(Connection& connection, std::string_view id, std::string_view description,
                                  std::int64_t now) {
  return connection.execute("UPDATE tasks SET description = ?1, updated_at = ?2 WHERE id = ?3", description, now, id);
}

Result<void> set_task_status(Connection& connection, std::string_view id, std::string_view status, std::int64_t now,
                             std::optional<std::int64_t> completed_at, const std::optional<std::string_view>& reason) {
  // The completion time and reason are overwritten on each call, so going back to 'pending' with
  // neither clears what an earlier status had stored.
  return connection.execute(
      "UPDATE tasks SET status = ?1, updated_at = ?2, completed_at = ?3, skip_reason = ?4 WHERE id = ?5", status, now,
      completed_at, reason, id);
}

Result<std::int64_t> delete_task(Connection& connection, std::string_view id) {
  return changed(connection, "DELETE FROM tasks WHERE id = ?1", id);
}

Result<std::int64_t> delete_tasks_in_status(Connection& connection, std::string_view chat_id, std::string_view status,
                                            bool immune_too) {
  if (immune_too)
    return changed(connection, "DELETE FROM tasks WHERE chat_id = ?1 AND status = ?2", chat_id, status);
  // A NULL is_immune does not equal 0, so such a row is kept here as if it were immune.
  return changed(connection, "DELETE FROM tasks WHERE chat_id = ?1 AND status = ?2 AND is_immune = 0", chat_id, status);
}

Result<std::int64_t> delete_non_immune_tasks(Connection& connection, std::string_view chat_id) {
  return changed(connection, "DELETE FROM tasks WHERE chat_id = ?1 AND is_immune = 0", chat_id);
}

Result<std::int64_t> promote_children(Connection& connection, std::string_view parent_id) {
  // Only direct children move; grandchildren keep their parent. The order_index stays, so a
  // promoted task at 0 can share that place with a top-level one, and created_at then decides
  // their order in tasks_of_chat.
  return changed(connection, "UPDATE tasks SET parent_id = NULL WHERE parent_id = ?1", parent_id);
}

} // namespace morvane::database::task_rows
