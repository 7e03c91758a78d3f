#include "storage/statement_text.hpp"

#include <memory>

#include <sqlite3.h>

#include "storage/sqlite.hpp"

namespace morvane::database {

namespace {

// Refuses everything a statement asks while it is prepared: some PRAGMAs act as they are prepared (the heap limits,
// the folder of temporary files, for the whole process), and the text is the model's.
int refuse_all(void*, int, const char*, const char*, const char*, const char*) {
  return SQLITE_DENY;
}

// True when `text` holds nothing a statement is made of: white space, comments and semicolons.
bool holds_no_statement(std::string_view text) {
  configure_sqlite();
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return false;
  }
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> connection(raw, sqlite3_close);
  sqlite3_set_authorizer(connection.get(), refuse_all, nullptr);
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(connection.get(), text.data(), static_cast<int>(text.size()), &statement, nullptr);
  sqlite3_finalize(statement);
  return rc == SQLITE_OK && statement == nullptr;
}

} // namespace

std::string_view first_statement(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t end = text.find(';'); end != std::string_view::npos; end = text.find(';', end + 1)) {
    const std::string candidate(text.substr(start, end + 1 - start));
    if (!sqlite3_complete(candidate.c_str()))
      continue;
    if (!holds_no_statement(candidate))
      return text.substr(start, end + 1 - start);
    start = end + 1;
  }
  const std::string_view rest = text.substr(start);
  return holds_no_statement(rest) ? std::string_view() : rest;
}

std::string column_names_query(std::string_view select) {
  if (select.ends_with(';'))
    select.remove_suffix(1);
  // The line feeds keep a trailing "--" comment from swallowing the parenthesis; LIMIT 0 keeps the statement from
  // running at all.
  return "SELECT x.* FROM (SELECT 1) LEFT JOIN (SELECT * FROM (\n" + std::string(select) + "\n) LIMIT 0) AS x";
}

} // namespace morvane::database
