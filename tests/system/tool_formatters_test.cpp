// The system tools' results as the model reads them, each tool reached by its name through the family's rows.

#include <unicode/locid.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/rendering.hpp"
#include "system/code_metrics.hpp"
#include "system/env_vars.hpp"
#include "system/file_compare.hpp"
#include "system/http_request.hpp"
#include "system/lint.hpp"
#include "system/memory_store.hpp"
#include "system/npm.hpp"
#include "system/processes.hpp"
#include "system/sql_query.hpp"
#include "system/test_runner.hpp"
#include "system/tool_rows.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace {

namespace sys = morvane::commands::system;
using Case = morvane::test_support::RenderCase;
using morvane::commands::tool_executor::Acknowledgement;
using morvane::commands::tool_executor::ToolTable;
using morvane::commands::tool_executor::ToolValue;
using morvane::test_support::render;
using morvane::test_support::repeat;
using morvane::test_support::unchanged;
using nlohmann::json;

// Headers "h01" to "h{count}", each with the value "v".
std::map<std::string, std::string> headers(int count) {
  // The map orders its keys as plain strings, which is the order in which the expected text lists
  // the headers.
  std::map<std::string, std::string> made;
  // Numbers below 10 get a leading zero so that string order matches number order: without it
  // "h10" would sort before "h2". With a count of 12, h01 to h10 are expected in the text and h11
  // and h12 fall under "... (2 more)".
  for (int i = 1; i <= count; ++i)
    made[std::string("h") + (i < 10 ? "0" : "") + std::to_string(i)] = "v";
  return made;
}

// Builds the value for the http_request rows. The body comes before the headers here because more
// rows give a body than headers. With no status text a space still follows the number when more
// text comes after it, as in "HTTP 200 \nHeaders:", while a bare status ends as "HTTP 200" with no
// space.
ToolValue response(std::uint16_t status, std::string body, std::map<std::string, std::string> given = {},
                   std::string status_text = "") {
  // The record is filled by position, and its order differs from the parameters': status, status
  // text, headers, body, then a last field left empty here. Headers and body must stay in this
  // order.
  return ToolValue(sys::HttpResponse{status, std::move(status_text), std::move(given), std::move(body), ""});
}

// Builds one saved memory for the list_memory and recall_memory rows. A category is shown in
// brackets after the value, as in "k = v [pref]"; a missing category and an empty one both give a
// line without brackets.
sys::Memory memory(std::string key, std::string value, std::optional<std::string> category = std::nullopt) {
  // The last two fields are the same for each memory made here and appear in none of the expected
  // texts.
  return sys::Memory{std::move(key), std::move(value), std::move(category), "/w", 1};
}

// The rows of the system family.
const ToolTable& family_tools() {
  // The function that adds the rows is a template argument, so the table is picked at compile
  // time. It is handed out by reference and must outlive this call, since the tests read it after
  // the return.
  return morvane::test_support::family_table<&morvane::system::add_tools>();
}

// One case is a row of the two tables below: a name, the tool's name, the value the tool gave, and
// either the expected text or the unchanged marker, for a value that no formatter turns into text.
class Render : public ::testing::TestWithParam<Case> {};

// The one body run for the rows of both tables. Covering another result takes a new row, not a new
// test.
TEST_P(Render, GivesTextOrTheResultUnchanged) {
  morvane::test_support::expect_rendered(family_tools(), GetParam());
}

// Build, test and query tools.
const Case build_cases[] = {
    {"lint_clean", "lint", ToolValue(sys::LintResult{.linter = "eslint"}), "eslint: 0 error(s), 0 warning(s)"},
    {"lint_issues", "lint",
     ToolValue(
         sys::LintResult{.linter = "clippy",
                         .error_count = 1,
                         .warning_count = 1,
                         .issues = {{.severity = "Error", .file = "a.rs", .line = 3, .message = "bad", .rule = "E1"},
                                    {.severity = "WARNING", .file = "b.rs", .message = "meh"},
                                    {.severity = "info", .file = "c.rs", .message = "fyi", .rule = ""},
                                    {.severity = "note", .file = "d.rs", .message = ""}}}),
     "clippy: 1 error(s), 1 warning(s)\n\n  ✗ a.rs:3 — bad [E1]\n  ⚠ b.rs — meh\n  • c.rs — fyi []\n  • d.rs —"},
    {"run_tests_failed_exit_without_failures", "run_tests",
     ToolValue(sys::TestResult{.framework = "jest", .passed = 3, .failed = 0, .total = 3, .exit_code = 1}),
     "✗ FAILED (jest): 3/3 passed, 0 failed (exit 1)"},
    {"run_tests_did_not_run", "run_tests",
     ToolValue(
         sys::TestResult{.framework = "pytest", .exit_code = 2, .output = "E   SyntaxError\n== 1 error in 0.1s ==\n"}),
     "✗ FAILED (pytest): the suite did not run (exit 2: pytest was interrupted, as by an error while collecting)\n\n"
     "E   SyntaxError\n== 1 error in 0.1s =="},
    {"run_tests_failed_without_a_summary", "run_tests",
     ToolValue(sys::TestResult{.framework = "pytest", .exit_code = 1, .output = "FAILED t.py::test_a - assert 0\n"}),
     "✗ FAILED (pytest): tests failed; the output holds no count of them (exit 1: pytest ran the tests and some "
     "failed)\n\nFAILED t.py::test_a - assert 0"},
    {"run_tests_without_pytest", "run_tests",
     ToolValue(sys::TestResult{.framework = "pytest", .exit_code = 1, .output = "\npython3: No module named pytest\n"}),
     "✗ FAILED (pytest): the suite did not run (exit 1: python3 has no pytest module)\n\n\npython3: No module named "
     "pytest"},
    {"run_tests_exit_unclear", "run_tests", ToolValue(sys::TestResult{.framework = "jest", .exit_code = 1}),
     "✗ FAILED (jest): no test counted (exit 1: failing tests, or a suite that could not run)"},
    {"run_tests_exit_unknown", "run_tests", ToolValue(sys::TestResult{.framework = "cargo", .exit_code = 3}),
     "✗ FAILED (cargo): no test counted (exit 3)"},
    // A failed run: the failed tests named before the last lines, then the failure section from its heading.
    {"run_tests_failures_named", "run_tests",
     [] {
       std::string lines = "t.py::test_a FAILED [  1%]\n";
       // Passing lines part the two failures. None of them is expected in the text, which shows
       // that the lines are picked out and not copied as a block.
       for (int i = 1; i <= 60; ++i)
         lines += "t.py::test_n[" + std::to_string(i) + "] PASSED\n";
       lines += "t.py::test_b FAILED [ 50%]\n";
       for (int i = 61; i <= 120; ++i)
         lines += "t.py::test_n[" + std::to_string(i) + "] PASSED\n";
       // From this heading on the output is expected whole.
       lines += "=== FAILURES ===\n";
       // Thirty traces with the heading and the summary make 32 lines, more than the twenty that
       // run_tests_last_20_lines expects. A plain cut to the last twenty would begin at "E trace
       // 12" and lose the heading.
       for (int i = 1; i <= 30; ++i)
         lines += "E trace " + std::to_string(i) + "\n";
       lines += "== 2 failed, 120 passed in 1.0s ==\n";
       // The counts are set by hand to agree with the output above: 60 + 60 passed and 2 failed
       // make 122. The first line of the text, "120/122 passed, 2 failed", gives these same
       // figures.
       return ToolValue(sys::TestResult{
           .framework = "pytest", .passed = 120, .failed = 2, .total = 122, .exit_code = 1, .output = lines});
     }(),
     [] {
       // The status line comes first, then the two failed tests in output order, then "..." for
       // the lines left out before the failure section.
       std::string text = "✗ FAILED (pytest): 120/122 passed, 2 failed (exit 1)\n\n"
                          "t.py::test_a FAILED [  1%]\nt.py::test_b FAILED [ 50%]\n...\n=== FAILURES ===\n";
       for (int i = 1; i <= 30; ++i)
         text += "E trace " + std::to_string(i) + "\n";
       // The output ends in a line break but the expected text does not, so the break at the end
       // must be trimmed.
       return text + "== 2 failed, 120 passed in 1.0s ==";
     }()},
    {"run_tests_failed", "run_tests",
     ToolValue(
         sys::TestResult{
             .framework = "cargo", .passed = 1, .failed = 2, .total = 3, .exit_code = -1, .output = "a\r\nb\r\n"}),
     "✗ FAILED (cargo): 1/3 passed, 2 failed (exit -1)\n\na\nb"},
    {"run_tests_passed", "run_tests", ToolValue(sys::TestResult{.framework = "cargo", .passed = 2, .total = 2}),
     "✓ PASSED (cargo): 2/2 passed, 0 failed (exit 0)"},
    {"run_tests_last_20_lines", "run_tests",
     [] {
       std::string lines;
       // Twenty-five lines, five more than are kept, so that l1 to l5 must drop out.
       for (int i = 1; i <= 25; ++i)
         lines += "l" + std::to_string(i) + "\n";
       // Counts and exit code are left at their defaults. The text then reads PASSED with 0/0,
       // whereas the rows above with no counts but an exit code other than zero read FAILED.
       return ToolValue(sys::TestResult{.framework = "pytest", .output = lines});
     }(),
     [] {
       std::string text = "✓ PASSED (pytest): 0/0 passed, 0 failed (exit 0)\n\n";
       // The first line kept is 25 - 20 + 1 = 6. The break after l25 is left off because the text
       // ends without one.
       for (int i = 6; i <= 25; ++i)
         text += "l" + std::to_string(i) + (i < 25 ? "\n" : "");
       return text;
     }()},
    {"code_metrics", "code_metrics",
     ToolValue(sys::CodeMetrics{.total_files = 3,
                                .total_lines = 100,
                                .code_lines = 80,
                                .comment_lines = 15,
                                .blank_lines = 5,
                                .languages = {{"TOML", {1, 10}}, {"Rust", {2, 90}}}}),
     "Files: 3 | Total: 100 lines (80 code, 15 comment, 5 blank)\n\nBy language:\n  Rust: 90 lines, 2 files\n"
     "  TOML: 10 lines, 1 files"},
    {"code_metrics_empty_folder", "code_metrics", ToolValue(sys::CodeMetrics{}),
     "Files: 0 | Total: 0 lines (0 code, 0 comment, 0 blank)"},
    {"npm_list", "npm_list",
     ToolValue(std::vector<sys::NpmPackage>{{"a", "1.0.0", false}, {"b", "2.0.0", true}, {"c", "3.0.0", false}}),
     "Dependencies: 2 | DevDependencies: 1\n\nDependencies:\n  a@1.0.0\n  c@3.0.0\n\nDevDependencies:\n  b@2.0.0"},
    {"npm_list_only_dev", "npm_list", ToolValue(std::vector<sys::NpmPackage>{{"a", "1", true}, {"b", "2", true}}),
     "Dependencies: 0 | DevDependencies: 2\n\nDevDependencies:\n  a@1\n  b@2"},
    {"npm_list_empty", "npm_list", ToolValue(std::vector<sys::NpmPackage>{}), "No packages installed."},
    {"npm_install", "npm_install",
     ToolValue(sys::NpmInstallResult{.message = "Installed 1 package(s): left-pad", .output = "added 1 package"}),
     "Installed 1 package(s): left-pad"},
    {"sql_change", "sql_query", ToolValue(sys::SqlQueryResult{.rows_affected = 3}), "Query OK, 3 row(s) affected"},
    {"sql_no_rows", "sql_query", ToolValue(sys::SqlQueryResult{.columns = {"id", "name"}}),
     "No rows returned.\nColumns: id, name"},
    // Cells beyond the columns are left out; a short row gives a short line.
    {"sql_table", "sql_query",
     ToolValue(
         sys::SqlQueryResult{.columns = {"a", "b", "c"}, .rows = {{nullptr, "x", 1.5}, {10, "ü", true, "extra"}, {1}}}),
     "| a    | b  | c    |\n|------|----|------|\n| NULL | x  | 1.5  |\n| 10   | ü  | true |\n| 1    |\n\n"
     "3 row(s) returned"},
    // A text of several statements: each in turn, the note after them all.
    {"sql_statements", "sql_query",
     ToolValue(sys::SqlQueryResult{
         .rows_affected = 2,
         .statements =
             std::vector<sys::SqlStatementResult>{{.statement = "DELETE FROM t;", .rows_affected = 2},
                                                  {.statement = "SELECT n FROM t;", .columns = {"n"}},
                                                  {.statement = "SELECT 1 AS a;", .columns = {"a"}, .rows = {{1}}}},
         .note = "The answer was cut."}),
     "Statement 1: DELETE FROM t;\nQuery OK, 2 row(s) affected\n\nStatement 2: SELECT n FROM t;\nNo rows returned.\n"
     "Columns: n\n\nStatement 3: SELECT 1 AS a;\n| a |\n|---|\n| 1 |\n\n1 row(s) returned\nThe answer was cut."},
    // The comparison is read as its record.
    {"diff_files", "diff_files", ToolValue(sys::DiffFilesResult{.diff = "--- a", .added_lines = 1}), unchanged},
};
// No name generator is given, so GoogleTest numbers the cases by their place in the array, from 0.
// A row put in the middle shifts the numbers of those after it, which matters to a filter that
// picks a case by number.
INSTANTIATE_TEST_SUITE_P(Build, Render, ::testing::ValuesIn(build_cases));

// System, network and memory tools.
const Case system_cases[] = {
    {"http_minimal", "http_request", response(200, ""), "HTTP 200"},
    {"http_headers_and_body", "http_request", response(404, "gone", headers(12), "Not Found"),
     "HTTP 404 Not Found\nHeaders:\n  h01: v\n  h02: v\n  h03: v\n  h04: v\n  h05: v\n  h06: v\n  h07: v\n"
     "  h08: v\n  h09: v\n  h10: v\n  ... (2 more)\n\nBody:\ngone"},
    {"http_header_value_cut", "http_request", response(200, "", {{"a", repeat("x", 79) + "€"}}),
     "HTTP 200 \nHeaders:\n  a: " + repeat("x", 79)},
    {"http_body_cut", "http_request", response(200, repeat("b", 6000)),
     "HTTP 200 \n\nBody:\n" + repeat("b", 5000) + "\n... (truncated, 6000 total chars)"},
    {"http_body_at_the_limit", "http_request", response(200, repeat("b", 5000)),
     "HTTP 200 \n\nBody:\n" + repeat("b", 5000)},
    {"http_body_cut_inside_a_character", "http_request", response(200, repeat("b", 4999) + repeat("✓", 2)),
     "HTTP 200 \n\nBody:\n" + repeat("b", 4999) + "\n... (truncated, 5005 total chars)"},
    {"http_empty_body", "http_request", response(204, "", {}, "No Content"), "HTTP 204 No Content"},
    {"http_response", "http_request",
     ToolValue(sys::HttpResponse{
         200, "OK", {{"content-type", "application/json"}}, R"({"ok":true})", "http://127.0.0.1:8080/x"}),
     "HTTP 200 OK\nHeaders:\n  content-type: application/json\n\nBody:\n{\"ok\":true}"},
    {"port_in_use", "port_check", ToolValue(sys::PortCheckResult{3000, true, 123, "node"}),
     "Port 3000 is IN USE by PID 123 (node)"},
    {"port_in_use_unknown_process", "port_check", ToolValue(sys::PortCheckResult{3000, true, std::nullopt, ""}),
     "Port 3000 is IN USE ()"},
    {"port_free", "port_check", ToolValue(sys::PortCheckResult{8080, false, 5, std::nullopt}), "Port 8080 is free"},
    {"process_list", "process_list",
     ToolValue(std::vector<sys::ProcessInfo>{{42, "node", 12.345F, 1048577, "/usr/bin/node server.js"},
                                             {7, "a-very-long-process-name-x", 0.25F, 512, ""}}),
     "    PID  NAME                   CPU%      MEMORY  COMMAND\n" + repeat("─", 80) +
         "\n     42  node                  12.3%      1.0 MB  /usr/bin/node server.js\n"
         "      7  a-very-long-process-name-x   0.2%       512 B"},
    {"process_list_empty", "process_list", ToolValue(std::vector<sys::ProcessInfo>{}), "No processes found."},
    {"env_var", "get_env_var", ToolValue(sys::EnvVariable{"HOME", "/home/u", false}), "HOME = /home/u"},
    {"env_vars", "list_env_vars", ToolValue(sys::EnvVariables{{{"A", "1", false}, {"API_KEY", "sk...56", true}}, 2}),
     "Environment variables (2):\n  A = 1\n  API_KEY = sk...56"},
    {"env_vars_empty", "list_env_vars", ToolValue(sys::EnvVariables{}), "No environment variables found."},
    // A value that is not the row's record is left to the shared rules.
    {"env_vars_array_declines", "list_env_vars", R"([{"key":"A"}])", unchanged},
    {"system_info_text", "get_system_info", ToolValue(std::string("CPU Load: 1.00%")), "CPU Load: 1.00%"},
    {"memory_list", "list_memory", ToolValue(sys::MemoryList{2, {memory("k", "v", "pref"), memory("x", "y", "")}}),
     "Saved memories (2):\n  k = v [pref]\n  x = y"},
    {"memory_list_empty", "list_memory", ToolValue(sys::MemoryList{}), "No memories saved."},
    {"recall_exact", "recall_memory", ToolValue(sys::RecalledMemories{"exact", {memory("k", "v")}}),
     "Memories (1):\n  k = v"},
    {"recall_none", "recall_memory", ToolValue(sys::RecalledMemories{"fuzzy", {}}), "No memories found."},
    {"save_memory", "save_memory", ToolValue(Acknowledgement{"Memory saved: 'k'"}), "Memory saved: 'k'"},
    {"kill_process", "kill_process", ToolValue(Acknowledgement{"Killed process 42"}), "Killed process 42"},
    {"notify", "notify", ToolValue(Acknowledgement{"Notification sent: 'Build'"}), "Notification sent: 'Build'"},
};
// The prefix must differ from the one used for the build cases, because both suites share the
// fixture and the prefix is what keeps their test names apart.
INSTANTIATE_TEST_SUITE_P(System, Render, ::testing::ValuesIn(system_cases));

// Severities are lower-cased without regard to the user's locale: in Turkish, "I" lower-cases to a dotless "ı".
TEST(RenderLint, SeverityLowerCasedWhateverTheLocale) {
  // ICU calls do nothing when the status passed in already holds a failure, so it has to start out
  // as success. Both setDefault calls below share it.
  UErrorCode status = U_ZERO_ERROR;
  // The default locale belongs to the whole process. A copy is kept so that it can be put back for
  // the tests that run later.
  const icu::Locale before = icu::Locale::getDefault();
  // Under this locale a locale-aware lower-casing turns "WARNING" into "warnıng", which no longer
  // equals "warning"; the issue would then get the "•" of an unknown severity in place of "⚠".
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  // The two counts are not set, so the heading says 0 warnings although an issue is listed: it
  // repeats the record's counts and does not count the issues.
  const ToolValue lint(sys::LintResult{.linter = "x", .issues = {{.severity = "WARNING", .file = "a"}}});
  // Rendering has to happen between the two locale changes, since the severity is lower-cased
  // during this call.
  const json shown = render(family_tools(), "lint", lint);
  // Restored before the check, so the comparison and its failure message already run under the
  // earlier locale.
  icu::Locale::setDefault(before, status);
  // With no line number the file stands alone, not as "a:3", and with no message the line ends
  // right after the dash, without a space.
  EXPECT_EQ(shown, "x: 0 error(s), 0 warning(s)\n\n  ⚠ a —");
}

} // namespace
