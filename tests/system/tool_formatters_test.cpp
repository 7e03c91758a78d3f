// The system tools' results as the model reads them, each tool reached by its name through the family's rows.

#include <unicode/locid.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/rendering.hpp"
#include "system/dev_tool_rows.hpp"
#include "system/tool_rows.hpp"
#include "tools/tool_table.hpp"

namespace {

using Case = morvane::test_support::RenderCase;
using morvane::commands::tool_executor::ToolTable;
using morvane::test_support::parsed;
using morvane::test_support::render;
using morvane::test_support::repeat;
using morvane::test_support::unchanged;
using nlohmann::json;

// Headers "h01" to "h{count}", each with the value "v".
std::string headers(int count) {
  std::string text = "{";
  for (int i = 1; i <= count; ++i)
    text += (i > 1 ? "," : "") + std::string("\"h") + (i < 10 ? "0" : "") + std::to_string(i) + "\":\"v\"";
  return text + "}";
}

// The rows of the system family.
const ToolTable& family_tools() {
  return morvane::test_support::family_table<&morvane::system::add_dev_tools, &morvane::system::add_tools,
                                             &morvane::system::add_service_tools>();
}

class Render : public ::testing::TestWithParam<Case> {};

TEST_P(Render, GivesTextOrTheResultUnchanged) {
  morvane::test_support::expect_rendered(family_tools(), GetParam());
}

// Build, test and query tools.
const Case build_cases[] = {
    {"lint_clean", "lint", R"({"errorCount":0,"issues":[],"linter":"eslint","warningCount":0})",
     "eslint: 0 error(s), 0 warning(s)"},
    {"lint_issues", "lint",
     R"({"errorCount":1,"linter":"clippy","warningCount":1,"issues":[)"
     R"({"file":"a.rs","line":3,"message":"bad","rule":"E1","severity":"Error"},)"
     R"({"file":"b.rs","line":-3,"message":"meh","severity":"WARNING"},)"
     R"({"file":"c.rs","message":"fyi","rule":"","severity":"info"},"odd"]})",
     "clippy: 1 error(s), 1 warning(s)\n\n  ✗ a.rs:3 — bad [E1]\n  ⚠ b.rs — meh\n  • c.rs — fyi []\n  • ? —"},
    {"run_tests_failed_exit_without_failures", "run_tests",
     R"({"exitCode":1,"failed":0,"framework":"jest","passed":3,"total":3})",
     "✗ FAILED (jest): 3/3 passed, 0 failed (exit 1)"},
    {"run_tests_did_not_run", "run_tests",
     R"({"exitCode":2,"failed":0,"framework":"pytest","output":"E   SyntaxError\n== 1 error in 0.1s ==\n","passed":0,"total":0})",
     "✗ FAILED (pytest): the suite did not run (exit 2)\n\nE   SyntaxError\n== 1 error in 0.1s =="},
    {"run_tests_failed", "run_tests", R"({"exitCode":-1,"failed":2,"output":"a\r\nb\r\n","passed":1,"total":3})",
     "✗ FAILED (?): 1/3 passed, 2 failed (exit -1)\n\na\nb"},
    {"run_tests_fractional_exit", "run_tests", R"({"exitCode":1.5})", "✓ PASSED (?): 0/0 passed, 0 failed (exit 0)"},
    {"run_tests_last_20_lines", "run_tests",
     [] {
       std::string lines;
       for (int i = 1; i <= 25; ++i)
         lines += "l" + std::to_string(i) + "\\n";
       return R"({"failed":0,"output":")" + lines + R"("})";
     }(),
     [] {
       std::string text = "✓ PASSED (?): 0/0 passed, 0 failed (exit 0)\n\n";
       for (int i = 6; i <= 25; ++i)
         text += "l" + std::to_string(i) + (i < 25 ? "\n" : "");
       return text;
     }()},
    {"code_metrics", "code_metrics",
     R"({"blankLines":5,"codeLines":80,"commentLines":15,"totalFiles":3,"totalLines":100,"languages":[)"
     R"({"files":2,"language":"Rust","lines":90},{"fileCount":1,"name":"TOML","totalLines":10},)"
     R"({"language":5,"name":"C","lines":"ten"}]})",
     "Files: 3 | Total: 100 lines (80 code, 15 comment, 5 blank)\n\nBy language:\n  Rust: 90 lines, 2 files\n"
     "  TOML: 10 lines, 1 files\n  ?: 0 lines, 0 files"},
    {"npm_list", "npm_list", R"([{"name":"a","version":"1.0.0"},{"dev":true,"name":"b","version":"2.0.0"},3])",
     "Dependencies: 2 | DevDependencies: 1\n\nDependencies:\n  a@1.0.0\n  ?@?\n\nDevDependencies:\n  b@2.0.0"},
    {"npm_list_only_dev", "npm_list",
     R"([{"dev":true,"name":"a","version":"1"},{"dev":true,"name":"b","version":"2"}])",
     "Dependencies: 0 | DevDependencies: 2\n\nDevDependencies:\n  a@1\n  b@2"},
    {"npm_list_empty", "npm_list", "[]", "No packages installed."},
    {"npm_install_message", "npm_install", R"({"message":"added 3 packages","output":"x","success":true})",
     "added 3 packages"},
    {"npm_install_success", "npm_install", R"({"output":"x","packages":["a"],"success":true})",
     "✓ Packages installed successfully"},
    {"sql_statement", "sql_query", R"({"rowsAffected":4})", "Query OK, 4 row(s) affected"},
    {"sql_change", "sql_query", R"({"columns":[],"rows":[],"rowsAffected":3})", "Query OK, 3 row(s) affected"},
    {"sql_nothing", "sql_query", R"({"columns":["a"]})", "Query OK, 0 row(s) affected"},
    {"sql_no_rows", "sql_query", R"({"columns":["id",5,"name"],"rows":[]})", "No rows returned.\nColumns: id, name"},
    {"sql_table", "sql_query", R"({"columns":["a","b",7],"rows":[[null,"x",1.5],[10,"ü",true,"extra"],[1],"no"]})",
     "| a    | b  | ?    |\n|------|----|------|\n| NULL | x  | 1.5  |\n| 10   | ü  | true |\n| 1    |\n\n"
     "4 row(s) returned"},
};
INSTANTIATE_TEST_SUITE_P(Build, Render, ::testing::ValuesIn(build_cases));

// System, network and memory tools.
const Case system_cases[] = {
    {"http_minimal", "http_request", R"({"statusCode":200})", "HTTP 200"},
    {"http_headers_and_body", "http_request",
     R"({"statusCode":404,"statusText":"Not Found","headers":)" + headers(12) + R"(,"body":"gone"})",
     "HTTP 404 Not Found\nHeaders:\n  h01: v\n  h02: v\n  h03: v\n  h04: v\n  h05: v\n  h06: v\n  h07: v\n"
     "  h08: v\n  h09: v\n  h10: v\n  ... (2 more)\n\nBody:\ngone"},
    {"http_header_value_cut", "http_request",
     R"({"statusCode":200,"headers":{"a":")" + repeat("x", 79) + "€" + R"(","b":1}})",
     "HTTP 200 \nHeaders:\n  a: " + repeat("x", 79) + "\n  b: ?"},
    {"http_body_cut", "http_request", R"({"statusCode":200,"body":")" + repeat("b", 6000) + R"("})",
     "HTTP 200 \n\nBody:\n" + repeat("b", 5000) + "\n... (truncated, 6000 total chars)"},
    {"http_body_at_the_limit", "http_request", R"({"statusCode":200,"body":")" + repeat("b", 5000) + R"("})",
     "HTTP 200 \n\nBody:\n" + repeat("b", 5000)},
    {"http_body_cut_inside_a_character", "http_request",
     R"({"statusCode":200,"body":")" + repeat("b", 4999) + repeat("✓", 2) + R"("})",
     "HTTP 200 \n\nBody:\n" + repeat("b", 4999) + "\n... (truncated, 5005 total chars)"},
    {"http_empty_body", "http_request", R"({"body":"","headers":{},"statusCode":204,"statusText":"No Content"})",
     "HTTP 204 No Content"},
    // The tool's HttpResponse names the code "status".
    {"http_response_as_the_tool_answers", "http_request",
     R"({"body":"{\"ok\":true}","headers":{"content-type":"application/json"},"status":200,"statusText":"OK",)"
     R"("url":"http://127.0.0.1:8080/x"})",
     "HTTP 200 OK\nHeaders:\n  content-type: application/json\n\nBody:\n{\"ok\":true}"},
    {"http_own_spelling_first", "http_request", R"({"status":500,"statusCode":201})", "HTTP 201"},
    {"port_in_use", "port_check", R"({"isInUse":true,"pid":123,"port":3000,"processName":"node"})",
     "Port 3000 is IN USE by PID 123 (node)"},
    {"port_in_use_unknown_process", "port_check", R"({"isInUse":true,"port":3000,"processName":""})",
     "Port 3000 is IN USE ()"},
    {"port_free", "port_check", R"({"isInUse":false,"pid":5,"port":8080})", "Port 8080 is free"},
    {"process_list", "process_list",
     R"([{"command":"/usr/bin/node server.js","cpuUsage":12.345,"memoryBytes":1048577,"name":"node","pid":42},)"
     R"({"cpuUsage":0.25,"memoryBytes":512,"name":"a-very-long-process-name-x","pid":-1}])",
     "    PID  NAME                   CPU%      MEMORY  COMMAND\n" + repeat("─", 80) +
         "\n     42  node                  12.3%      1.0 MB  /usr/bin/node server.js\n"
         "      0  a-very-long-process-name-x   0.2%       512 B"},
    {"process_list_empty", "process_list", "[]", "No processes found."},
    {"env_var", "get_env_var", R"({"key":"PATH","value":null})", "PATH = (not set)"},
    {"env_var_set", "get_env_var", R"({"key":"HOME","value":"/home/u"})", "HOME = /home/u"},
    {"env_vars", "list_env_vars", R"({"variables":[{"key":"A","value":"1"},{"key":"B"}]})",
     "Environment variables (2):\n  A = 1\n  B = (not set)"},
    {"env_vars_empty", "list_env_vars", R"({"variables":[]})", "No environment variables found."},
    {"env_vars_array_declines", "list_env_vars", R"([{"key":"A"}])", unchanged},
    // Ties to even on exactly representable halves, as printf rounds.
    {"system_info", "get_system_info", R"({"cpuLoad":0.25,"memoryUsage":67.85})", "CPU: 0.2% | Memory: 67.8%"},
    {"system_info_missing", "get_system_info", R"({"cpuLoad":"high"})", "CPU: 0.0% | Memory: 0.0%"},
    {"memory_list", "list_memory", R"([{"category":"pref","key":"k","value":"v"},{"category":"","key":"x"}])",
     "Saved memories (2):\n  k = v [pref]\n  x = ?"},
    {"memory_list_empty", "list_memory", "[]", "No memories saved."},
    {"recall_one", "recall_memory", R"({"key":"k","value":"v"})", "k = v"},
    {"recall_many", "recall_memory", R"({"memories":[{"key":"k","value":"v"}]})", "Memories (1):\n  k = v"},
    {"recall_none_wins_over_value", "recall_memory", R"({"memories":[],"value":"v"})", "No memories found."},
    {"recall_nothing_declines", "recall_memory", R"({"found":false,"key":"k"})", unchanged},
};
INSTANTIATE_TEST_SUITE_P(System, Render, ::testing::ValuesIn(system_cases));

// Severities are lower-cased without regard to the user's locale: in Turkish, "I" lower-cases to a dotless "ı".
TEST(RenderLint, SeverityLowerCasedWhateverTheLocale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale before = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  const json lint = parsed(R"({"issues":[{"file":"a","severity":"WARNING"}],"linter":"x"})");
  const json shown = render(family_tools(), "lint", morvane::commands::tool_executor::ToolValue(lint));
  icu::Locale::setDefault(before, status);
  EXPECT_EQ(shown, "x: 0 error(s), 0 warning(s)\n\n  ⚠ a —");
}

} // namespace
