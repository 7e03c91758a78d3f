// A text of SQL statements on an SQLite database for both executors: the linked SQLite on this machine (in a runner
// process of its own, sqlite_runner_main.cpp), the host's sqlite3 over SSH.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <csignal>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/descriptor.hpp"
#include "core/os_error.hpp"
#include "core/random_id.hpp"
#include "core/regular_file.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "storage/statement_text.hpp"
#include "workspace/child_process.hpp"
#include "workspace/local_executor.hpp"
#include "workspace/remote_executor.hpp"
#include "workspace/sqlite_answer.hpp"
#include "workspace/sqlite_runner.hpp"

namespace morvane::workspace_executor {

namespace {

// ---- the SSH side: the host's sqlite3, its answers read in quote mode ----

using Record = std::vector<SqlValue>;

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

// What EXPLAIN told of a statement, from its output at `start` (its header, then the program's rows numbered from 0):
// whether it writes the database, as the library's sqlite3_stmt_readonly tells, and where its output ends.
struct Plan {
  bool writes = false;
  // The record after the program's; `start` + 1 or less when no program came (the statement did not prepare).
  std::size_t after = 0;
};

Plan read_plan(const std::vector<Record>& records, std::size_t start) {
  Plan plan;
  std::size_t at = start + 1;
  for (; at < records.size(); ++at) {
    const Record& row = records[at];
    if (row.size() < 4 || !std::holds_alternative<std::int64_t>(row[0]) ||
        std::get<std::int64_t>(row[0]) != static_cast<std::int64_t>(at - start - 1) ||
        !std::holds_alternative<std::string>(row[1]))
      break;
    const std::string& opcode = std::get<std::string>(row[1]);
    if ((opcode == "Transaction" && integer_of(row[3]) != 0) || opcode == "Vacuum" || opcode == "JournalMode" ||
        opcode == "Checkpoint")
      plan.writes = true;
  }
  plan.after = std::min(at, records.size());
  return plan;
}

bool names_extension_loading(std::string_view statement) {
  return ascii_lowercase(statement).find("load_extension") != std::string::npos;
}

// Whether a transaction the text began is open after `statement`, read from its first word as the shell's
// connection would be left (the host's shell cannot be asked).
bool transaction_after(bool open, std::string_view statement) {
  const std::string word = ascii_lowercase(statement.substr(0, statement.find_first_of(" \t\r\n;")));
  if (word == "begin" || word == "savepoint")
    return true;
  if (word == "commit" || word == "end")
    return false;
  if (word == "rollback")
    return ascii_lowercase(statement).find(" to ") != std::string::npos && open;
  return open;
}

} // namespace

Result<SqlAnswer> LocalExecutor::query_sqlite(std::string_view path, std::string_view text,
                                              std::chrono::milliseconds limit, const CancellationToken& token) {
  token.check();
  const std::string file = path.starts_with("file:") ? std::string(path) : resolve(path);
  const std::vector<std::string_view> statements = statements_of(text);
  const auto open_failure = [&](std::string_view reason) {
    return tl::unexpected(failure(Step::open, false, path, reason));
  };
  // The text reaches the runner on its standard input: an argument could not hold a long one.
  Descriptor input(::memfd_create("morvane-sql-text", MFD_CLOEXEC));
  if (input.get() < 0)
    return open_failure(fmt::format("the statement text could not be handed on: {}", os_error_text(errno)));
  if (auto written = regular_file::write_all(input.get(), text); !written)
    return open_failure(fmt::format("the statement text could not be handed on: {}", written.error().message));
  ::lseek(input.get(), 0, SEEK_SET);
  ProcessSpec spec;
  spec.argv = {sql_runner_path(), file, std::string(path), std::to_string(limit.count())};
  spec.own_process_group = true;
  spec.standard_input = input.get();

  // The runner interrupts a statement at the limit itself; one that outlasts it inside a single function call of
  // the library (which no handler sees) is ended a second later with its process. The limit cancels a child of the
  // caller's token, so the caller's own cancellation still reads as its own.
  const CancellationToken run = token.child();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  CancellationToken timer = Runtime::global().run_after(limit + std::chrono::seconds(1), [run, timed_out] {
    timed_out->store(true);
    run.cancel();
  });
  std::string out;
  int status = 0;
  {
    auto child = ChildProcess::start(spec);
    if (!child) {
      timer.cancel();
      return open_failure(
          fmt::format("the SQL runner {} could not be started: {}", spec.argv[0], os_error_text(child.error())));
    }
    try {
      // The runner's answer is bounded by its own budget; what it says on standard error is not needed.
      (void)child->read_to_end(
          [&](Stream stream, std::string_view data) {
            if (stream == Stream::out)
              out += data;
          },
          run);
      status = child->wait(run).value_or(0);
    } catch (const Cancelled&) {
      // Leaving this block ends the runner (TERM ends it at once, wherever it is) and reaps it.
      if (token.cancelled() || !timed_out->load()) {
        timer.cancel();
        throw;
      }
    }
  }
  timer.cancel();

  SqlAnswer answer;
  bool transaction = false;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    const auto line = nlohmann::json::parse(std::string_view(out).substr(at, end - at), nullptr, false);
    at = end + 1;
    if (!line.is_object())
      break;
    if (line.contains("end")) {
      if (line.at("note").is_string())
        answer.note = line.at("note").get<std::string>();
      return answer;
    }
    if (line.contains("failed")) {
      Error error(line.at("error").get<std::string>());
      if (line.at("failed").is_null())
        return tl::unexpected(std::move(error));
      return tl::unexpected(stopped_at(std::move(error), line.at("failed").get<std::size_t>(), statements,
                                       answer.statements, transaction || line.at("transaction").get<bool>()));
    }
    answer.statements.push_back(statement_from_json(line));
    transaction = line.at("transaction").get<bool>();
  }
  // The runner was ended: by the limit (or its processor time, which stands behind it), or by a fault of its own.
  const std::size_t failed = answer.statements.size();
  const bool reading = failed < statements.size() && starts_with_select(statements[failed]);
  const bool killed_for_time = timed_out->load() || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU);
  const std::string reason =
      killed_for_time ? fmt::format("the statement ran longer than {} seconds and was interrupted",
                                    std::chrono::ceil<std::chrono::seconds>(limit).count())
                      : fmt::format("the SQL runner ended without an answer ({})", describe_wait_status(status));
  return tl::unexpected(
      stopped_at(failure(Step::read, reading, path, reason), failed, statements, answer.statements, transaction));
}

Result<SqlAnswer> RemoteExecutor::query_sqlite(std::string_view path, std::string_view text,
                                               std::chrono::milliseconds limit, const CancellationToken& token) {
  const std::vector<std::string_view> statements = statements_of(text);
  if (statements.empty())
    return tl::unexpected(
        failure(Step::prepare, starts_with_select(trim_ascii_space(text)), path, database::kNoStatementText));
  // The shell would bind NULL to a parameter: the text stops before the first statement that names one, which
  // is only asked to prepare, and is refused then.
  std::size_t runnable = statements.size();
  for (std::size_t i = 0; i < statements.size() && runnable == statements.size(); ++i) {
    if (parameters_named(statements[i]) > 0)
      runnable = i;
  }
  // A path beginning with "-" would be read as an option (the shell takes no "--").
  const std::string file = path.starts_with('-') ? "./" + std::string(path) : std::string(path);
  // Ends each statement's output; the text cannot know it, so no row of its own is taken for it.
  const std::string marker = fmt::format("morvane-{:016x}", thread_engine<std::mt19937_64>()());
  bool safe = true;
  auto run = [&]() -> Result<ProgramOutput> {
    // No ~/.sqliterc of the host changes the output's form; safe mode refuses extensions, ATTACH and the shell's
    // own file functions; -bail stops the text at its first failure.
    std::vector<std::string> argv{"sqlite3", "-init", "/dev/null"};
    if (safe)
      argv.emplace_back("-safe");
    for (std::string_view option : {"-bail", "-quote", "-header", "-cmd", ".explain off"})
      argv.emplace_back(option);
    argv.push_back(file);
    // A leading space: a statement is never read as an option or a dot-command (".shell" runs a program). Before
    // each statement its program (a statement that does not prepare stops there, before anything of it ran) and,
    // for a SELECT, its column names, which the shell prints only over rows; after it, the rows it changed.
    for (std::size_t i = 0; i < std::min(runnable + 1, statements.size()); ++i) {
      argv.push_back(" EXPLAIN " + std::string(statements[i]));
      if (i == runnable)
        break;
      if (starts_with_select(statements[i]))
        argv.push_back(" " + database::column_names_query(statements[i]));
      argv.push_back(" " + std::string(statements[i]));
      argv.push_back(fmt::format(" {}, '{}' AS \"{}\"", database::kChangeCountsQuery, marker, marker));
    }
    auto ran = run_program(argv, std::string(), std::chrono::ceil<std::chrono::seconds>(limit), token);
    if (!ran && ran.error().kind == ErrorKind::not_started)
      return tl::unexpected(failure(Step::open, starts_with_select(statements.front()), path, ran.error().message));
    return ran;
  };

  auto ran = MORVANE_TRY(run());
  std::size_t refused_extension = statements.size();
  if (ran.exit_code != 0 && ran.stdout.empty() && ran.stderr.find("unknown option") != std::string::npos) {
    // A shell older than safe mode cannot refuse extensions: the text stops before a statement naming the loading
    // function, which is refused, and the others run without it.
    for (std::size_t i = 0; i < runnable; ++i) {
      if (names_extension_loading(statements[i])) {
        runnable = refused_extension = i;
        break;
      }
    }
    safe = false;
    ran = MORVANE_TRY(run());
  }

  Records answered = read_records(ran.stdout);
  const auto& records = answered.records;
  constexpr std::string_view cut_short = "the host's sqlite3 answered more than an SSH command may";
  SqlAnswer answer;
  AnswerBudget budget;
  bool transaction = false;
  std::uint64_t total_changes = 0;
  const auto stop = [&](Error error, std::size_t failed) {
    return tl::unexpected(stopped_at(std::move(error), failed, statements, answer.statements, transaction));
  };
  const auto take_rows = [&](SqlStatementAnswer& own, std::size_t from, std::size_t to) {
    budget.next_statement();
    for (std::size_t r = from; r < to && own.rows.size() + budget.rows_left_out() < kSqlRowLimit; ++r)
      budget.take(records[r], own.rows);
  };
  std::size_t at = 0;
  for (std::size_t i = 0; i < runnable; ++i) {
    const bool reading = starts_with_select(statements[i]);
    const Plan plan = read_plan(records, at);
    if (plan.after <= at + 1)
      return stop(shell_failure(Step::prepare, reading, path, ran.stderr), i);
    at = plan.after;
    SqlStatementAnswer own;
    own.statement = std::string(statements[i]);
    if (reading && at < records.size()) {
      own.columns = names_of(records[at]);
      at += 2;
    }
    const auto is_marker = [&](const Record& record) { return record.size() == 3 && record[2] == SqlValue(marker); };
    const auto end = std::find_if(records.begin() + static_cast<std::ptrdiff_t>(std::min(at, records.size())),
                                  records.end(), is_marker);
    const auto ended = static_cast<std::size_t>(end - records.begin());
    if (ended + 1 >= records.size()) {
      // A long SELECT that filled the answer before the cut is still answered, if it was the last statement.
      if (answered.cut && reading && i + 1 == statements.size() && at < ended) {
        own.columns = names_of(records[at]);
        take_rows(own, at + 1, ended);
        if (own.rows.size() >= kSqlRowLimit) {
          answer.statements.push_back(std::move(own));
          answer.note = budget.note();
          return answer;
        }
      }
      return stop(answered.cut ? failure(Step::read, reading, path, cut_short)
                               : shell_failure(Step::read, reading, path, ran.stderr),
                  i);
    }
    const Record& counts = records[ended + 1];
    const auto changed = static_cast<std::uint64_t>(std::max<std::int64_t>(0, integer_of(counts[1])));
    // The library's count is that of the last INSERT, UPDATE or DELETE: a statement of another kind after one
    // changed none.
    if (changed != total_changes)
      own.rows_affected = static_cast<std::uint64_t>(std::max<std::int64_t>(0, integer_of(counts[0])));
    if (ended > at) {
      if (!reading && !plan.writes && changed == total_changes && statements.size() == 1)
        return stop(
            failure(Step::execute, reading, path, "the statement returns rows; use a statement beginning with SELECT"),
            i);
      own.columns = names_of(records[at]);
      take_rows(own, at + 1, ended);
    }
    total_changes = changed;
    transaction = transaction_after(transaction, statements[i]);
    answer.statements.push_back(std::move(own));
    at = ended + 2;
  }
  if (runnable < statements.size()) {
    const bool reading = starts_with_select(statements[runnable]);
    if (runnable == refused_extension)
      return stop(failure(Step::read, reading, path, "not authorized"), runnable);
    if (read_plan(records, at).after <= at + 1)
      return stop(shell_failure(Step::prepare, reading, path, ran.stderr), runnable);
    return stop(failure(Step::execute, reading, path, parameters_refused(parameters_named(statements[runnable]))),
                runnable);
  }
  answer.note = budget.note();
  return answer;
}

} // namespace morvane::workspace_executor
