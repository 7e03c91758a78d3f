/*
 * Stores, finds and deletes the notes in agent_memory, each function running its SQL on the
 * connection it is given. The reading functions share one column list and turn rows into records
 * through read_memory_row, the lists by way of readable_rows. A missing scope means different
 * things: saving and deleting take it as the global rows, while list_memory takes it as no filter
 * at all.
 */
#include "storage/agent_memory.hpp"

namespace morvane::database {

namespace {

// The order is bound to the column numbers 0 to 4 in read_memory_row; change both together.
constexpr std::string_view kColumns = "SELECT key, value, category, workspace_path, updated_at FROM agent_memory";

// Runs a prepared query to its end, keeping the rows that read.
Result<std::vector<MemoryRow>> readable_rows(Statement& statement) {
  std::vector<MemoryRow> rows;
  for (;;) {
    auto more = MORVANE_TRY(statement.step());
    if (!more)
      return rows;
    // A row that fails to read is skipped, while a failing step ends the whole query with its
    // error: three rows with a bad second one give two.
    if (auto row = read_memory_row(statement))
      rows.push_back(std::move(*row));
  }
}

} // namespace

Result<MemoryRow> read_memory_row(const Statement& statement) {
  MemoryRow row;
  auto key = MORVANE_TRY(statement.get_text(0));
  auto value = MORVANE_TRY(statement.get_text(1));
  auto category = MORVANE_TRY(statement.get_optional_text(2));
  auto workspace_path = MORVANE_TRY(statement.get_optional_text(3));
  auto updated_at = MORVANE_TRY(statement.get_int64(4));
  return MemoryRow{std::move(key), std::move(value), std::move(category), std::move(workspace_path), updated_at};
}

Result<void> save_memory(Connection& connection, std::string_view key, std::string_view value,
                         const std::optional<std::string>& category, const std::optional<std::string>& scope,
                         std::int64_t now) {
  auto transaction = MORVANE_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  // Only global rows need the delete; for a scoped one the INSERT OR REPLACE below finds the old
  // row by itself. The commit is reached only when the statements before it worked.
  if (!scope) {
    if (auto removed = connection.execute("DELETE FROM agent_memory WHERE key = ? AND workspace_path IS NULL", key);
        !removed)
      return removed;
  }
  if (auto saved = connection.execute("INSERT OR REPLACE INTO agent_memory (key, value, category, workspace_path, "
                                      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                                      key, value, category, scope, now, now);
      !saved)
    return saved;
  return transaction.commit();
}

Result<std::optional<MemoryRow>> recall_memory_exact(Connection& connection, std::string_view query) {
  auto match = MORVANE_TRY(connection.first_row_cached(std::string(kColumns) + " WHERE key = ? COLLATE NOCASE", query));
  if (!match.found)
    return std::optional<MemoryRow>();
  auto row = MORVANE_TRY(read_memory_row(match.statement));
  return std::optional(std::move(row));
}

Result<std::vector<MemoryRow>> recall_memory_fuzzy(Connection& connection, std::string_view query) {
  auto statement =
      MORVANE_TRY(connection.prepare_cached(std::string(kColumns) + " WHERE key LIKE ? OR value LIKE ? COLLATE NOCASE"
                                                                    " ORDER BY updated_at DESC LIMIT 20"));
  // An empty query becomes "%%", which matches any text, so the 20 newest rows are read.
  const std::string pattern = "%" + std::string(query) + "%";
  statement.bind_all(pattern, pattern);
  return readable_rows(statement);
}

Result<std::vector<MemoryRow>> list_memory(Connection& connection, const std::optional<std::string>& category,
                                           const std::optional<std::string>& workspace_path) {
  std::string sql(kColumns);
  if (category && workspace_path)
    sql += " WHERE category = ? AND workspace_path = ?";
  else if (category)
    sql += " WHERE category = ?";
  else if (workspace_path)
    sql += " WHERE workspace_path = ?";
  sql += " ORDER BY updated_at DESC";
  auto statement = MORVANE_TRY(connection.prepare_cached(sql));
  // Counts the placeholders actually written, in the order of the WHERE clause: with only a
  // workspace path given, that path is bound to 1.
  int index = 0;
  if (category)
    statement.bind(++index, *category);
  if (workspace_path)
    statement.bind(++index, *workspace_path);
  return readable_rows(statement);
}

Result<std::int64_t> delete_memory(Connection& connection, std::string_view key,
                                   const std::optional<std::string>& scope) {
  MORVANE_TRY(scope ? connection.execute("DELETE FROM agent_memory WHERE key = ? AND workspace_path = ?", key, *scope)
                    : connection.execute("DELETE FROM agent_memory WHERE key = ? AND workspace_path IS NULL", key));
  // SQLite counts the rows of the latest finished change, so no other statement may come between;
  // no match gives 0.
  return connection.changes();
}

} // namespace morvane::database
