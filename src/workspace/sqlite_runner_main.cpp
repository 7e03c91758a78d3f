// morvane-sql: runs the SQL tool's text on a database file of this machine, in a process of its own. A single call
// of one of SQLite's functions (instr over a huge text, a LIKE with a huge pattern) can run for an hour and build a
// value of gigabytes without returning to any handler of the library; here the program ends such a process at Stop
// and at the time limit, and the address-space limit bounds what one statement can take.
//
// Arguments: the file to open (a path or a "file:" name), the path as the tool was given it (for its texts) and the
// time limit in milliseconds; the text comes on standard input. Standard output carries one JSON line per statement
// that ran, and then a last line: {"end": true, "note": ...}, or {"failed": index or null, "error": text} with
// "transaction" true when a transaction of the text was still open (closing the connection rolls it back).

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/text.hpp"
#include "storage/sqlite.hpp"
#include "storage/statement_text.hpp"
#include "workspace/own_files.hpp"
#include "workspace/sqlite_answer.hpp"

namespace morvane::workspace_executor {

namespace {

using nlohmann::json;

void write_line(const json& line) {
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The limits come first, before anything is read: whatever the statement does, this process takes at most
// `kSqlMemoryBytes` of address space and its time limit's processor time (a second line behind the program's own
// stop), makes no core file, and ends with the program.
void limit_this_process(std::chrono::milliseconds limit) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const rlimit memory{kSqlMemoryBytes, kSqlMemoryBytes};
  ::setrlimit(RLIMIT_AS, &memory);
  const auto seconds = static_cast<rlim_t>(std::chrono::ceil<std::chrono::seconds>(limit).count() + 2);
  const rlimit processor{seconds, seconds + 1};
  ::setrlimit(RLIMIT_CPU, &processor);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
}

// True when opening `named` would make a new file in the program's data folder, where only the program writes.
bool creates_in_data_folder(const std::filesystem::path& named) {
  std::error_code error;
  const auto file = link_target(named);
  return !std::filesystem::exists(file, error) && in_data_folder(file);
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

std::vector<std::string> column_names(const database::Statement& statement) {
  std::vector<std::string> names;
  for (int i = 0; i < statement.column_count(); ++i)
    names.push_back(statement.column_name(i));
  return names;
}

// The current row's values, texts cut to what `budget` still takes.
std::vector<SqlValue> row_values(const database::Statement& row, AnswerBudget& budget) {
  std::vector<SqlValue> values;
  values.reserve(static_cast<std::size_t>(std::max(0, row.column_count())));
  for (int i = 0; i < row.column_count(); ++i) {
    const auto type = row.column_type(i);
    if (type != database::ColumnType::Text)
      budget.other();
    switch (type) {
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
      values.emplace_back(budget.text(row.text_view(i)));
      break;
    case database::ColumnType::Blob:
      values.emplace_back(SqlBlob{static_cast<std::uint64_t>(sqlite3_column_bytes(row.handle(), i))});
      break;
    }
  }
  return values;
}

// The bytes the current row's values hold, for a row left out.
std::uint64_t stored_bytes(const database::Statement& row) {
  std::uint64_t bytes = 0;
  for (int i = 0; i < row.column_count(); ++i) {
    const auto type = row.column_type(i);
    bytes += type == database::ColumnType::Text || type == database::ColumnType::Blob
                 ? static_cast<std::uint64_t>(sqlite3_column_bytes(row.handle(), i))
                 : 8;
  }
  return bytes;
}

Result<void> refuse_parameters(const database::Statement& statement) {
  const int needed = sqlite3_bind_parameter_count(statement.handle());
  if (needed == 0)
    return {};
  return fail_text(parameters_refused(needed));
}

// The current row and those after it: at most the row limit is read, and of those only what the answer's bytes
// hold is kept (the others are counted in its note); with `to_end` the statement still runs to its end.
Result<void> collect_rows(database::Statement& statement, SqlStatementAnswer& answer, AnswerBudget& budget,
                          bool to_end) {
  budget.next_statement();
  const auto read = [&] { return answer.rows.size() + budget.rows_left_out(); };
  for (;;) {
    if (read() < kSqlRowLimit) {
      if (budget.full())
        budget.leave_out(stored_bytes(statement));
      else
        answer.rows.push_back(row_values(statement, budget));
    }
    if (!to_end && read() >= kSqlRowLimit)
      break;
    auto more = statement.step();
    if (!more)
      return fail_text(fmt::format("Failed to read row: {}", more.error().message));
    if (!*more)
      break;
  }
  return {};
}

Result<void> run_reading(database::Connection& connection, std::string_view text, SqlStatementAnswer& answer,
                         AnswerBudget& budget) {
  auto statement = connection.prepare(text);
  if (!statement)
    return fail_text(fmt::format("Failed to prepare query: {}", statement.error().message));
  answer.columns = column_names(*statement);
  if (auto unbound = refuse_parameters(*statement); !unbound)
    return fail_text(fmt::format("Failed to execute query: {}", unbound.error().message));
  auto first = statement->step();
  if (!first)
    return fail_text(fmt::format("Failed to read row: {}", first.error().message));
  if (*first)
    MORVANE_TRY(collect_rows(*statement, answer, budget, false));
  return {};
}

// `alone`: the statement is the whole text, and one that answers rows without having changed anything is refused
// as it always was; in a text of several statements its rows are answered, as the shell prints them.
Result<void> run_changing(database::Connection& connection, std::string_view text, bool alone,
                          SqlStatementAnswer& answer, AnswerBudget& budget) {
  auto statement = connection.prepare(text);
  if (!statement)
    return fail_text(fmt::format("Failed to execute query: {}", statement.error().message));
  if (auto unbound = refuse_parameters(*statement); !unbound)
    return fail_text(fmt::format("Failed to execute query: {}", unbound.error().message));
  const auto changes_before = sqlite3_total_changes64(connection.handle());
  auto first = statement->step();
  if (!first)
    return fail_text(fmt::format("Failed to execute query: {}", first.error().message));
  const auto changed_rows = [&] { return sqlite3_total_changes64(connection.handle()) != changes_before; };
  if (*first) {
    // All changes of a statement with RETURNING are made by its first step; refusing it now would answer a failure
    // for rows already committed, and a retry would make them twice.
    const bool changed = !sqlite3_stmt_readonly(statement->handle()) || changed_rows();
    if (!changed && alone)
      return fail_text("Failed to execute query: the statement returns rows; use a statement beginning with SELECT");
    answer.columns = column_names(*statement);
    MORVANE_TRY(collect_rows(*statement, answer, budget, true));
  }
  // The library's count is that of the last INSERT, UPDATE or DELETE: a statement of another kind after one (a
  // CREATE, a COMMIT) changed none.
  if (changed_rows())
    answer.rows_affected =
        static_cast<std::uint64_t>(std::max<sqlite3_int64>(0, sqlite3_changes64(connection.handle())));
  return {};
}

// The PRAGMAs a statement may use, in order: each reads or sets this connection or its database file alone. The
// others reach the whole program (the heap limits, the folder of temporary files), open the library's internals
// (the schema by hand, tracing) or name keys, and a statement with one of them is refused.
constexpr std::array<std::string_view, 64> kConnectionPragmas{
    "analysis_limit",
    "application_id",
    "auto_vacuum",
    "automatic_index",
    "busy_timeout",
    "cache_size",
    "cache_spill",
    "case_sensitive_like",
    "cell_size_check",
    "checkpoint_fullfsync",
    "collation_list",
    "compile_options",
    "count_changes",
    "data_version",
    "database_list",
    "default_cache_size",
    "defer_foreign_keys",
    "empty_result_callbacks",
    "encoding",
    "foreign_key_check",
    "foreign_key_list",
    "foreign_keys",
    "freelist_count",
    "full_column_names",
    "fullfsync",
    "function_list",
    "ignore_check_constraints",
    "incremental_vacuum",
    "index_info",
    "index_list",
    "index_xinfo",
    "integrity_check",
    "journal_mode",
    "journal_size_limit",
    "legacy_alter_table",
    "legacy_file_format",
    "locking_mode",
    "max_page_count",
    "mmap_size",
    "module_list",
    "optimize",
    "page_count",
    "page_size",
    "pragma_list",
    "query_only",
    "quick_check",
    "read_uncommitted",
    "recursive_triggers",
    "reverse_unordered_selects",
    "schema_version",
    "secure_delete",
    "short_column_names",
    "shrink_memory",
    "stats",
    "synchronous",
    "table_info",
    "table_list",
    "table_xinfo",
    "temp_store",
    "threads",
    "trusted_schema",
    "user_version",
    "wal_autocheckpoint",
    "wal_checkpoint",
};

// One statement's watch: what the authorizer refused, and whether the progress handler interrupted it.
struct Watch {
  std::chrono::steady_clock::time_point deadline;
  bool timed_out = false;
  std::string refused_pragma;
};

// Refuses the PRAGMAs not on the list (also when a `pragma_...()` table function runs one: SQLite asks again for
// the PRAGMA it prepares), and `fts3_tokenizer` in both its forms, since the one that registers nothing answers a
// code address.
int authorize(void* watched, int action, const char* first, const char* second, const char*, const char*) {
  if (action == SQLITE_PRAGMA) {
    const std::string name = first != nullptr ? ascii_lowercase(first) : std::string();
    if (std::binary_search(kConnectionPragmas.begin(), kConnectionPragmas.end(), name))
      return SQLITE_OK;
    static_cast<Watch*>(watched)->refused_pragma = name;
    return SQLITE_DENY;
  }
  return action == SQLITE_FUNCTION && second != nullptr && ascii_lowercase(second) == "fts3_tokenizer" ? SQLITE_DENY
                                                                                                       : SQLITE_OK;
}

// Called every thousand steps of the statement's program: the time limit interrupts it at once, wherever it is (an
// endless recursive WITH never returns a row to look between), and the connection then ends its transaction as the
// library ends an interrupted one. Stop, and a single function call that outlasts the limit, end this process.
int interrupt_when_due(void* watched) {
  auto& watch = *static_cast<Watch*>(watched);
  watch.timed_out = watch.timed_out || std::chrono::steady_clock::now() >= watch.deadline;
  return watch.timed_out ? 1 : 0;
}

// The failure's text with the library's bare reason ("not authorized", "interrupted", "out of memory") told as the
// watch saw it.
Error told(Error error, const Watch& watch, std::chrono::milliseconds limit) {
  const auto retell = [&](std::string_view reason, const std::string& text) {
    if (error.message.ends_with(reason))
      error.message = error.message.substr(0, error.message.size() - reason.size()) + text;
  };
  if (!watch.refused_pragma.empty())
    retell("not authorized", fmt::format("PRAGMA {} is refused: only the PRAGMAs that act on this database alone may "
                                         "run here",
                                         watch.refused_pragma));
  if (watch.timed_out)
    retell("interrupted", fmt::format("the statement ran longer than {} seconds and was interrupted",
                                      std::chrono::ceil<std::chrono::seconds>(limit).count()));
  retell("out of memory", fmt::format("out of memory: a statement may take at most {} MB", kSqlMemoryBytes >> 20));
  return error;
}

// Opens the file with the tool's guards, or says why not.
Result<database::Connection> open_guarded(const std::string& file, std::string_view path, Watch& watch) {
  // The program trusts the rows it keeps there (chats, settings of runs, audit rows): a model must not write them.
  const auto own = [&] { return fail_text(fmt::format("Failed to open database '{}': {}", path, kOwnDatabase)); };
  if (is_own_database(file_of(file)) || is_own_database(link_target(file_of(file))))
    return own();
  if (creates_in_data_folder(file_of(file)))
    return fail_text(
        fmt::format("Failed to open database '{}': it would create a file in this program's data folder", path));
  auto connection = database::Connection::open(file);
  if (!connection)
    return fail_text(fmt::format("Failed to open database '{}': {}", path, connection.error().message));
  // Asked again of the file SQLite opened, by the name its own resolution of the path gave, before anything is read
  // or written: whatever spelling reached it, that name or its device and inode are the database's.
  const char* opened = sqlite3_db_filename(connection->handle(), "main");
  if (opened != nullptr && *opened != '\0' && is_own_database(opened))
    return own();
  // No second file is opened by the statement (ATTACH, VACUUM INTO): only the file checked above is reached.
  sqlite3_limit(connection->handle(), SQLITE_LIMIT_ATTACHED, 0);
  // Off by default; said here so that no later change of the defaults lets a query load a library.
  sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  // A statement may not make the library write what it would never write itself (the schema by hand, shadow
  // tables), nor register a tokenizer by its address.
  sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_set_authorizer(connection->handle(), authorize, &watch);
  sqlite3_progress_handler(connection->handle(), 1000, interrupt_when_due, &watch);
  return connection;
}

int run(const std::string& file, std::string_view path, std::chrono::milliseconds limit, std::string_view text) {
  const auto fail = [](std::optional<std::size_t> index, const std::string& error, bool transaction) {
    write_line(json{{"failed", index ? json(*index) : json(nullptr)}, {"error", error}, {"transaction", transaction}});
    return 0;
  };
  Watch watch{std::chrono::steady_clock::now() + limit};
  auto connection = open_guarded(file, path, watch);
  if (!connection)
    return fail(std::nullopt, connection.error().message, false);
  const auto statements = statements_of(text);
  if (statements.empty())
    return fail(0,
                fmt::format("Failed to {} query: {}",
                            starts_with_select(trim_ascii_space(text)) ? "prepare" : "execute",
                            database::kNoStatementText),
                false);
  AnswerBudget budget;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    SqlStatementAnswer answer;
    answer.statement = std::string(statements[i]);
    // A failure rolls back what ran since BEGIN, whether the library ends the transaction at once or this
    // connection's close does.
    const bool in_transaction = connection->in_transaction();
    auto ran = starts_with_select(statements[i])
                   ? run_reading(*connection, statements[i], answer, budget)
                   : run_changing(*connection, statements[i], statements.size() == 1, answer, budget);
    if (!ran)
      return fail(i, told(std::move(ran.error()), watch, limit).message,
                  in_transaction || connection->in_transaction());
    json line = statement_to_json(answer);
    line["transaction"] = connection->in_transaction();
    write_line(line);
  }
  const auto note = budget.note();
  write_line(json{{"end", true}, {"note", note ? json(*note) : json(nullptr)}});
  return 0;
}

} // namespace

} // namespace morvane::workspace_executor

int main(int argc, char** argv) {
  using namespace morvane::workspace_executor;
  if (argc != 4) {
    std::fputs("usage: morvane-sql FILE PATH LIMIT-MS < TEXT\n", stderr);
    return 2;
  }
  const auto limit = std::chrono::milliseconds(std::strtoll(argv[3], nullptr, 10));
  limit_this_process(limit);
  try {
    const std::string text(std::istreambuf_iterator<char>(std::cin), {});
    return run(argv[1], argv[2], limit, text);
  } catch (const std::bad_alloc&) {
    // Past the address-space limit outside the library, whose own failures say "out of memory" themselves.
    write_line(nlohmann::json{{"failed", nullptr},
                              {"error", fmt::format("Failed to execute query: out of memory: a statement may take at "
                                                    "most {} MB",
                                                    kSqlMemoryBytes >> 20)},
                              {"transaction", false}});
    return 0;
  }
}
