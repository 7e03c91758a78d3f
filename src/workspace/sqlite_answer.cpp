/*
 * Turns a text of SQL into single statements and the results of running them into a bounded answer
 * or a worded failure. The pieces returned by statements_of are views into the caller's text, so
 * that text must outlive them, also when stopped_at quotes them later. Rows go through one
 * AnswerBudget, whose byte count runs on across the statements while next_statement only moves the
 * mark for counting left-out rows. A failure is worded by its step first and then extended by
 * stopped_at with its place in the text. The JSON pair at the end is symmetrical: what one writes
 * for a value, the other must recognise by its shape.
 */
#include "workspace/sqlite_answer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "storage/statement_text.hpp"

namespace morvane::workspace_executor {

namespace {

using nlohmann::json;

// A character of a name or keyword as the library's tokenizer reads one ("$" included, as in `a$b`).
bool name_character(char c) {
  // The cast comes first because isalnum is undefined for a negative char; bytes from 0x80 up, the
  // parts of a multi-byte character, all count as name characters.
  const auto byte = static_cast<unsigned char>(c);
  return std::isalnum(byte) != 0 || c == '_' || c == '$' || byte >= 0x80;
}

// A statement as a line of a failure's text: its first line, cut.
std::string shown(std::string_view statement) {
  constexpr std::size_t kShown = 200;
  std::string_view line = statement.substr(0, statement.find('\n'));
  // Cut when the first line is over 200 bytes or when more lines follow it, so "SELECT 1\nFROM t"
  // shows as its first line with the ellipsis.
  const bool cut = line.size() > kShown || line.size() < statement.size();
  line = line.substr(0, utf8_floor(line, kShown));
  return fmt::format("`{}{}`", utf8_lossy(line), cut ? " …" : "");
}

// Columns decide the wording: a statement that changes rows and also returns some is told with
// both counts.
std::string summary(const SqlStatementAnswer& answer) {
  if (answer.columns.empty())
    return fmt::format("{} row(s) affected", answer.rows_affected);
  if (answer.rows_affected > 0)
    return fmt::format("{} row(s) returned, {} row(s) affected", answer.rows.size(), answer.rows_affected);
  return fmt::format("{} row(s) returned", answer.rows.size());
}

} // namespace

// Leading white space is not skipped, so callers pass a trimmed statement.
bool starts_with_select(std::string_view statement) {
  constexpr std::string_view select = "select";
  return statement.size() >= select.size() && ascii_lowercase(statement.substr(0, select.size())) == select;
}

std::vector<std::string_view> statements_of(std::string_view text) {
  std::vector<std::string_view> statements;
  for (;;) {
    const std::string_view statement = database::first_statement(text);
    if (statement.empty())
      return statements;
    statements.push_back(trim_ascii_space(statement));
    // Advances by the untrimmed statement, measured from where it lies inside `text`; this holds
    // because first_statement answers a view into the same buffer. Taking the trimmed length
    // instead would leave part of the statement to be read again.
    text.remove_prefix(static_cast<std::size_t>(statement.data() - text.data()) + statement.size());
  }
}

// One pass that steps over comments, quoted text and bracketed names, so a "?" inside them is not
// counted. A bare "?" takes the number after the highest so far, "?NNN" its own number, and a name
// the next number at its first appearance only: "?5, :x, ?, :x" gives 5, 6, 7 and 6 again, so the
// answer is 7.
std::int64_t parameters_named(std::string_view sql) {
  std::int64_t highest = 0;
  std::vector<std::string_view> names;
  std::size_t at = 0;
  const auto skip_to = [&](std::string_view end, std::size_t from) {
    const std::size_t found = sql.find(end, from);
    at = found == std::string_view::npos ? sql.size() : found + end.size();
  };
  while (at < sql.size()) {
    const char c = sql[at];
    const char next = at + 1 < sql.size() ? sql[at + 1] : '\0';
    if (c == '-' && next == '-') {
      skip_to("\n", at + 2);
    } else if (c == '/' && next == '*') {
      skip_to("*/", at + 2);
    } else if (c == '\'' || c == '"' || c == '`') {
      // A doubled quote stands for itself inside the quotes.
      std::size_t end = at + 1;
      // Stops at a quote that is not followed by another; without a closing quote it runs to the
      // end of the text, which also ends the outer loop.
      while (end < sql.size() && (sql[end] != c || (end + 1 < sql.size() && sql[end + 1] == c)))
        end += sql[end] == c ? 2 : 1;
      at = end + 1;
    } else if (c == '[') {
      skip_to("]", at + 1);
    } else if (c == '?') {
      std::size_t end = at + 1;
      while (end < sql.size() && std::isdigit(static_cast<unsigned char>(sql[end])) != 0)
        ++end;
      if (end == at + 1) {
        ++highest;
      } else {
        // At most 12 digits are parsed, which always fit in 64 bits, so a long run of digits
        // cannot overflow.
        const auto number = parse_decimal<std::int64_t>(sql.substr(at + 1, std::min<std::size_t>(end - at - 1, 12)));
        highest = std::max(highest, number.value_or(0));
        names.push_back(sql.substr(at, end - at));
      }
      at = end;
    } else if (c == ':' || c == '@' || c == '$' || c == '#') {
      // "::" belongs to the name, so "$a::b" is one parameter and not two.
      std::size_t end = at + 1;
      while (end < sql.size() && (name_character(sql[end]) || sql.substr(end, 2) == "::"))
        end += sql[end] == ':' ? 2 : 1;
      const std::string_view name = sql.substr(at, end - at);
      if (end > at + 1 && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
        ++highest;
      }
      at = std::max(end, at + 1);
    } else if (name_character(c)) {
      // The whole word is consumed at once, so the "$b" in `a$b` is not taken for a parameter.
      while (at < sql.size() && name_character(sql[at]))
        ++at;
    } else {
      ++at;
    }
  }
  return highest;
}

std::string parameters_refused(std::int64_t needed) {
  return fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", needed);
}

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

// `failed` is checked against the size before it is used as an index, which also keeps the count
// of later statements from wrapping. With `failed` 1 of 4 statements, the text says statement 2 of
// 4 and that 2 after it did not run.
Error stopped_at(Error error, std::size_t failed, const std::vector<std::string_view>& statements,
                 const std::vector<SqlStatementAnswer>& done, bool transaction_open) {
  if (statements.size() <= 1 || failed >= statements.size())
    return error;
  auto out = std::back_inserter(error.message);
  fmt::format_to(out, "\nThe text stopped at its statement {} of {}, {}", failed + 1, statements.size(),
                 shown(statements[failed]));
  const std::size_t after = statements.size() - failed - 1;
  if (after > 0)
    fmt::format_to(out, "; the {} after it did not run", after);
  if (done.empty()) {
    fmt::format_to(out, ". Nothing ran before it.");
  } else {
    fmt::format_to(out, ". Before it ran:");
    for (std::size_t i = 0; i < done.size(); ++i)
      fmt::format_to(out, "\n{}. {}: {}", i + 1, shown(done[i].statement), summary(done[i]));
  }
  if (transaction_open)
    fmt::format_to(out, "\nThe transaction the text had begun was rolled back: what ran in it was undone.");
  return error;
}

std::string AnswerBudget::text(std::string_view text) {
  // `used_` can pass the answer's bound, since a number or NULL adds 8 without a check; the inner
  // min keeps the unsigned subtraction from wrapping and leaves a limit of 0.
  const std::size_t limit = std::min(kSqlValueBytes, kSqlAnswerBytes - std::min(used_, kSqlAnswerBytes));
  if (text.size() <= limit) {
    // An empty text takes a cell of the answer all the same.
    used_ += std::max<std::size_t>(text.size(), 8);
    return utf8_lossy(text);
  }
  // With a limit of 10 and a character spanning bytes 9 and 10 of a 25-byte text, 9 bytes are kept
  // and 16 are reported as left out.
  const std::size_t kept = utf8_floor(text, limit);
  used_ += kept;
  return fmt::format("{}... [{} bytes left out]", utf8_lossy(text.substr(0, kept)), text.size() - kept);
}

void AnswerBudget::take(std::vector<SqlValue> row, std::vector<std::vector<SqlValue>>& rows) {
  // Checked once per row: a row begun with room left is kept with all its columns, its later texts
  // cut down to nothing if the budget runs out midway.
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

// The totals cover all statements so far, as next_statement does not reset them.
std::optional<std::string> AnswerBudget::note() const {
  if (rows_left_out_ == 0)
    return std::nullopt;
  return fmt::format("The answer was cut at {} bytes: {} more row(s) holding {} bytes were left out.", kSqlAnswerBytes,
                     rows_left_out_, bytes_left_out_);
}

json statement_to_json(const SqlStatementAnswer& answer) {
  struct Visit {
    json operator()(std::monostate) const { return nullptr; }
    json operator()(std::int64_t number) const { return number; }
    // JSON has no infinities: a real that is none travels as its name.
    json operator()(double number) const {
      if (std::isfinite(number))
        return number;
      return json{{"real", std::isnan(number) ? "nan" : number > 0 ? "inf" : "-inf"}};
    }
    json operator()(const std::string& text) const { return text; }
    json operator()(const SqlBlob& blob) const { return json{{"blob", blob.bytes}}; }
  };
  // Starts as an array so that a statement without rows writes [] and not null.
  json rows = json::array();
  for (const auto& row : answer.rows) {
    json values = json::array();
    for (const auto& value : row)
      values.push_back(std::visit(Visit{}, value));
    rows.push_back(std::move(values));
  }
  return json{{"statement", answer.statement},
              {"columns", answer.columns},
              {"rows", std::move(rows)},
              {"rowsAffected", answer.rows_affected}};
}

// A missing key or a value of the wrong type throws. Other keys are ignored; the local
// query_sqlite reads "transaction" from the same line itself.
SqlStatementAnswer statement_from_json(const json& line) {
  SqlStatementAnswer answer;
  answer.statement = line.at("statement").get<std::string>();
  answer.columns = line.at("columns").get<std::vector<std::string>>();
  answer.rows_affected = line.at("rowsAffected").get<std::uint64_t>();
  for (const auto& row : line.at("rows")) {
    std::vector<SqlValue> values;
    values.reserve(row.size());
    for (const auto& value : row) {
      // Integers are tested before numbers because is_number is true for both; the other way round
      // every integer would come back as a real. Objects are left for last: "blob" carries a size,
      // and otherwise "real" names nan, inf or -inf.
      if (value.is_null())
        values.emplace_back(std::monostate{});
      else if (value.is_number_integer())
        values.emplace_back(value.get<std::int64_t>());
      else if (value.is_number())
        values.emplace_back(value.get<double>());
      else if (value.is_string())
        values.emplace_back(value.get<std::string>());
      else if (value.contains("blob"))
        values.emplace_back(SqlBlob{value.at("blob").get<std::uint64_t>()});
      else
        values.emplace_back(value.at("real") == "nan" ? NAN : value.at("real") == "inf" ? HUGE_VAL : -HUGE_VAL);
    }
    answer.rows.push_back(std::move(values));
  }
  return answer;
}

} // namespace morvane::workspace_executor
