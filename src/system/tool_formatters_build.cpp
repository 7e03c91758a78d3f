// Result formatters of the tools that lint, test, measure and query a project.

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "system/tool_formatters.hpp"
#include "tools/tool_formatter_read.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

namespace {

// Full Unicode lower-casing in the root locale: under a Turkish locale "WARNING" would become "warnıng".
std::string lower_case(std::string_view text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return lowered;
}

std::string_view severity_icon(std::string_view severity) {
  const std::string lowered = lower_case(severity);
  if (lowered == "error")
    return "✗";
  if (lowered == "warning")
    return "⚠";
  return "•";
}

// The lines of a text split at line feeds: a carriage return before a line feed belongs to the line end, and a
// final line feed starts no further line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

} // namespace

Formatted format_lint(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  std::string text = fmt::format("{}: {} error(s), {} warning(s)\n", string_or(member(value, "linter"), "?"),
                                 as_count(member(value, "errorCount")), as_count(member(value, "warningCount")));
  const json* issues = member(value, "issues");
  if (issues && issues->is_array() && !issues->empty()) {
    text += '\n';
    for (const json& issue : *issues) {
      const std::string_view icon = severity_icon(string_or(member(issue, "severity"), "?"));
      const std::string_view file = string_or(member(issue, "file"), "?");
      const std::string_view message = string_or(member(issue, "message"), "");
      if (const auto line = as_exact_count(member(issue, "line")))
        fmt::format_to(std::back_inserter(text), "  {} {}:{} — {}", icon, file, *line, message);
      else
        fmt::format_to(std::back_inserter(text), "  {} {} — {}", icon, file, message);
      if (const auto rule = as_string(member(issue, "rule")))
        fmt::format_to(std::back_inserter(text), " [{}]", *rule);
      text += '\n';
    }
  }
  return trimmed(std::move(text));
}

Formatted format_run_tests(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  const std::uint64_t failed = as_count(member(value, "failed"));
  const std::uint64_t total = as_count(member(value, "total"));
  const std::int64_t exit_code = as_signed(member(value, "exitCode"));
  const std::string_view framework = string_or(member(value, "framework"), "?");
  // A runner that failed is never a pass, and one that failed without counting a test did not get to run them:
  // the end of its output says why.
  std::string text = exit_code != 0 && total == 0
                         ? fmt::format("✗ FAILED ({}): the suite did not run (exit {})\n", framework, exit_code)
                         : fmt::format("{} ({}): {}/{} passed, {} failed (exit {})\n",
                                       failed == 0 && exit_code == 0 ? "✓ PASSED" : "✗ FAILED", framework,
                                       as_count(member(value, "passed")), total, failed, exit_code);
  if (const auto output = non_empty_string(member(value, "output"))) {
    text += '\n';
    const std::vector<std::string_view> lines = lines_of(*output);
    for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) {
      text += lines[i];
      text += '\n';
    }
  }
  return trimmed(std::move(text));
}

Formatted format_code_metrics(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  std::string text = fmt::format("Files: {} | Total: {} lines ({} code, {} comment, {} blank)\n",
                                 as_count(member(value, "totalFiles")), as_count(member(value, "totalLines")),
                                 as_count(member(value, "codeLines")), as_count(member(value, "commentLines")),
                                 as_count(member(value, "blankLines")));
  const json* languages = member(value, "languages");
  if (languages && languages->is_array() && !languages->empty()) {
    text += "\nBy language:\n";
    // Name, lines and files each under either of two keys; the first key decides when the entry has it.
    for (const json& language : *languages)
      fmt::format_to(std::back_inserter(text), "  {}: {} lines, {} files\n",
                     string_or(member_or(language, "language", "name"), "?"),
                     as_count(member_or(language, "lines", "totalLines")),
                     as_count(member_or(language, "files", "fileCount")));
  }
  return trimmed(std::move(text));
}

Formatted format_npm_list(const json& value) {
  if (!value.is_array())
    return std::nullopt;
  if (value.empty())
    return "No packages installed.";
  std::vector<const json*> dependencies, development;
  for (const json& package : value)
    (is_true(member(package, "dev")) ? development : dependencies).push_back(&package);
  std::string text = fmt::format("Dependencies: {} | DevDependencies: {}\n", dependencies.size(), development.size());
  const auto section = [&](std::string_view heading, const std::vector<const json*>& packages) {
    if (packages.empty())
      return;
    fmt::format_to(std::back_inserter(text), "\n{}:\n", heading);
    for (const json* package : packages)
      fmt::format_to(std::back_inserter(text), "  {}@{}\n", string_or(member(*package, "name"), "?"),
                     string_or(member(*package, "version"), "?"));
  };
  section("Dependencies", dependencies);
  section("DevDependencies", development);
  return trimmed(std::move(text));
}

Formatted format_npm_install(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  if (const auto message = as_string(member(value, "message")))
    return std::string(*message);
  if (is_true(member(value, "success")))
    return "✓ Packages installed successfully";
  return std::nullopt;
}

Formatted format_sql_query(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  const json* columns = member(value, "columns");
  const json* rows = member(value, "rows");
  // A statement without a result set (an INSERT, UPDATE, DELETE, CREATE, ...) answers empty lists: its news is the
  // number of rows it changed.
  if (!columns || !columns->is_array() || !rows || !rows->is_array() || (columns->empty() && rows->empty()))
    return fmt::format("Query OK, {} row(s) affected", as_count(member(value, "rowsAffected")));
  if (rows->empty()) {
    std::string text = "No rows returned.\nColumns: ";
    append_joined_strings(text, *columns, ", ");
    return text;
  }
  std::vector<std::string_view> names;
  for (const json& column : *columns)
    names.push_back(column.is_string() ? std::string_view(column.get_ref<const std::string&>()) : "?");
  // Cells by position: a row that is not an array gives no line, cells beyond the columns are left out, and a
  // short row gives a short line.
  std::string text;
  append_table(text, names, *rows, [&](const json& row, auto visit) {
    if (!row.is_array())
      return false;
    const std::size_t cells = std::min(row.size(), names.size());
    for (std::size_t i = 0; i < cells; ++i)
      visit(i, &row[i]);
    return true;
  });
  fmt::format_to(std::back_inserter(text), "\n{} row(s) returned", rows->size());
  return trimmed(std::move(text));
}

} // namespace morvane::commands::tool_formatter
