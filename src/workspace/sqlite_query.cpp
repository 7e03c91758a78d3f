// One statement on an SQLite database for both executors: the linked SQLite on this machine, the host's sqlite3 over
// SSH.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "storage/database.hpp"
#include "storage/sqlite.hpp"
#include "workspace/local_executor.hpp"
#include "workspace/remote_executor.hpp"
#include "workspace/remote_text.hpp"
#include "json/parse.hpp"

namespace morvane::workspace_executor {

namespace {

bool starts_with_select(std::string_view statement) {
  constexpr std::string_view select = "select";
  if (statement.size() < select.size())
    return false;
  for (std::size_t i = 0; i < select.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(statement[i])) != select[i])
      return false;
  }
  return true;
}

std::vector<std::string> column_names(const database::Statement& statement) {
  std::vector<std::string> names;
  for (int i = 0; i < statement.column_count(); ++i)
    names.push_back(statement.column_name(i));
  return names;
}

// The current row's values.
std::vector<SqlValue> row_values(const database::Statement& row) {
  std::vector<SqlValue> values;
  values.reserve(static_cast<std::size_t>(std::max(0, row.column_count())));
  for (int i = 0; i < row.column_count(); ++i) {
    switch (row.column_type(i)) {
    case database::ColumnType::Null:
      values.emplace_back(std::monostate{});
      break;
    case database::ColumnType::Integer:
      values.emplace_back(row.int64(i));
      break;
    case database::ColumnType::Real:
      values.emplace_back(row.real(i));
      break;
    case database::ColumnType::Text:
      values.emplace_back(utf8_lossy(row.text_view(i)));
      break;
    case database::ColumnType::Blob:
      values.emplace_back(SqlBlob{static_cast<std::uint64_t>(sqlite3_column_bytes(row.handle(), i))});
      break;
    }
  }
  return values;
}

// Statements run without parameters; one that names some is refused before it runs.
Result<void> refuse_parameters(const database::Statement& statement) {
  const int needed = sqlite3_bind_parameter_count(statement.handle());
  if (needed == 0)
    return {};
  return fail_text(fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", needed));
}

// The current row and those after it: at most the limit is kept; with `to_end` the statement still runs to its end.
Result<void> collect_rows(database::Statement& statement, SqlAnswer& answer, bool to_end) {
  for (;;) {
    if (answer.rows.size() < kSqlRowLimit)
      answer.rows.push_back(row_values(statement));
    if (!to_end && answer.rows.size() >= kSqlRowLimit)
      return {};
    auto more = statement.step();
    if (!more)
      return fail_text(fmt::format("Failed to read row: {}", more.error().message));
    if (!*more)
      return {};
  }
}

Result<SqlAnswer> run_reading(database::Connection& connection, std::string_view text) {
  auto statement = connection.prepare(text);
  if (!statement)
    return fail_text(fmt::format("Failed to prepare query: {}", statement.error().message));
  SqlAnswer answer;
  answer.columns = column_names(*statement);
  if (auto unbound = refuse_parameters(*statement); !unbound)
    return fail_text(fmt::format("Failed to execute query: {}", unbound.error().message));
  auto first = statement->step();
  if (!first)
    return fail_text(fmt::format("Failed to read row: {}", first.error().message));
  if (!*first)
    return answer;
  MORVANE_TRY(collect_rows(*statement, answer, false));
  return answer;
}

Result<SqlAnswer> run_changing(database::Connection& connection, std::string_view text) {
  auto statement = connection.prepare(text);
  if (!statement)
    return fail_text(fmt::format("Failed to execute query: {}", statement.error().message));
  if (auto unbound = refuse_parameters(*statement); !unbound)
    return fail_text(fmt::format("Failed to execute query: {}", unbound.error().message));
  const auto changes_before = sqlite3_total_changes64(connection.handle());
  auto first = statement->step();
  if (!first)
    return fail_text(fmt::format("Failed to execute query: {}", first.error().message));
  SqlAnswer answer;
  if (*first) {
    // All changes of a statement with RETURNING are made by its first step; refusing it now would answer a failure
    // for rows already committed, and a retry would make them twice.
    const bool changed =
        !sqlite3_stmt_readonly(statement->handle()) || sqlite3_total_changes64(connection.handle()) != changes_before;
    if (!changed)
      return fail_text("Failed to execute query: the statement returns rows; use a statement beginning with SELECT");
    answer.columns = column_names(*statement);
    MORVANE_TRY(collect_rows(*statement, answer, true));
  }
  answer.rows_affected = static_cast<std::uint64_t>(std::max<sqlite3_int64>(0, sqlite3_changes64(connection.handle())));
  return answer;
}

// The file a path or a "file:" URI names, as SQLite opens it: a URI's path without its authority, query and
// fragment, percent-decoded; a relative name from the process's folder.
std::filesystem::path file_of(const std::string& name) {
  if (!name.starts_with("file:"))
    return name;
  std::string_view rest = std::string_view(name).substr(5);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    rest.remove_prefix(std::min(rest.find('/'), rest.size()));
  }
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      decoded += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      decoded += rest[i];
    }
  }
  return decoded;
}

// True when `file` is the program's own database or one of its companion files, reached by any name: through
// links (the resolved paths are compared) or as another hard link of the same file.
bool is_own_database(const std::filesystem::path& file) {
  auto folder = paths::data_folder();
  if (!folder)
    return false;
  const auto own = *folder / database::kDatabaseFileName;
  std::error_code error;
  const auto wanted = std::filesystem::weakly_canonical(std::filesystem::absolute(file, error), error);
  struct stat wanted_status {};
  const bool exists = ::stat(file.c_str(), &wanted_status) == 0;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::filesystem::path companion = own.string() + suffix;
    if (wanted == std::filesystem::weakly_canonical(companion, error))
      return true;
    struct stat status {};
    if (exists && ::stat(companion.c_str(), &status) == 0 && status.st_dev == wanted_status.st_dev &&
        status.st_ino == wanted_status.st_ino)
      return true;
  }
  return false;
}

} // namespace

Result<SqlAnswer> LocalExecutor::query_sqlite(std::string_view path, std::string_view statement,
                                              const CancellationToken&) {
  const std::string file = path.starts_with("file:") ? std::string(path) : resolve(path);
  // The program trusts the rows it keeps there (chats, settings of runs, audit rows): a model must not write them.
  if (is_own_database(file_of(file)))
    return fail_text(fmt::format("Failed to open database '{}': it is this program's own database", path));
  auto connection = database::Connection::open(file);
  if (!connection)
    return fail_text(fmt::format("Failed to open database '{}': {}", path, connection.error().message));
  // Off by default; said here so that no later change of the defaults lets a query load a library.
  sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  const std::string_view text = trim_ascii_space(statement);
  return starts_with_select(text) ? run_reading(*connection, text) : run_changing(*connection, text);
}

Result<SqlAnswer> RemoteExecutor::query_sqlite(std::string_view path, std::string_view statement,
                                               const CancellationToken& token) {
  const std::string file = path.starts_with('-') ? "./" + std::string(path) : std::string(path);
  auto ran = MORVANE_TRY(exec(
      fmt::format("sqlite3 -json {} {}", remote::shell_quote(file), remote::shell_quote(" " + std::string(statement))),
      std::nullopt, {}, token));
  if (ran.exit_code != 0)
    return fail_text(fmt::format("sqlite3 failed: {}", ran.stderr));
  SqlAnswer answer;
  const std::string_view output = trim_ascii_space(ran.stdout);
  if (output.empty() || output == "[]")
    return answer;
  auto parsed = ::morvane::json::parse(output);
  if (!parsed)
    return fail_text(fmt::format("Failed to parse sqlite3 JSON output: {}", parsed.error().message));
  if (!parsed->is_array())
    return fail_text("Failed to parse sqlite3 JSON output: expected a JSON array");
  if (!parsed->empty() && parsed->front().is_object()) {
    for (const auto& [name, value] : parsed->front().items())
      answer.columns.push_back(name);
  }
  for (const auto& element : *parsed) {
    std::vector<SqlValue> row;
    if (element.is_object()) {
      for (const auto& [name, value] : element.items()) {
        if (value.is_number_integer())
          row.emplace_back(value.get<std::int64_t>());
        else if (value.is_number())
          row.emplace_back(value.get<double>());
        else if (value.is_string())
          row.emplace_back(value.get<std::string>());
        else
          row.emplace_back(std::monostate{});
      }
    }
    answer.rows.push_back(std::move(row));
  }
  return answer;
}

} // namespace morvane::workspace_executor
