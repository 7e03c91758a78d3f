// Result formatters of the tools that lint, test, measure and query a project.

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text.hpp"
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

} // namespace

std::string format_lint(const system::LintResult& lint) {
  std::string text = fmt::format("{}: {} error(s), {} warning(s)\n", lint.linter, lint.error_count, lint.warning_count);
  if (!lint.issues.empty()) {
    text += '\n';
    for (const system::LintIssue& issue : lint.issues) {
      const std::string_view icon = severity_icon(issue.severity);
      if (issue.line)
        fmt::format_to(std::back_inserter(text), "  {} {}:{} — {}", icon, issue.file, *issue.line, issue.message);
      else
        fmt::format_to(std::back_inserter(text), "  {} {} — {}", icon, issue.file, issue.message);
      if (issue.rule)
        fmt::format_to(std::back_inserter(text), " [{}]", *issue.rule);
      text += '\n';
    }
  }
  return trimmed(std::move(text));
}

std::string format_run_tests(const system::TestResult& tests) {
  const std::uint64_t failed = tests.failed;
  const std::uint64_t total = tests.total;
  const std::int64_t exit_code = tests.exit_code;
  const std::string_view framework = tests.framework;
  // A runner that failed is never a pass. One that failed without counting a test either did not get to run them or
  // had its summary switched off by the project's settings: its exit code tells which where the runner defines it,
  // and the end of its output says why.
  std::string text;
  if (exit_code != 0 && total == 0) {
    using Kind = system::ExitMeaning::Kind;
    const auto meaning = system::exit_meaning(framework, exit_code, tests.output);
    if (!meaning)
      text = fmt::format("✗ FAILED ({}): no test counted (exit {})\n", framework, exit_code);
    else if (meaning->kind == Kind::tests_failed)
      text = fmt::format("✗ FAILED ({}): tests failed; the output holds no count of them (exit {}: {})\n", framework,
                         exit_code, meaning->text);
    else
      text = fmt::format("✗ FAILED ({}): {} (exit {}: {})\n", framework,
                         meaning->kind == Kind::not_run ? "the suite did not run" : "no test counted", exit_code,
                         meaning->text);
  } else {
    text = fmt::format("{} ({}): {}/{} passed, {} failed (exit {})\n",
                       failed == 0 && exit_code == 0 ? "✓ PASSED" : "✗ FAILED", framework, tests.passed, total, failed,
                       exit_code);
  }
  if (!tests.output.empty()) {
    text += '\n';
    const std::vector<std::string_view> lines = split_lines(tests.output, LineEnd::dropped_with_cr);
    // The last 20 lines; for a run that failed, from the runner's account of its failures on when it begins within
    // the last 200, and first the earlier lines that name failed tests, so that every failure is named.
    constexpr std::size_t kTail = 20, kFailureTail = 200, kNamed = 50;
    std::size_t from = lines.size() > kTail ? lines.size() - kTail : 0;
    if (failed > 0 || exit_code != 0) {
      const std::size_t earliest = lines.size() > kFailureTail ? lines.size() - kFailureTail : 0;
      for (std::size_t i = earliest; i < from; ++i)
        if (system::opens_failure_section(lines[i])) {
          from = i;
          break;
        }
      std::size_t named = 0, more = 0;
      for (std::size_t i = 0; i < from; ++i) {
        if (!system::names_failed_test(lines[i]))
          continue;
        if (named++ < kNamed) {
          text += lines[i];
          text += '\n';
        } else {
          ++more;
        }
      }
      if (more > 0)
        fmt::format_to(std::back_inserter(text), "... and {} more lines naming failed tests\n", more);
      if (named > 0)
        text += "...\n";
    }
    for (std::size_t i = from; i < lines.size(); ++i) {
      text += lines[i];
      text += '\n';
    }
  }
  return trimmed(std::move(text));
}

std::string format_code_metrics(const system::CodeMetrics& metrics) {
  std::string text = fmt::format("Files: {} | Total: {} lines ({} code, {} comment, {} blank)\n", metrics.total_files,
                                 metrics.total_lines, metrics.code_lines, metrics.comment_lines, metrics.blank_lines);
  if (!metrics.languages.empty()) {
    text += "\nBy language:\n";
    for (const auto& [language, stats] : metrics.languages)
      fmt::format_to(std::back_inserter(text), "  {}: {} lines, {} files\n", language, stats.lines, stats.files);
  }
  return trimmed(std::move(text));
}

std::string format_npm_list(const std::vector<system::NpmPackage>& packages) {
  if (packages.empty())
    return "No packages installed.";
  std::vector<const system::NpmPackage*> dependencies, development;
  for (const system::NpmPackage& package : packages)
    (package.dev ? development : dependencies).push_back(&package);
  std::string text = fmt::format("Dependencies: {} | DevDependencies: {}\n", dependencies.size(), development.size());
  const auto section = [&](std::string_view heading, const std::vector<const system::NpmPackage*>& listed) {
    if (listed.empty())
      return;
    fmt::format_to(std::back_inserter(text), "\n{}:\n", heading);
    for (const system::NpmPackage* package : listed)
      fmt::format_to(std::back_inserter(text), "  {}@{}\n", package->name, package->version);
  };
  section("Dependencies", dependencies);
  section("DevDependencies", development);
  return trimmed(std::move(text));
}

std::string format_npm_install(const system::NpmInstallResult& install) {
  return install.message;
}

namespace {

// One statement's answer: its rows as a table, or the rows it changed.
template <class Answer> std::string sql_answer_text(const Answer& result) {
  // A statement without a result set (an INSERT, UPDATE, DELETE, CREATE, ...) answers empty lists: its news is the
  // number of rows it changed.
  if (result.columns.empty() && result.rows.empty())
    return fmt::format("Query OK, {} row(s) affected", result.rows_affected);
  if (result.rows.empty())
    return fmt::format("No rows returned.\nColumns: {}", fmt::join(result.columns, ", "));
  const std::vector<std::string_view> names(result.columns.begin(), result.columns.end());
  // Cells by position: cells beyond the columns are left out, and a short row gives a short line.
  std::string text;
  append_table(text, names, result.rows, [&](const std::vector<nlohmann::json>& row, auto visit) {
    const std::size_t cells = std::min(row.size(), names.size());
    for (std::size_t i = 0; i < cells; ++i)
      visit(i, &row[i]);
    return true;
  });
  fmt::format_to(std::back_inserter(text), "\n{} row(s) returned", result.rows.size());
  return trimmed(std::move(text));
}

} // namespace

std::string format_sql_query(const system::SqlQueryResult& result) {
  std::string text;
  if (result.statements) {
    // Each statement of the text in turn, as the shell prints them.
    for (std::size_t i = 0; i < result.statements->size(); ++i) {
      const auto& statement = (*result.statements)[i];
      fmt::format_to(std::back_inserter(text), "{}Statement {}: {}\n{}", i == 0 ? "" : "\n\n", i + 1,
                     statement.statement, sql_answer_text(statement));
    }
  } else {
    text = sql_answer_text(result);
  }
  if (result.note)
    fmt::format_to(std::back_inserter(text), "\n{}", *result.note);
  return trimmed(std::move(text));
}

} // namespace morvane::commands::tool_formatter
