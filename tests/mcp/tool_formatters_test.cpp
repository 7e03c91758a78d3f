// MCP servers' tool results and the results of the tools that manage the servers, as the model reads them, each
// tool reached by its name through the family's rows and MCP branch.

#include <optional>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using morvane::test_support::parsed;
using morvane::test_support::render;
using morvane::test_support::repeat;
using morvane::test_support::unchanged;
using nlohmann::json;

// `inner` inside `depth` levels of arrays.
std::string nested_arrays(std::size_t depth, std::string_view inner) {
  return repeat("[", depth) + std::string(inner) + repeat("]", depth);
}

// The rows of the MCP family.
const ToolTable& family_tools() {
  return morvane::test_support::family_table<&morvane::mcp::add_tools>();
}

class Render : public ::testing::TestWithParam<Case> {};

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
INSTANTIATE_TEST_SUITE_P(Mcp, Render, ::testing::ValuesIn(mcp_cases));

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

TEST(RenderContentBlock, TextBlockWithoutTextGivesNone) {
  namespace tf = morvane::commands::tool_formatter;
  EXPECT_EQ(tf::render_content_block(parsed(R"({"type":"text","text":5})")), std::nullopt);
  EXPECT_EQ(tf::render_content_block(parsed(R"({"type":"text","text":"a"})")), "a");
}

struct NoArgs {
  static constexpr std::string_view json_name = "NoArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() { return std::tuple{}; }
};

Result<json> mcp_lookalike(const ToolContext&, NoArgs, const CancellationToken&) {
  return json{{"content", json::array()}, {"isError", true}};
}

// The MCP family's rows and branch, the branch's calls answering as a server would: its text, and its failure flag
// as the call asks for it.
ToolTable with_scripted_server() {
  ToolTable table;
  morvane::mcp::add_tools(table);
  McpBranch branch = table.mcp_branch();
  branch.guarded = [](const ToolContext&, const std::string& server, const std::string&, const json& args,
                      const CancellationToken&) -> Result<json> {
    json answer = {{"content", json::array({{{"type", "text"}, {"text", "from " + server}}})}};
    if (args.is_object() && args.contains("isError"))
      answer["isError"] = args["isError"];
    return answer;
  };
  table.set_mcp_branch(std::move(branch));
  table.add(tool<NoArgs, &mcp_lookalike>("lookalike"));
  return table;
}

// The loop learns that an MCP server's call failed from the answer's flag, read from the server's own result; the
// rendered text still says so for the model. A built-in tool's result of the same shape is no MCP failure.
TEST(McpBranch, AnMcpServersFailureIsTheAnswersFlag) {
  const ToolTable table = with_scripted_server();
  TableToolExecutor agent(table);
  struct FlagCase {
    const char* name;
    json args;
    bool is_error;
    json shown;
  };
  const std::vector<FlagCase> cases = {
      {"mcp__files__read", {{"isError", true}}, true, "[MCP ERROR] from files"},
      {"mcp__files__read", {{"isError", false}}, false, "from files"},
      {"mcp__files__read", {{"isError", "yes"}}, false, "from files"},
      {"mcp__files__read", json::object(), false, "from files"},
      {"lookalike", json::object(), false, json{{"content", json::array()}, {"isError", true}}},
  };
  const ToolContext context{{}, "/work/space", 3, "chat-1", nullptr};
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    auto answer = agent.execute_tool_for_agent(context, agent.find_tool(c.name), ToolCall{"id", c.name, c.args}, {});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->is_error, c.is_error);
    EXPECT_EQ(answer->value, c.shown);
  }
}

} // namespace
