/*
 * Turns each operation on a stored script into one SQL statement with bound parameters, keyed by
 * the script's name. Reads copy the columns into owned values before returning, with a missing row
 * given as an empty optional rather than an error. Any SQLite failure is handed straight back to
 * the caller through MORVANE_TRY. No function opens a transaction, so a caller that needs several
 * calls to hold together must open one.
 */
#include "storage/saved_python.hpp"

namespace morvane::database {

Result<void> save_python_code(Connection& connection, std::string_view name,
                              const std::optional<std::string>& file_path, std::string_view code, std::int64_t now) {
  // REPLACE removes the old row before inserting, so created_at must be carried over by the
  // subquery; saved at 100 and again at 250, a script ends with created_at 100 and updated_at 250.
  // The name is bound twice, so the argument order matters.
  return connection.execute("INSERT OR REPLACE INTO saved_python (name, file_path, code, created_at, updated_at) "
                            "VALUES (?, ?, ?, COALESCE((SELECT created_at FROM saved_python WHERE name = ?), ?), ?)",
                            name, file_path, code, name, now, now);
}

Result<std::optional<std::string>> read_saved_python_code(Connection& connection, std::string_view name) {
  auto query = MORVANE_TRY(connection.first_row_cached("SELECT code FROM saved_python WHERE name = ?", name));
  if (!query.found)
    return std::optional<std::string>();
  auto code = MORVANE_TRY(query.statement.get_text(0));
  return std::optional(std::move(code));
}

Result<std::vector<SavedPythonEntry>> list_saved_python(Connection& connection,
                                                        const std::optional<std::string>& filter) {
  auto statement = MORVANE_TRY(
      filter ? connection.prepare_cached("SELECT name, file_path, length(code), updated_at FROM saved_python "
                                         "WHERE name LIKE ? OR file_path LIKE ? ORDER BY updated_at DESC")
             : connection.prepare_cached(
                   "SELECT name, file_path, length(code), updated_at FROM saved_python ORDER BY updated_at DESC"));
  if (filter) {
    // A % or _ inside the filter still acts as a wildcard, and an empty filter gives "%%", which
    // matches every name. A script with a NULL file_path can match only by name.
    const std::string pattern = "%" + *filter + "%";
    statement.bind_all(pattern, pattern);
  }
  std::vector<SavedPythonEntry> entries;
  for (;;) {
    auto more = MORVANE_TRY(statement.step());
    if (!more)
      return entries;
    auto name = MORVANE_TRY(statement.get_text(0));
    auto file_path = MORVANE_TRY(statement.get_optional_text(1));
    auto length = MORVANE_TRY(statement.get_int64(2));
    auto updated_at = MORVANE_TRY(statement.get_int64(3));
    entries.push_back({std::move(name), std::move(file_path), length, updated_at});
  }
}

Result<std::optional<SavedPythonScript>> read_saved_python(Connection& connection, std::string_view name) {
  auto query = MORVANE_TRY(
      connection.first_row_cached("SELECT code, file_path, updated_at FROM saved_python WHERE name = ?", name));
  if (!query.found)
    return std::optional<SavedPythonScript>();
  auto code = MORVANE_TRY(query.statement.get_text(0));
  auto file_path = MORVANE_TRY(query.statement.get_optional_text(1));
  auto updated_at = MORVANE_TRY(query.statement.get_int64(2));
  return std::optional(SavedPythonScript{std::move(code), std::move(file_path), updated_at});
}

Result<bool> update_saved_python_code(Connection& connection, std::string_view name, std::string_view code,
                                      std::int64_t now) {
  MORVANE_TRY(connection.execute("UPDATE saved_python SET code = ?, updated_at = ? WHERE name = ?", code, now, name));
  // SQLite counts matched rows, so saving identical code still answers true.
  return connection.changes() > 0;
}

Result<std::int64_t> delete_saved_python(Connection& connection, std::string_view name) {
  MORVANE_TRY(connection.execute("DELETE FROM saved_python WHERE name = ?", name));
  // The name is the primary key, so this is 0 or 1.
  return connection.changes();
}

} // namespace morvane::database
