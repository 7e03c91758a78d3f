// One statement on an SQLite database for both executors: the linked SQLite on this machine, the host's sqlite3 over
// SSH.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "storage/database.hpp"
#include "storage/sqlite.hpp"
#include "storage/statement_text.hpp"
#include "workspace/local_executor.hpp"
#include "workspace/own_files.hpp"
#include "workspace/remote_executor.hpp"

namespace morvane::workspace_executor {

namespace {

// True when opening `named` would make a new file in the program's data folder, where only the program writes.
bool creates_in_data_folder(const std::filesystem::path& named) {
  std::error_code error;
  const auto file = link_target(named);
  return !std::filesystem::exists(file, error) && in_data_folder(file);
}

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

// What an answer may still take, and what it has left out: a value of 100 MB is shown as its first bytes, and the
// rows past the answer's bytes as a count in its note, so neither the program nor the model's context holds them.
class AnswerBudget {
public:
  // `text` as the answer holds it: bytes that are not UTF-8 as U+FFFD, cut at a character boundary to what the
  // value and the answer may still take, with the bytes left out said after it.
  std::string text(std::string_view text) {
    const std::size_t limit = std::min(kSqlValueBytes, kSqlAnswerBytes - std::min(used_, kSqlAnswerBytes));
    if (text.size() <= limit) {
      // An empty text takes a cell of the answer all the same.
      used_ += std::max<std::size_t>(text.size(), 8);
      return utf8_lossy(text);
    }
    const std::size_t kept = utf8_floor(text, limit);
    used_ += kept;
    return fmt::format("{}... [{} bytes left out]", utf8_lossy(text.substr(0, kept)), text.size() - kept);
  }
  // A value that is no text: NULL, a number or a blob's size, each a few bytes of the answer.
  void other() { used_ += 8; }
  bool full() const { return used_ >= kSqlAnswerBytes; }
  // A row the answer had no room for, by the bytes its values hold.
  void leave_out(std::uint64_t bytes) {
    ++rows_left_out_;
    bytes_left_out_ += bytes;
  }
  std::size_t rows_left_out() const { return rows_left_out_; }
  // A row read whole (the host's sqlite3 answered it): kept with its texts cut, or left out once the answer is full.
  void take(std::vector<SqlValue> row, std::vector<std::vector<SqlValue>>& rows) {
    if (full()) {
      std::uint64_t bytes = 0;
      for (const auto& value : row)
        bytes += std::holds_alternative<std::string>(value) ? std::get<std::string>(value).size() : 8;
      leave_out(bytes);
      return;
    }
    for (auto& value : row) {
      if (auto* text_value = std::get_if<std::string>(&value))
        *text_value = text(*text_value);
      else
        other();
    }
    rows.push_back(std::move(row));
  }
  std::optional<std::string> note() const {
    if (rows_left_out_ == 0)
      return std::nullopt;
    return fmt::format("The answer was cut at {} bytes: {} more row(s) holding {} bytes were left out.",
                       kSqlAnswerBytes, rows_left_out_, bytes_left_out_);
  }

private:
  std::size_t used_ = 0;
  std::size_t rows_left_out_ = 0;
  std::uint64_t bytes_left_out_ = 0;
};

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

// Statements run without parameters; one that names some is refused before it runs.
std::string parameters_refused(std::int64_t needed) {
  return fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", needed);
}

Result<void> refuse_parameters(const database::Statement& statement) {
  const int needed = sqlite3_bind_parameter_count(statement.handle());
  if (needed == 0)
    return {};
  return fail_text(parameters_refused(needed));
}

// The current row and those after it: at most the row limit is read, and of those only what the answer's bytes
// hold is kept (the others are counted in its note); with `to_end` the statement still runs to its end.
Result<void> collect_rows(database::Statement& statement, SqlAnswer& answer, bool to_end) {
  AnswerBudget budget;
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
  answer.note = budget.note();
  return {};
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

// ---- the SSH side: the host's sqlite3, its answers read in quote mode ----

using Record = std::vector<SqlValue>;

// What a failure of the tool is told as, by the step that failed; a reading statement (one beginning with "select")
// and a changing one word them apart as the linked library's caller does.
enum class Step { open, prepare, execute, read };

Error failure(Step step, bool reading, std::string_view path, std::string_view message) {
  switch (step) {
  case Step::open:
    return Error(fmt::format("Failed to open database '{}': {}", path, message));
  case Step::prepare:
    return Error(fmt::format("Failed to {} query: {}", reading ? "prepare" : "execute", message));
  case Step::execute:
    return Error(fmt::format("Failed to execute query: {}", message));
  case Step::read:
    break;
  }
  return Error(fmt::format("Failed to {}: {}", reading ? "read row" : "execute query", message));
}

// The text of a newer shell's unistr('...'): "\\" a backslash, "\uXXXX", "\UXXXXXXXX", "\+XXXXXX" and "\XXXX" a
// character by its code point; the result as UTF-8 (code points that are none as U+FFFD).
std::string decode_unistr(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    std::size_t skip = 1, digits = 4;
    if (text[i + 1] == 'u')
      skip = 2;
    else if (text[i + 1] == 'U')
      skip = 2, digits = 8;
    else if (text[i + 1] == '+')
      skip = 2, digits = 6;
    const std::string_view hex = text.substr(std::min(i + skip, text.size()), digits);
    std::uint32_t point = 0;
    const auto [stop, error] = std::from_chars(hex.data(), hex.data() + hex.size(), point, 16);
    if (hex.size() != digits || error != std::errc() || stop != hex.data() + hex.size()) {
      out += text[i];
      continue;
    }
    append_utf8(out, point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF) ? 0xFFFD : point);
    i += skip + digits - 1;
  }
  return utf8_lossy(out);
}

// Reads the shell's quote mode: values separated by "," and records each ended by a line feed; NULL, integers,
// reals (with "." or an exponent; "Inf" or "9.0e+999" for an infinity), 'text' with '' for a quote and line feeds
// as they are, unistr('...') of newer shells, and X'...' blobs in hexadecimal.
class QuoteReader {
public:
  explicit QuoteReader(std::string_view text) : text_(text) {}

  // The next record; nothing at the end, or at a record not ended by its line feed (the output was cut there) or
  // not in the form.
  std::optional<Record> next() {
    if (at_ >= text_.size())
      return std::nullopt;
    Record record;
    for (;;) {
      auto value = read_value();
      if (!value || at_ >= text_.size())
        return stop();
      record.push_back(std::move(*value));
      if (text_[at_] == ',') {
        ++at_;
      } else if (text_[at_] == '\n') {
        ++at_;
        return record;
      } else {
        return stop();
      }
    }
  }
  // True when every record was read.
  bool whole() const { return at_ == text_.size(); }

private:
  std::optional<Record> stop() {
    at_ = std::string_view::npos;
    return std::nullopt;
  }
  bool take(std::string_view word) {
    if (!text_.substr(at_).starts_with(word))
      return false;
    at_ += word.size();
    return true;
  }
  // The text between quotes at `at_`, "''" read as one quote.
  std::optional<std::string> quoted() {
    if (!take("'"))
      return std::nullopt;
    std::string out;
    for (;;) {
      const std::size_t quote = text_.find('\'', at_);
      if (quote == std::string_view::npos)
        return std::nullopt;
      out.append(text_.substr(at_, quote - at_));
      at_ = quote + 1;
      if (!take("'"))
        return out;
      out += '\'';
    }
  }
  std::optional<SqlValue> read_value() {
    if (take("NULL"))
      return SqlValue(std::monostate{});
    if (text_[at_] == '\'') {
      auto text = quoted();
      return text ? std::optional<SqlValue>(utf8_lossy(*text)) : std::nullopt;
    }
    if (take("X") || take("x")) {
      auto hex = quoted();
      return hex ? std::optional<SqlValue>(SqlBlob{hex->size() / 2}) : std::nullopt;
    }
    if (take("unistr(")) {
      auto text = quoted();
      if (!text || !take(")"))
        return std::nullopt;
      return SqlValue(decode_unistr(*text));
    }
    const std::size_t end = std::min(text_.find_first_of(",\n", at_), text_.size());
    const std::string_view word = text_.substr(at_, end - at_);
    at_ = end;
    if (auto integer = parse_decimal<std::int64_t>(word))
      return SqlValue(*integer);
    const bool negative = word.starts_with('-');
    if (word == "Inf" || word == "-Inf")
      return SqlValue(negative ? -HUGE_VAL : HUGE_VAL);
    double real = 0;
    const auto [stop, error] = std::from_chars(word.data(), word.data() + word.size(), real);
    if (word.empty() || stop != word.data() + word.size())
      return std::nullopt;
    if (error == std::errc::result_out_of_range)
      return SqlValue(negative ? -HUGE_VAL : HUGE_VAL);
    return SqlValue(real);
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

struct Records {
  std::vector<Record> records;
  // The output was cut short (by the executor's output cap or its time limit): the last records may be missing.
  bool cut = false;
};

// The records of the shell's standard output, without the notes the executor adds to output it cut.
Records read_records(std::string_view output) {
  Records read;
  constexpr std::string_view timed_out = "\n\n[ERROR: Command timed out after ";
  if (const std::size_t note = output.rfind(timed_out); note != std::string_view::npos && output.ends_with(']')) {
    output = output.substr(0, note);
    read.cut = true;
  }
  if (output.ends_with(kExecTruncatedMarker)) {
    output.remove_suffix(kExecTruncatedMarker.size());
    read.cut = true;
  }
  QuoteReader reader(output);
  while (auto record = reader.next())
    read.records.push_back(std::move(*record));
  read.cut = read.cut || !reader.whole();
  return read;
}

std::vector<std::string> names_of(const Record& header) {
  std::vector<std::string> names;
  for (const auto& value : header)
    names.push_back(std::holds_alternative<std::string>(value) ? std::get<std::string>(value) : std::string());
  return names;
}

std::int64_t integer_of(const SqlValue& value) {
  return std::holds_alternative<std::int64_t>(value) ? std::get<std::int64_t>(value) : 0;
}

// SQLite's own message in the shell's report of a failure: its first line without the words the shell puts around
// it, which differ between its versions ("Error: in prepare, ", "Parse error near line 1: ", a trailing " (19)").
std::string shell_message(std::string_view report) {
  std::string_view line = trim_ascii_space(report.substr(0, report.find('\n')));
  for (std::string_view prefix : {"Error: ", "Parse error", "Runtime error"}) {
    if (line.starts_with(prefix)) {
      line.remove_prefix(prefix.size());
      break;
    }
  }
  if (line.starts_with(" near line ") || line.starts_with("near line ") || line.starts_with(": ")) {
    const std::size_t colon = line.find(": ");
    line.remove_prefix(colon == std::string_view::npos ? 0 : colon + 2);
  }
  for (std::string_view prefix : {"in prepare, ", "stepping, "}) {
    if (line.starts_with(prefix))
      line.remove_prefix(prefix.size());
  }
  if (line.ends_with(')')) {
    const std::size_t open = line.rfind(" (");
    if (open != std::string_view::npos && parse_decimal<int>(line.substr(open + 2, line.size() - open - 3)))
      line = line.substr(0, open);
  }
  return std::string(line);
}

// A failed run of the shell as the tool's failure at `step`: the open failure, and extension loading refused in
// safe mode (the linked library's "not authorized", met when the row is read), are told as the library tells them.
Error shell_failure(Step step, bool reading, std::string_view path, std::string_view report) {
  if (report.find("load_extension() function in safe mode") != std::string_view::npos)
    return failure(Step::read, reading, path, "not authorized");
  std::string message = shell_message(report);
  constexpr std::string_view unable = "unable to open database \"";
  if (message.starts_with(unable)) {
    const std::size_t reason = message.rfind("\": ");
    return failure(Step::open, reading, path, reason == std::string::npos ? message : message.substr(reason + 3));
  }
  return failure(step, reading, path, message);
}

// What EXPLAIN tells of a statement before it runs: the parameters it names (the highest number) and whether it
// writes the database, as the library's sqlite3_bind_parameter_count and sqlite3_stmt_readonly tell.
struct Plan {
  std::int64_t parameters = 0;
  bool writes = false;
  // The records after the program's: those of the next statement.
  std::size_t after = 0;
};

Plan read_plan(const std::vector<Record>& records) {
  Plan plan;
  // After its header, the program's rows are numbered from 0.
  std::size_t at = 1;
  for (; at < records.size(); ++at) {
    const Record& row = records[at];
    if (row.size() < 4 || !std::holds_alternative<std::int64_t>(row[0]) ||
        std::get<std::int64_t>(row[0]) != static_cast<std::int64_t>(at - 1) ||
        !std::holds_alternative<std::string>(row[1]))
      break;
    const std::string& opcode = std::get<std::string>(row[1]);
    if (opcode == "Variable")
      plan.parameters = std::max(plan.parameters, integer_of(row[2]));
    if ((opcode == "Transaction" && integer_of(row[3]) != 0) || opcode == "Vacuum" || opcode == "JournalMode" ||
        opcode == "Checkpoint")
      plan.writes = true;
  }
  plan.after = std::min(at, records.size());
  return plan;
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

// One statement's watch: what the authorizer refused, and whether the progress handler interrupted it and why.
struct Watch {
  const CancellationToken* token = nullptr;
  std::chrono::steady_clock::time_point deadline;
  enum class Interrupted { no, stopped, timed_out } interrupted = Interrupted::no;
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

// Called every thousand steps of the statement's program: a Stop or the time limit interrupts it at once, wherever
// it is (an endless recursive WITH never returns a row to look between).
int interrupt_when_due(void* watched) {
  auto& watch = *static_cast<Watch*>(watched);
  if (watch.token->cancelled())
    watch.interrupted = Watch::Interrupted::stopped;
  else if (std::chrono::steady_clock::now() >= watch.deadline)
    watch.interrupted = Watch::Interrupted::timed_out;
  return watch.interrupted == Watch::Interrupted::no ? 0 : 1;
}

// The failure's text with the library's bare reason ("not authorized", "interrupted") told as the watch saw it.
Error told(Error error, const Watch& watch, std::chrono::milliseconds limit) {
  const auto retell = [&](std::string_view reason, const std::string& text) {
    if (error.message.ends_with(reason))
      error.message = error.message.substr(0, error.message.size() - reason.size()) + text;
  };
  if (!watch.refused_pragma.empty())
    retell("not authorized", fmt::format("PRAGMA {} is refused: only the PRAGMAs that act on this database alone may "
                                         "run here",
                                         watch.refused_pragma));
  if (watch.interrupted == Watch::Interrupted::timed_out)
    retell("interrupted", fmt::format("the statement ran longer than {} seconds and was interrupted",
                                      std::chrono::ceil<std::chrono::seconds>(limit).count()));
  return error;
}

bool names_extension_loading(std::string_view statement) {
  return ascii_lowercase(statement).find("load_extension") != std::string::npos;
}

} // namespace

Result<SqlAnswer> LocalExecutor::query_sqlite(std::string_view path, std::string_view statement,
                                              std::chrono::milliseconds limit, const CancellationToken& token) {
  token.check();
  const std::string file = path.starts_with("file:") ? std::string(path) : resolve(path);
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
  // tables), nor register a tokenizer by its address; and `fts3_tokenizer` is refused in both its forms, since the
  // one that registers nothing answers a code address.
  sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  Watch watch{&token, std::chrono::steady_clock::now() + limit};
  sqlite3_set_authorizer(connection->handle(), authorize, &watch);
  sqlite3_progress_handler(connection->handle(), 1000, interrupt_when_due, &watch);
  const std::string_view text = trim_ascii_space(statement);
  auto answer = starts_with_select(text) ? run_reading(*connection, text) : run_changing(*connection, text);
  if (watch.interrupted == Watch::Interrupted::stopped)
    token.check();
  if (!answer)
    return tl::unexpected(told(std::move(answer.error()), watch, limit));
  return answer;
}

Result<SqlAnswer> RemoteExecutor::query_sqlite(std::string_view path, std::string_view statement,
                                               std::chrono::milliseconds limit, const CancellationToken& token) {
  const std::string_view text = trim_ascii_space(statement);
  const bool reading = starts_with_select(text);
  // The shell would run every statement of the text; the library's caller runs the first.
  const std::string_view first = database::first_statement(text);
  if (first.empty())
    return tl::unexpected(failure(Step::prepare, reading, path, database::kNoStatementText));
  // A path beginning with "-" would be read as an option (the shell takes no "--").
  const std::string file = path.starts_with('-') ? "./" + std::string(path) : std::string(path);
  bool safe = true;
  auto run = [&](std::vector<std::string> statements) -> Result<ProgramOutput> {
    // No ~/.sqliterc of the host changes the output's form; safe mode refuses extensions, ATTACH and the shell's
    // own file functions.
    std::vector<std::string> argv{"sqlite3", "-init", "/dev/null"};
    if (safe)
      argv.emplace_back("-safe");
    for (std::string_view option : {"-bail", "-quote", "-header", "-cmd", ".explain off"})
      argv.emplace_back(option);
    argv.push_back(file);
    // A leading space: a statement is never read as an option or a dot-command (".shell" runs a program).
    for (const auto& sql : statements)
      argv.push_back(" " + sql);
    auto ran = run_program(argv, std::string(), std::chrono::ceil<std::chrono::seconds>(limit), token);
    if (!ran && ran.error().kind == ErrorKind::not_started)
      return tl::unexpected(failure(Step::open, reading, path, ran.error().message));
    return ran;
  };

  std::vector<std::string> probe{"EXPLAIN " + std::string(first)};
  if (reading)
    probe.push_back(database::column_names_query(first));
  auto planned = MORVANE_TRY(run(probe));
  if (planned.exit_code != 0 && planned.stdout.empty() && planned.stderr.find("unknown option") != std::string::npos) {
    // A shell older than safe mode cannot refuse extensions: a statement naming the loading function is refused
    // here, and the others run without it.
    if (names_extension_loading(first))
      return tl::unexpected(failure(Step::read, reading, path, "not authorized"));
    safe = false;
    planned = MORVANE_TRY(run(probe));
  }
  const Records probed = read_records(planned.stdout);
  const Plan plan = read_plan(probed.records);
  // The column names' query may fail where the statement would not; only the program must have come.
  if (plan.after <= 1)
    return tl::unexpected(shell_failure(Step::prepare, reading, path, planned.stderr));
  if (plan.parameters > 0)
    return tl::unexpected(failure(Step::execute, reading, path, parameters_refused(plan.parameters)));

  std::vector<std::string> statements{std::string(first)};
  if (!reading)
    statements.emplace_back(database::kChangeCountsQuery);
  const auto ran = MORVANE_TRY(run(statements));
  if (ran.exit_code != 0)
    return tl::unexpected(shell_failure(Step::read, reading, path, ran.stderr));
  Records answered = read_records(ran.stdout);
  constexpr std::string_view cut_short = "the host's sqlite3 answered more than an SSH command may";
  SqlAnswer answer;
  auto take_rows = [&](std::size_t end) {
    answer.columns = names_of(answered.records.front());
    AnswerBudget budget;
    for (std::size_t i = 1; i < end && answer.rows.size() + budget.rows_left_out() < kSqlRowLimit; ++i)
      budget.take(std::move(answered.records[i]), answer.rows);
    answer.note = budget.note();
  };
  if (reading) {
    if (answered.records.empty()) {
      if (answered.cut)
        return tl::unexpected(failure(Step::read, reading, path, cut_short));
      if (plan.after < probed.records.size())
        answer.columns = names_of(probed.records[plan.after]);
      return answer;
    }
    take_rows(answered.records.size());
    if (answered.cut && answer.rows.size() < kSqlRowLimit)
      return tl::unexpected(failure(Step::read, reading, path, cut_short));
    return answer;
  }
  // The statement's header and rows, if it answered any, then the change counts' header and row.
  if (answered.cut || answered.records.size() < 2)
    return tl::unexpected(failure(Step::execute, reading, path, cut_short));
  const Record counts = answered.records.back();
  const std::size_t own = answered.records.size() - 2;
  if (own > 0) {
    if (!plan.writes && counts.size() == 2 && integer_of(counts[1]) == 0)
      return tl::unexpected(
          failure(Step::execute, reading, path, "the statement returns rows; use a statement beginning with SELECT"));
    take_rows(own);
  }
  answer.rows_affected =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, counts.empty() ? 0 : integer_of(counts[0])));
  return answer;
}

} // namespace morvane::workspace_executor
