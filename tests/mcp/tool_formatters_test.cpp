// MCP servers' tool results and the results of the tools that manage the servers, as the model reads them, each
// tool reached by its name through the family's rows and MCP branch.

#include <optional>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/management_records.hpp"
#include "mcp/tool_formatters.hpp"
#include "mcp/tool_rows.hpp"
#include "support/rendering.hpp"
#include "tools/execute_tool.hpp"
#include "tools/tool_table.hpp"

namespace {

using Case = morvane::test_support::RenderCase;
using morvane::CancellationToken;
using morvane::Result;
using morvane::commands::tool_executor::McpBranch;
using morvane::commands::tool_executor::TableToolExecutor;
using morvane::commands::tool_executor::tool;
using morvane::commands::tool_executor::ToolCall;
using morvane::commands::tool_executor::ToolContext;
using morvane::commands::tool_executor::ToolTable;
using morvane::commands::tool_executor::ToolValue;
using morvane::mcp::McpInstallAnswer;
using morvane::mcp::McpInstalled;
using morvane::mcp::McpRefusal;
using morvane::mcp::McpRemoveAnswer;
using morvane::mcp::McpRemoved;
using morvane::mcp::McpServerList;
using morvane::mcp::McpUpdateAnswer;
using morvane::mcp::McpUpdated;
using morvane::test_support::parsed;
using morvane::test_support::render;
using morvane::test_support::repeat;
using morvane::test_support::unchanged;
using nlohmann::json;

// `inner` inside `depth` levels of arrays.
std::string nested_arrays(std::size_t depth, std::string_view inner) {
  // A depth of 2 around "7" gives "[[7]]". The nesting cases use it to build documents exactly at
  // the reader's limit and one level past it.
  return repeat("[", depth) + std::string(inner) + repeat("]", depth);
}

// The rows of the MCP family.
const ToolTable& family_tools() {
  return morvane::test_support::family_table<&morvane::mcp::add_tools>();
}

// One suite serves both case tables below, since a case carries all that a test needs and the
// fixture has no state.
class Render : public ::testing::TestWithParam<Case> {};

// A case gives its name, the tool's name, the tool's result as JSON text or as a typed value, and
// the expected text. The marker for an unchanged result means that no text was made and the result
// passes through as it is.
TEST_P(Render, GivesTextOrTheResultUnchanged) {
  morvane::test_support::expect_rendered(family_tools(), GetParam());
}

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
// Blocks are joined with a newline before the text is tried as JSON, so "[1," and "2]" become one
// array and render as "1, 2". Image and audio sizes count the characters of the encoded data:
// "AAAA" gives 4 bytes, though it decodes to 3. A single-element array renders as its element, so
// 128 levels around 7 give just "7". The error prefix needs some text to stand before: with none,
// even a flagged result passes through unchanged. A top-level "error" member wins over the
// content.
INSTANTIATE_TEST_SUITE_P(Mcp, Render, ::testing::ValuesIn(mcp_cases));

// MCP server tools.
const Case mcp_server_cases[] = {
    {"list_empty", "list_mcp_servers", ToolValue(McpServerList{.scope = "workspace"}),
     "No MCP servers found (scope: workspace)."},
    {"list", "list_mcp_servers",
     ToolValue(McpServerList{
         .scope = "workspace",
         .servers =
             {{"fs", "Files", "connected", true, 3, {"read", "write", "list"}, "stdio: npx server-filesystem /tmp"},
              {"web", "Web", "error", false, 0, {}, "http: http://127.0.0.1:9/mcp", "spawn failed"}},
         .count = 2,
         .message = "Found 2 MCP server(s) (scope: workspace)."}),
     "MCP Servers (2, scope: workspace):\n  ● Files (fs) — 3 tool(s) [stdio: npx server-filesystem /tmp]\n"
     "    tools: read, write, list\n  ○ Web (web) — 0 tool(s) [http: http://127.0.0.1:9/mcp] [DISABLED]"},
    {"install", "install_mcp_server",
     ToolValue(McpInstallAnswer(McpInstalled{.success = true,
                                             .server_id = "a",
                                             .server_name = "A",
                                             .status = "connected",
                                             .tool_count = 1,
                                             .tools = {"x"},
                                             .message = "MCP server 'A' installed and connected successfully."})),
     "MCP server 'A' installed and connected successfully."},
    {"install_refused", "install_mcp_server",
     ToolValue(McpInstallAnswer(McpRefusal{.server_ids = {"a"}, .message = "User rejected installing MCP server 'a'"})),
     "User rejected installing MCP server 'a'"},
    {"update", "update_mcp_server",
     ToolValue(McpUpdateAnswer(McpUpdated{.server_id = "a",
                                          .server_name = "A",
                                          .status = "connected",
                                          .auto_connect = true,
                                          .enabled = true,
                                          .tool_count = 4,
                                          .message = "Updated MCP server 'A' (a): auto_connect=true",
                                          .changes = std::vector<std::string>{"auto_connect=true"}})),
     "Updated MCP server 'A' (a): auto_connect=true"},
    {"update_refused", "update_mcp_server",
     ToolValue(McpUpdateAnswer(McpRefusal{.server_ids = {"a"}, .comment = "no", .message = "User rejected enabling"})),
     "User rejected enabling"},
    {"remove_all", "remove_mcp_server",
     ToolValue(
         McpRemoveAnswer(McpRemoved{.success = true,
                                    .server_ids = {"a"},
                                    .results = {{"a", true, std::nullopt, "MCP server 'a' removed successfully."}},
                                    .success_count = 1,
                                    .message = "Removed 1/1 MCP server(s)"})),
     "✓ Removed 1/1 MCP server(s)"},
    // A confirmed removal with one failure: the failure's reason, then the user's comment.
    {"remove_partial", "remove_mcp_server",
     ToolValue(McpRemoveAnswer(McpRemoved{
         .comment = "tidy",
         .server_ids = {"a", "b"},
         .results = {{"a", true, std::nullopt, "MCP server 'a' removed successfully."},
                     {"b", false, "Failed to remove: disk full", "Failed to remove MCP server 'b': disk full"}},
         .success_count = 1,
         .fail_count = 1,
         .message = "Removed 1/2 MCP server(s) — User comment: tidy"})),
     "⚠ Removed 1/2 MCP server(s)\n\nFailures:\n  ✗ b — Failed to remove: disk full\nUser comment: tidy"},
    {"remove_none", "remove_mcp_server",
     ToolValue(McpRemoveAnswer(McpRemoved{
         .server_ids = {"b"},
         .results = {{"b", false, "Failed to remove: disk full", "Failed to remove MCP server 'b': disk full"}},
         .fail_count = 1,
         .message = "Removed 0/1 MCP server(s)"})),
     "✗ Removed 0/1 MCP server(s)\n\nFailures:\n  ✗ b — Failed to remove: disk full"},
    {"remove_refused", "remove_mcp_server",
     ToolValue(McpRemoveAnswer(McpRefusal{.server_ids = {"a"}, .message = "User rejected removal of 1 MCP server(s)"})),
     "User rejected removal of 1 MCP server(s)"},
    {"memory_report", "get_mcp_memory_stats", ToolValue(std::string("MCP SERVER MEMORY\n0 server(s)")),
     "MCP SERVER MEMORY\n0 server(s)"},
    // A value that is not the row's record is left to the shared rules.
    {"list_object_declines", "list_mcp_servers", R"({"count":0,"scope":"global"})", unchanged},
};
// The typed cases pin which fields reach the model. In the list, "Web" shows its disabled mark but
// not its "spawn failed" text. A removal's mark follows the counts: ✓ when all succeeded, ⚠ when
// some did, ✗ when none did. Each failure line takes the entry's error and not its longer message,
// and the user's comment appears once, on the last line, although the record's message holds it as
// well. This instantiation needs its own prefix because the suite is already instantiated above.
INSTANTIATE_TEST_SUITE_P(McpServers, Render, ::testing::ValuesIn(mcp_server_cases));

TEST(RenderContentBlock, TextBlockWithoutTextGivesNone) {
  namespace tf = morvane::commands::tool_formatter;
  // A "text" member that is not a string gives no text at all, neither "5" nor an error. This is
  // how a block can drop out of the joined result and leave nothing to render.
  EXPECT_EQ(tf::render_content_block(parsed(R"({"type":"text","text":5})")), std::nullopt);
  EXPECT_EQ(tf::render_content_block(parsed(R"({"type":"text","text":"a"})")), "a");
}

// An argument record for a tool that takes nothing: the empty tuple says there are no members to
// read. The tool template below needs such a type for its first parameter.
struct NoArgs {
  static constexpr std::string_view json_name = "NoArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() { return std::tuple{}; }
};

// Has the outer shape of a failed MCP answer, a content array and a true isError, but comes from
// an ordinary row. It checks that the name a tool is called by decides the reading, not the shape
// of its result.
Result<json> mcp_lookalike(const ToolContext&, NoArgs, const CancellationToken&) {
  return json{{"content", json::array()}, {"isError", true}};
}

// The MCP family's rows and branch, the branch's calls answering as a server would: its text, and its failure flag
// as the call asks for it.
ToolTable with_scripted_server() {
  ToolTable table;
  morvane::mcp::add_tools(table);
  // The branch is taken from the table that add_tools filled, and only its guarded call is
  // replaced before it is set again. Its other parts stay as the family made them, so the tests
  // still run the real name handling and rendering.
  McpBranch branch = table.mcp_branch();
  // The server name arrives already split from the tool name: for "mcp__files__read" it is
  // "files", so the answer's text is "from files". The tool's own name and the context are left
  // unnamed because the answer does not depend on them.
  branch.guarded = [](const ToolContext&, const std::string& server, const std::string&, const json& args,
                      const CancellationToken&) -> Result<json> {
    // The explicit array call keeps the content a one-element array holding one object. With bare
    // braces, nlohmann would have to guess between an array and an object from the shape of the
    // list.
    json answer = {{"content", json::array({{{"type", "text"}, {"text", "from " + server}}})}};
    // The flag is copied with whatever type the call gave it, and left out when the call has none.
    // That lets a case send true, false, the string "yes" or no flag through the same server.
    if (args.is_object() && args.contains("isError"))
      answer["isError"] = args["isError"];
    return answer;
  };
  table.set_mcp_branch(std::move(branch));
  // The name has no "mcp__" prefix, so a call to it goes to this row and not to the branch.
  table.add(tool<NoArgs, &mcp_lookalike>("lookalike"));
  return table;
}

// The loop learns that an MCP server's call failed from the answer's flag, read from the server's own result; the
// rendered text still says so for the model. A built-in tool's result of the same shape is no MCP failure.
TEST(McpBranch, AnMcpServersFailureIsTheAnswersFlag) {
  const ToolTable table = with_scripted_server();
  TableToolExecutor agent(table);
  // The expected value is JSON and not a string because an MCP answer ends as rendered text, while
  // the ordinary tool's result stays an object.
  struct FlagCase {
    const char* name;
    json args;
    bool is_error;
    json shown;
  };
  // Only a boolean true marks a failure. The string "yes", an explicit false and a missing flag
  // all count as success, and their text has no error prefix. The last case holds a true flag in
  // its result, yet reports no failure and keeps its value as it was.
  const std::vector<FlagCase> cases = {
      {"mcp__files__read", {{"isError", true}}, true, "[MCP ERROR] from files"},
      {"mcp__files__read", {{"isError", false}}, false, "from files"},
      {"mcp__files__read", {{"isError", "yes"}}, false, "from files"},
      {"mcp__files__read", json::object(), false, "from files"},
      {"lookalike", json::object(), false, json{{"content", json::array()}, {"isError", true}}},
  };
  // The app handle is left empty: the scripted server and the ordinary tool both ignore the
  // context they are given.
  const ToolContext context{{}, "/work/space", 3, "chat-1", nullptr};
  for (const FlagCase& c : cases) {
    // Four cases share one tool name, so the arguments are added to tell them apart when a check
    // fails.
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    // The tool is looked up by name through the executor first, then run with the same name and
    // arguments in the call, the way an agent's loop would reach it.
    auto answer = agent.execute_tool_for_agent(context, agent.find_tool(c.name), ToolCall{"id", c.name, c.args}, {});
    // The call itself succeeds even when the server reports a failure. The failure travels in the
    // answer's flag, not as an error of the result, so the text can still be read below.
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->is_error, c.is_error);
    // The flag and the text are checked together: the first case must give both a true flag and
    // "[MCP ERROR] from files", so that the loop and the model learn of the same failure.
    EXPECT_EQ(answer->value, c.shown);
  }
}

} // namespace
