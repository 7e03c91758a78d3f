// Rendering of tool results for the model: the entry's rules in order, every formatter reached by its tool name,
// the shared helpers, and results shaped as the tools really answer them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>

#include "tools/tool_formatter.hpp"
#include "tools/tool_formatters.hpp"
#include "json/parse.hpp"

namespace {

namespace tf = morvane::commands::tool_formatter;
using nlohmann::json;

json parsed(const std::string& text) {
  auto value = morvane::json::parse(text);
  if (!value)
    ADD_FAILURE() << value.error().message << " in " << text;
  return value ? *value : json();
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

// `inner` inside `depth` levels of arrays.
std::string nested_arrays(std::size_t depth, std::string_view inner) {
  return repeat("[", depth) + std::string(inner) + repeat("]", depth);
}

// Headers "h01" to "h{count}", each with the value "v".
std::string headers(int count) {
  std::string text = "{";
  for (int i = 1; i <= count; ++i)
    text += (i > 1 ? "," : "") + std::string("\"h") + (i < 10 ? "0" : "") + std::to_string(i) + "\":\"v\"";
  return text + "}";
}

constexpr std::nullopt_t unchanged = std::nullopt;

struct Case {
  const char* name;
  std::string tool;
  std::string result; // the tool's result as JSON text
  // The rendered text, or `unchanged` when the result itself comes back.
  std::optional<std::string> text;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Render : public ::testing::TestWithParam<Case> {};

TEST_P(Render, GivesTextOrTheResultUnchanged) {
  const Case& c = GetParam();
  const json result = parsed(c.result);
  const json shown = tf::format_result_human_readable(c.tool, result);
  if (c.text) {
    ASSERT_TRUE(shown.is_string()) << shown.dump();
    EXPECT_EQ(shown.get<std::string>(), *c.text);
  } else {
    EXPECT_EQ(shown, result) << shown.dump();
  }
}

// The entry's own rules, before and after dispatch.
const Case entry_cases[] = {
    {"skip_list_keeps_null", "create_task", "null", unchanged},
    {"skip_list_keeps_error_object", "update_task", R"({"error":"boom"})", unchanged},
    {"skip_list_keeps_task", "update_task_status", R"({"id":"t1","status":"completed","success":true})", unchanged},
    {"null_reads_null", "read_file", "null", "(null)"},
    {"string_unchanged", "read_file", R"("  text with blanks  ")", "  text with blanks  "},
    {"string_unchanged_for_a_formatter_that_needs_an_object", "git_status", R"("plain")", "plain"},
    {"error_text_hides_the_rest", "git_status", R"({"error":"boom","success":true,"isRepo":true})", "Error: boom"},
    {"error_not_a_string_is_no_error", "read_file", R"({"error":404})", unchanged},
    {"success_alone", "read_file", R"({"success":true})", "✓ Done"},
    {"failure_with_one_other_member", "read_file", R"({"data":5,"success":false})", "✗ Failed"},
    {"success_with_message", "read_file", R"({"message":"ok","success":true})", "ok"},
    {"failure_with_message", "read_file", R"({"message":"bad","success":false})", "✗ bad"},
    {"success_message_and_more_not_shortened", "read_file", R"({"count":3,"message":"ok","success":true})", unchanged},
    {"message_not_a_string", "read_file", R"({"message":7,"success":true})", "✓ Done"},
    {"success_not_a_boolean", "read_file", R"({"success":"yes"})", unchanged},
    {"success_with_two_others_not_shortened", "read_file", R"({"a":1,"b":2,"success":true})", unchanged},
    {"number_unchanged", "git_status", "42", unchanged},
    {"boolean_unchanged", "lint", "true", unchanged},
    {"fallback_empty_array", "read_file", "[]", "(empty)"},
    {"fallback_array_of_strings", "read_file", R"(["a","b"])", "a\nb"},
    {"fallback_mixed_array_unchanged", "read_file", R"([1,"a"])", unchanged},
    {"fallback_object_unchanged", "execute_command", R"({"exitCode":0,"stdout":"x"})", unchanged},
    {"names_match_exactly", "Git_Status", R"({"isRepo":false})", unchanged},
    {"names_match_whole", "git_status_extra", R"({"isRepo":false})", unchanged},
};
INSTANTIATE_TEST_SUITE_P(Entry, Render, ::testing::ValuesIn(entry_cases));

// Results of MCP servers' tools: content blocks.
const Case mcp_cases[] = {
    {"error_flag", "mcp__fs__read", R"({"content":[{"type":"text","text":"hello"}],"isError":true})",
     "[MCP ERROR] hello"},
    {"text_holding_json_is_rendered", "mcp__fs__stat", R"({"content":[{"type":"text","text":"{\"a\": 1}"}]})", "a: 1"},
    {"text_holding_an_array", "mcp__x__y", R"({"content":[{"type":"text","text":"[1,2]"}]})", "1, 2"},
    {"text_holding_a_quoted_string", "mcp__x__y", R"({"content":[{"type":"text","text":"\"hi\""}]})", "hi"},
    {"blocks_joined", "mcp__x__y", R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "a\nb"},
    {"blocks_joined_before_reading_json", "mcp__x__y",
     R"({"content":[{"type":"text","text":"[1,"},{"type":"text","text":"2]"}]})", "1, 2"},
    {"image", "mcp__x__shot", R"({"content":[{"type":"image","mimeType":"image/png","data":"AAAA"}]})",
     "[Image: mime=image/png, 4 bytes]"},
    {"image_without_members", "mcp__x__shot", R"({"content":[{"type":"image"}]})", "[Image: mime=unknown, 0 bytes]"},
    {"audio", "mcp__x__say", R"({"content":[{"type":"audio","mimeType":"audio/wav","data":"UklGRg=="}]})",
     "[Audio: mime=audio/wav, 8 bytes]"},
    {"resource_text", "mcp__x__y", R"({"content":[{"type":"resource","text":"r"}]})", "r"},
    {"resource_with_nested_text_is_skipped", "mcp__x__y",
     R"({"content":[{"type":"resource","resource":{"text":"deep"}},{"type":"text","text":"shown"}]})", "shown"},
    {"resource_link_without_data", "mcp__x__y", R"({"content":[{"type":"resource_link","uri":"file:///a"}]})",
     "[Resource Link: ]"},
    {"resource_link_data", "mcp__x__y", R"({"content":[{"type":"resource_link","data":{"uri":"file:///a"}}]})",
     R"([Resource Link: {"uri":"file:///a"}])"},
    {"unknown_type", "mcp__x__y", R"({"content":[{"type":"video"}]})", "[Unknown content type: video]"},
    {"block_without_type", "mcp__x__y", R"({"content":[5,{"type":1}]})",
     "[Unknown content type: ]\n[Unknown content type: ]"},
    {"empty_content_falls_through", "mcp__x__y", R"({"content":[]})", unchanged},
    {"content_without_text_falls_through", "mcp__x__y", R"({"content":[{"type":"text"}],"isError":true})", unchanged},
    {"content_not_an_array", "mcp__x__y", R"({"content":"hello"})", unchanged},
    {"prefix_only_for_mcp_names", "mcp_x", R"({"content":[{"type":"text","text":"hello"}]})", unchanged},
    {"array_result_not_read_as_mcp", "mcp__x__y", R"(["a","b"])", "a\nb"},
    {"shortcut_before_content", "mcp__x__y", R"({"content":[{"type":"text","text":"x"}],"error":"down"})",
     "Error: down"},
    // The strict reader takes 128 levels: a deeper document is not JSON and stays text.
    {"json_at_the_nesting_limit_rendered", "mcp__x__y",
     R"({"content":[{"type":"text","text":")" + nested_arrays(128, "7") + R"("}]})", "7"},
    {"json_past_the_nesting_limit_stays_text", "mcp__x__y",
     R"({"content":[{"type":"text","text":")" + nested_arrays(129, "7") + R"("}]})", nested_arrays(129, "7")},
};
INSTANTIATE_TEST_SUITE_P(Mcp, Render, ::testing::ValuesIn(mcp_cases));

// The shared formatters and the tools that reach them.
const Case shared_cases[] = {
    {"notify", "notify", R"({"message":"Notification sent","sent":true})", "Notification sent"},
    {"delete_task", "delete_task", R"({"deleted":"t1","id":"t1","success":true})", "✓ Done"},
    {"save_memory", "save_memory", R"({"key":"k","message":"Saved k","success":true})", "Saved k"},
    {"delete_memory_failure_declines", "delete_memory", R"({"key":"k","note":"gone","success":false})", unchanged},
    {"clear_tasks_by_status", "clear_tasks_by_status", R"j({"count":3,"message":"Cleared 3 task(s)"})j",
     "Cleared 3 task(s)"},
    {"sub_agent_abort", "sub_agent_abort", R"({"child_chat_id":"c","status":"aborted","success":true})", "✓ Done"},
    {"sub_agent_resume", "sub_agent_resume", R"({"message":"Resumed","child_chat_id":"c"})", "Resumed"},
    {"sub_agent_post_message", "sub_agent_post_message", R"({"groupId":"g","messageId":"m","success":true})", "✓ Done"},
    {"post_group_message_declines_arrays", "post_group_message", "[1]", unchanged},
    {"git_tag_list", "git_tag_list", R"(["v1",2,"v2"])", "v1\nv2"},
    {"git_tag_list_empty", "git_tag_list", "[]", "No tags found."},
    {"git_tag_list_without_strings", "git_tag_list", "[1,2]", ""},
    {"icons_empty", "search_lucide_icon_v1", "[]", "No icons found."},
    {"icons", "search_lucide_icon_v1", R"(["house","house-plus"])", "house\nhouse-plus"},
    {"git_show", "git_show", R"("commit abc")", "commit abc"},
    {"git_diff_object_takes_fallback", "git_diff", R"({"diff":"x"})", unchanged},
    {"git_blame", "git_blame", R"(["l1","l2"])", "l1\nl2"},
    {"diff_files", "diff_files", R"({"changed":true,"diff":"--- a"})", unchanged},
    {"fetch_url", "fetch_url", R"("<html>")", "<html>"},
    {"fetch_url_as_markdown", "fetch_url_as_markdown", "[]", "(empty)"},
    {"get_file_metadata", "get_file_metadata", R"({"isFile":true,"size":3})", unchanged},
    {"search_rust_crate_docs", "search_rust_crate_docs", R"("# serde")", "# serde"},
    {"export_tasks_to_markdown", "export_tasks_to_markdown", R"("- [x] a")", "- [x] a"},
    {"semantic_search", "semantic_search", R"([{"path":"a.rs"}])", unchanged},
    {"sub_agent_get_messages", "sub_agent_get_messages", R"("[user] hi")", "[user] hi"},
    {"get_group_messages", "get_group_messages", "42", unchanged},
};
INSTANTIATE_TEST_SUITE_P(Shared, Render, ::testing::ValuesIn(shared_cases));

// File, web and skill tools.
const Case file_cases[] = {
    {"save_as_saved", "save_as", R"({"filename":"a.txt","path":"/tmp/a.txt","size":2048,"status":"success"})",
     "✓ Saved 'a.txt'\n  Path: /tmp/a.txt\n  Size: 2 KB"},
    {"save_as_empty_filename", "save_as", R"({"filename":"","path":"/tmp/a","size":2048,"status":"Success"})",
     "✓ Saved\n  Path: /tmp/a\n  Size: 2 KB"},
    {"save_as_negative_size", "save_as", R"({"size":-5,"status":"success"})", "✓ Saved"},
    {"save_as_fractional_size", "save_as", R"({"size":1.5,"status":"success"})", "✓ Saved"},
    {"save_as_zero_size", "save_as", R"({"size":0,"status":"success"})", "✓ Saved\n  Size: 0 B"},
    {"save_as_cancel", "save_as", R"({"path":null,"status":"Cancel"})", "Save cancelled by user."},
    {"save_as_cancelled", "save_as", R"({"message":"x","status":"cancelled"})", "Save cancelled by user."},
    {"save_as_other_case_with_message", "save_as", R"({"message":"denied","status":"CANCELLED"})", "✗ denied"},
    {"save_as_other_case_declines", "save_as", R"({"path":"/a","status":"CANCELLED"})", unchanged},
    {"youtube_empty", "search_youtube", "[]", "No videos found."},
    {"youtube", "search_youtube",
     R"([{"authorName":"Ann","title":"One","url":"https://v.example/1","videoId":"x"},)"
     R"({"author_name":"Bob","title":"Two","url":"","video_id":"abc"},{"title":"Three"},7])",
     "YouTube results (4):\n1. One — Ann\n   https://v.example/1\n2. Two — Bob\n"
     "   https://www.youtube.com/watch?v=abc\n3. Three — ?\n4. ? — ?"},
    {"skills", "list_skills",
     R"({"count":5,"skills":[{"description":"Writes PDFs","name":"pdf"},{"name":"x","description":""},{}]})",
     "Skills (5):\n  • pdf — Writes PDFs\n  • x\n  • ?"},
    {"skills_description_cut", "list_skills",
     R"({"count":1,"skills":[{"name":"a","description":")" + repeat("d", 150) + R"("}]})",
     "Skills (1):\n  • a — " + repeat("d", 100)},
    // The 100th byte is the first of a two-byte character: the cut falls before it.
    {"skills_cut_inside_a_character", "list_skills",
     R"({"count":1,"skills":[{"name":"a","description":")" + repeat("d", 99) + "é" + R"("}]})",
     "Skills (1):\n  • a — " + repeat("d", 99)},
    {"skills_empty", "list_skills", R"({"count":0,"skills":[]})", "No skills available."},
    {"skills_missing_declines", "list_skills", R"({"count":0})", unchanged},
};
INSTANTIATE_TEST_SUITE_P(Files, Render, ::testing::ValuesIn(file_cases));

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
    {"run_tests_passed_despite_exit", "run_tests",
     R"({"exitCode":1,"failed":0,"framework":"jest","passed":3,"total":3})",
     "✓ PASSED (jest): 3/3 passed, 0 failed (exit 1)"},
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

// Git tools.
const Case git_cases[] = {
    {"status_not_a_repository", "git_status", R"({"isRepo":"yes"})", "Not a git repository."},
    {"status_clean_behind", "git_status", R"({"ahead":0,"behind":2,"isRepo":true})",
     "Branch: (detached HEAD) (↑0 ↓2)\nWorking tree clean"},
    {"status_changes", "git_status",
     R"({"currentBranch":"main","files":[{"code":"M","path":"a","status":"modified"},{}],"hasChanges":true,)"
     R"("isRepo":true})",
     "Branch: main\n\nChanges (2):\n  M a (modified)\n  ?? ? ()"},
    {"status_no_files_listed", "git_status", R"({"currentBranch":"main","files":[],"hasChanges":true,"isRepo":true})",
     "Branch: main\n\nChanges (0):"},
    {"status_array_declines", "git_status", R"([{"isRepo":true}])", unchanged},
    {"log", "git_log",
     R"([{"author":"Ann","date":"2024-05-01T10:00:00Z","shortSha":"abc1234","subject":"Fix"},)"
     R"({"date":"2024-05-02"},"x"])",
     "abc1234 Fix — Ann (2024-05-01)\n? (no subject) — ? (2024-05-02)\n? (no subject) — ? ()"},
    {"log_empty", "git_log", "[]", "No commits found."},
    {"branches", "git_branches",
     R"([{"isCurrent":true,"name":"main","upstream":"origin/main"},{"isCurrent":"true","name":"dev","upstream":null}])",
     "* main (→ origin/main)\n  dev"},
    {"branches_empty", "git_branches", "[]", "No branches found."},
    {"commit", "git_commit",
     R"({"deletions":1,"filesChanged":2,"insertions":10,"message":"Add x","sha":"abcdef","shortSha":"abcdef1"})",
     "Committed abcdef1 — Add x\n  2 files changed, +10 -1"},
    {"commit_empty", "git_commit", "{}", "Committed ? — \n  0 files changed, +0 -0"},
    {"stashes", "git_stash_list", R"([{"branch":"main","message":"WIP","refName":"stash@{0}"}])",
     "stash@{0} (main: WIP)"},
    {"stashes_empty", "git_stash_list", "[]", "No stashes found."},
    {"remotes", "git_remote_list",
     R"([{"name":"origin","url":"/srv/r.git","remoteType":"fetch"},{"name":"origin","url":"/srv/w.git",)"
     R"("remoteType":"push"}])",
     "origin /srv/r.git (fetch)\norigin /srv/w.git (push)"},
    {"remotes_empty", "git_remote_list", "[]", "No remotes configured."},
};
INSTANTIATE_TEST_SUITE_P(Git, Render, ::testing::ValuesIn(git_cases));

// Task and sub-agent tools.
const Case agent_cases[] = {
    {"tasks", "get_tasks",
     R"([{"id":"1","status":"completed","title":"A"},{"id":"2","parentId":"1","status":"in_progress","title":"B",)"
     R"("description":")" +
         repeat("é", 60) + R"("},{"id":"3","status":"skipped","title":"C"},{"status":"done"}])",
     "Tasks (4):\n [✓] A (1)\n   [▶] B (2)\n      " + repeat("é", 40) + "\n [⊘] C (3)\n [○] ? (?)"},
    {"tasks_empty", "get_tasks", "[]", "No tasks found."},
    {"spawn_failure_message", "sub_agent_spawn", R"({"chatId":"c","message":"Too many","other":1,"success":false})",
     "Too many"},
    {"spawn_failure_without_message", "spawn_sub_agent", R"({"chatId":"c","success":false,"title":"T"})",
     "Sub-agent spawned successfully.\n  Chat ID: c\n  Title: T"},
    {"spawn_all_lines", "sub_agent_spawn",
     R"({"branchName":"b","chatId":"c","childChatId":"cc","groupId":"g","mode":"m","title":"T","x":1})",
     "Sub-agent spawned successfully.\n  Chat ID: c\n  Child Chat ID: cc\n  Group ID: g\n  Title: T\n  Branch: b\n"
     "  Mode: m"},
    // The spawn answers snake_case ids; the model needs them for its next calls.
    {"spawn_as_the_tool_answers", "sub_agent_spawn",
     R"({"child_chat_id":"c1","group_chat_id":"g1","message":"Sub-agent 'T' spawned. It will start working.",)"
     R"("success":true})",
     "Sub-agent spawned successfully.\n  Child Chat ID: c1\n  Group ID: g1"},
    {"spawn_shortcut_failure", "sub_agent_spawn", R"({"message":"m","success":false})", "✗ m"},
    {"spawn_shortcut_done", "sub_agent_spawn", R"({"chatId":"c","success":true})", "✓ Done"},
    {"list", "sub_agent_list",
     R"({"subAgents":[{"branchName":"b","chatId":"c","isRunning":true,"messageCount":4,"status":"running",)"
     R"("title":"T"},{}]})",
     "Sub-agents (2):\n  ▶ T (c) — 4 msg(s), status: running, branch: b\n  ■ ? (?) — 0 msg(s), status: ?"},
    {"list_null_declines", "get_sub_agents", R"({"subAgents":null,"sub_agents":[{"title":"T"}]})", unchanged},
    {"list_snake_case_empty", "get_sub_agents", R"({"count":0,"sub_agents":[]})", "No sub-agents found."},
    {"wait_timed_out", "sub_agent_wait",
     R"({"branchName":"b","chatId":"c","commitCount":1,"messageCount":3,"status":"timed_out","title":"T"})",
     "⏱ Sub-agent 'T' (c) — timed_out\n  Messages: 3 | Commits: 1 | Branch: b"},
    {"wait_other_status", "sub_agent_wait", R"({"status":"failed","x":1})",
     "• Sub-agent '?' (?) — failed\n  Messages: 0 | Commits: 0"},
    {"result_content_first", "sub_agent_result", R"({"content":"done\n","message":"m"})", "Sub-agent result:\ndone"},
    {"result_summary", "sub_agent_result", R"({"chatId":"c","summary":"s"})", "s"},
    {"result_lines", "sub_agent_result", R"({"aiMessage":"All done.","chatId":"c","commitCount":3,"status":"idle"})",
     "Chat ID: c\nStatus: idle\nCommits: 3\n\nAll done."},
    {"result_only_commits", "sub_agent_result", R"({"commitCount":3,"x":1})", "Commits: 3"},
    {"result_empty_message_declines", "sub_agent_result", R"({"message":"","x":1})", unchanged},
    {"status_sub_agent", "check_sub_agent_status",
     R"({"branchName":"b","chatId":"c","isSubAgent":true,"parentChatId":"p","worktreePath":"/w"})",
     "Sub-agent status:\n  Chat ID: c\n  Parent: p\n  Branch: b\n  Worktree: /w"},
    {"status_parent", "check_sub_agent_status", R"({"chatId":"c"})", "Not a sub-agent (running as parent)."},
};
INSTANTIATE_TEST_SUITE_P(Agents, Render, ::testing::ValuesIn(agent_cases));

// MCP server tools.
const Case mcp_server_cases[] = {
    {"list_without_servers_declines", "list_mcp_servers", R"({"count":0,"scope":"global"})", unchanged},
    {"list_empty", "list_mcp_servers", R"({"servers":[]})", "No MCP servers found (scope: workspace)."},
    {"list", "list_mcp_servers",
     R"({"count":3,"scope":"global","servers":[{"id":"a","name":"A","status":"Connected","toolCount":2,)"
     R"("transport":"stdio: a","tools":[]},{"enabled":false,"status":"connected","tools":["x",1,"y"]}]})",
     "MCP Servers (3, scope: global):\n  ○ A (a) — 2 tool(s) [stdio: a]\n  ● ? (?) — 0 tool(s) [] [DISABLED]\n"
     "    tools: x, y"},
    // The listing as the tool answers it: snake_case tool counts, an error member per server.
    {"list_as_the_tool_answers", "list_mcp_servers",
     R"({"count":2,"message":"Found 2 MCP server(s) (scope: workspace).","scope":"workspace","servers":[)"
     R"({"enabled":true,"error":null,"id":"fs","name":"Files","status":"connected","tool_count":3,)"
     R"("tools":["read","write","list"],"transport":"stdio: npx server-filesystem /tmp"},)"
     R"({"enabled":false,"error":"spawn failed","id":"web","name":"Web","status":"error","tool_count":0,"tools":[],)"
     R"("transport":"http: http://127.0.0.1:9/mcp"}]})",
     "MCP Servers (2, scope: workspace):\n  ● Files (fs) — 3 tool(s) [stdio: npx server-filesystem /tmp]\n"
     "    tools: read, write, list\n  ○ Web (web) — 0 tool(s) [http: http://127.0.0.1:9/mcp] [DISABLED]"},
    {"install_without_success", "install_mcp_server",
     R"({"serverId":"a","serverName":"A","status":"connected","toolCount":2,"tools":["x","y"]})",
     "✗ MCP server 'A' (a) — connected (2 tool(s))\n  tools: x, y"},
    {"install_message", "install_mcp_server",
     R"({"error":null,"message":"Installed","server_id":"a","success":true,"tool_count":1})", "Installed"},
    {"update_auto_connect_only", "update_mcp_server",
     R"({"autoConnect":true,"serverId":"a","serverName":"A","status":"connected","success":true,"toolCount":4})",
     "✓ MCP server 'A' (a) — connected, auto_connect: true (always connected), 4 tool(s)"},
    {"update_enabled_only", "update_mcp_server", R"({"autoConnect":"yes","enabled":false,"success":false,"x":1})",
     "✗ MCP server '?' (?) — ?, enabled: false, 0 tool(s)"},
    {"update_message", "update_mcp_server", R"({"enabled":true,"message":"Updated","success":true})", "Updated"},
    {"remove_partial", "remove_mcp_server", R"({"failCount":1,"successCount":2})", "⚠ Removed 2/3 MCP server(s)"},
    {"remove_all", "remove_mcp_server", R"({"confirmed":true,"successCount":1})", "✓ Removed 1/1 MCP server(s)"},
    {"remove_string_result_is_a_failure", "remove_mcp_server",
     R"({"comment":"tidy","failCount":1,"results":["a"],"successCount":0})",
     "✗ Removed 0/1 MCP server(s)\n\nFailures:\n  ✗ ? — unknown error\nUser comment: tidy"},
    {"remove_cancelled", "remove_mcp_server", R"({"cancelled":true,"success":false,"x":1})",
     "User cancelled MCP server removal."},
    // A confirmed removal with one failure, as the tool answers it (snake_case counts and ids).
    {"remove_as_the_tool_answers", "remove_mcp_server",
     R"j({"comment":null,"confirmed":true,"fail_count":1,"message":"Removed 1/2 MCP server(s)","results":[)j"
     R"({"message":"MCP server 'a' removed successfully.","server_id":"a","success":true},)"
     R"({"error":"Failed to remove: disk full","message":"Failed to remove MCP server 'b': disk full",)"
     R"("server_id":"b","success":false}],"server_ids":["a","b"],"success":false,"success_count":1})",
     "⚠ Removed 1/2 MCP server(s)\n\nFailures:\n  ✗ b — Failed to remove: disk full"},
    {"remove_cancelled_as_the_tool_answers", "remove_mcp_server",
     R"j({"cancelled":true,"comment":null,"message":"User rejected removal of 1 MCP server(s)","server_ids":["a"],)j"
     R"("success":false})",
     "User rejected removal of 1 MCP server(s)"},
};
INSTANTIATE_TEST_SUITE_P(McpServers, Render, ::testing::ValuesIn(mcp_server_cases));

// Values built in code hold small integers as signed ones; they read as counts all the same.
TEST(RenderBuiltValues, SignedIntegersReadAsCounts) {
  const json commit = {{"filesChanged", 2}, {"insertions", 10}, {"deletions", -1}, {"shortSha", "abc"}};
  EXPECT_EQ(tf::format_result_human_readable("git_commit", commit), "Committed abc — \n  2 files changed, +10 -0");
}

// Severities are lower-cased without regard to the user's locale: in Turkish, "I" lower-cases to a dotless "ı".
TEST(RenderLint, SeverityLowerCasedWhateverTheLocale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale before = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  const json lint = parsed(R"({"issues":[{"file":"a","severity":"WARNING"}],"linter":"x"})");
  const json shown = tf::format_result_human_readable("lint", lint);
  icu::Locale::setDefault(before, status);
  EXPECT_EQ(shown, "x: 0 error(s), 0 warning(s)\n\n  ⚠ a —");
}

struct TextCase {
  const char* name;
  std::string value;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class ValueToText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValueToText, RendersAnyValue) {
  EXPECT_EQ(tf::value_to_text(parsed(GetParam().value)), GetParam().text);
}

const TextCase value_cases[] = {
    {"scalars", R"([true,2,-3,1.5])", "true, 2, -3, 1.5"},
    {"mixed", R"([1,"a"])", "1\na"},
    {"nested_arrays", R"([[1,2],["a","b"],[]])", "1, 2\na\nb\n(empty)"},
    {"null", "null", "null"},
    {"empty_object", "{}", "(empty object)"},
    {"members_in_key_order", R"({"b":"x","a":[1,2]})", "a: 1, 2\nb: x"},
    {"message_with_success", R"({"message":"hi","success":false})", "hi"},
    {"message_alone", R"({"message":"hi"})", "hi"},
    {"message_among_others", R"({"message":"hi","n":null})", "message: hi\nn: null"},
    {"error_member", R"({"error":"bad","x":1})", "Error: bad"},
    {"nested_object_lines_not_indented", R"({"a":{"b":1,"c":"t  "},"d":true})", "a: b: 1\nc: t\nd: true"},
    {"trailing_unicode_white_space_removed", "{\"a\":\"x\\u3000\\u00a0\\u2029\\n\"}", "a: x"},
    {"other_trailing_characters_kept", "{\"a\":\"x\\u200b\"}", "a: x\u200b"},
    {"objects_become_a_table", R"([{"a":1,"b":"x"},{"a":22}])",
     "| a  | b |\n|----|---|\n| 1  | x |\n| 22 |   |\n\n2 row(s)"},
};
INSTANTIATE_TEST_SUITE_P(Values, ValueToText, ::testing::ValuesIn(value_cases));

class ObjectTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(ObjectTable, LaysOutColumns) {
  EXPECT_EQ(tf::render_object_table(parsed(GetParam().value)), GetParam().text);
}

const TextCase table_cases[] = {
    {"columns_first_seen_first", R"([{"b":1},{"a":2,"c":null}])",
     "| b | a | c    |\n|---|---|------|\n| 1 |   |      |\n|   | 2 | NULL |\n\n2 row(s)"},
    {"empty_objects", "[{},{}]", "2 empty object(s)"},
    // Widths count bytes, the filling counts characters: "é" (2 bytes, 1 character) gets one space more.
    {"non_ascii_cells", R"([{"name":"é"},{"name":"abc"}])", "| name |\n|------|\n| é    |\n| abc  |\n\n2 row(s)"},
    {"nested_values_as_json", R"([{"v":[1,{"k":"x"}]},{"v":{"a":true}}])",
     "| v             |\n|---------------|\n| [1,{\"k\":\"x\"}] |\n| {\"a\":true}    |\n\n2 row(s)"},
};
INSTANTIATE_TEST_SUITE_P(Tables, ObjectTable, ::testing::ValuesIn(table_cases));

TEST(FormatBytes, UnitsAndRounding) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1024, "1024 B"},
      {1025, "1 KB"},
      {1536, "2 KB"}, // 1.5 rounds to even
      {2560, "2 KB"}, // 2.5 rounds to even
      {3584, "4 KB"},
      {1048576, "1024 KB"},
      {1048577, "1.0 MB"},
      {1073741824, "1024.0 MB"},
      {1073741825, "1.0 GB"},
      {1342177280, "1.2 GB"}, // 1.25 rounds to even
      {1879048192, "1.8 GB"}, // 1.75 rounds to even
      {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(tf::format_bytes(bytes), text) << bytes;
}

TEST(TableSeparator, OneDashRunPerColumn) {
  std::string text = "x\n";
  const std::size_t widths[] = {1, 3};
  tf::table_separator(text, widths);
  EXPECT_EQ(text, "x\n|---|-----|\n");
}

TEST(CellText, ScalarsAndJson) {
  EXPECT_EQ(tf::cell_text(parsed("null")), "NULL");
  EXPECT_EQ(tf::cell_text(parsed(R"("a\"b")")), "a\"b");
  EXPECT_EQ(tf::cell_text(parsed("[1,\"a\"]")), "[1,\"a\"]");
  EXPECT_EQ(tf::cell_text(parsed("false")), "false");
}

TEST(RenderContentBlock, TextBlockWithoutTextGivesNone) {
  EXPECT_EQ(tf::render_content_block(parsed(R"({"type":"text","text":5})")), std::nullopt);
  EXPECT_EQ(tf::render_content_block(parsed(R"({"type":"text","text":"a"})")), "a");
}

} // namespace
