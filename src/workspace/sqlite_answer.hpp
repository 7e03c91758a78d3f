#pragma once

// What both ways of running the SQL tool's text share: the answer's bounds, the split of a text into statements, the
// wording of a failure and of a text stopped by one, and the form in which the local runner hands its answers to
// the program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "workspace/workspace_programs.hpp"

namespace morvane::workspace_executor {

// The address space the process that runs a text on this machine may take: a statement that would build more fails
// with "out of memory", and this program's own memory does not grow with it. Reading a stored value of 100 MB in an
// ORDER BY takes about 600 MB (the sorter's copy and the row's).
inline constexpr std::uint64_t kSqlMemoryBytes = 768ULL << 20;

// A statement is read for its rows when its text begins with "select", in any case; every other one is run for the
// rows it changes.
bool starts_with_select(std::string_view statement);

// The statements of `text` in order, each trimmed of surrounding white space, as the sqlite3 shell takes them apart
// (a semicolon inside a string, a comment or a trigger's body ends none); empty statements are passed over.
std::vector<std::string_view> statements_of(std::string_view text);

// The highest parameter number `statement` names (`?`, `?NNN`, `:name`, `@name`, `$name`), as the library numbers
// them; 0 when it names none. Read from the text alone, so it can be told before the statement reaches a shell that
// would bind NULL to each.
std::int64_t parameters_named(std::string_view statement);

// Statements run without parameters; one that names some is refused before it runs, with this text.
std::string parameters_refused(std::int64_t needed);

// What a failure of the tool is told as, by the step that failed; a reading statement (one beginning with "select")
// and a changing one word them apart.
enum class Step { open, prepare, execute, read };
Error failure(Step step, bool reading, std::string_view path, std::string_view message);

// The failure of statement `failed` (from 0) of a text of several statements: the statement's own failure, then
// which statement it was, what ran before it and, when a transaction of the text was open, that it was rolled back.
// A text of one statement answers the statement's failure alone.
Error stopped_at(Error error, std::size_t failed, const std::vector<std::string_view>& statements,
                 const std::vector<SqlStatementAnswer>& done, bool transaction_open);

// What an answer may still take, and what it has left out: a value of 100 MB is shown as its first bytes, and the
// rows past the answer's bytes as a count in its note, so neither the program nor the model's context holds them.
// One budget serves every statement of a text.
class AnswerBudget {
public:
  // `text` as the answer holds it: bytes that are not UTF-8 as U+FFFD, cut at a character boundary to what the
  // value and the answer may still take, with the bytes left out said after it.
  std::string text(std::string_view text);
  // A value that is no text: NULL, a number or a blob's size, each a few bytes of the answer.
  void other() { used_ += 8; }
  bool full() const { return used_ >= kSqlAnswerBytes; }
  // A row the answer had no room for, by the bytes its values hold.
  void leave_out(std::uint64_t bytes) {
    ++rows_left_out_;
    bytes_left_out_ += bytes;
  }
  // Rows left out of the current statement's answer.
  std::size_t rows_left_out() const { return rows_left_out_ - rows_left_out_before_; }
  // The next statement's rows are counted from none.
  void next_statement() { rows_left_out_before_ = rows_left_out_; }
  // A row read whole (the host's sqlite3 answered it): kept with its texts cut, or left out once the answer is full.
  void take(std::vector<SqlValue> row, std::vector<std::vector<SqlValue>>& rows);
  std::optional<std::string> note() const;

private:
  std::size_t used_ = 0;
  std::size_t rows_left_out_ = 0;
  std::size_t rows_left_out_before_ = 0;
  std::uint64_t bytes_left_out_ = 0;
};

// The local runner's answers travel to the program as JSON, one line per statement: these read and write one.
nlohmann::json statement_to_json(const SqlStatementAnswer& answer);
SqlStatementAnswer statement_from_json(const nlohmann::json& line);

} // namespace morvane::workspace_executor
