// The executor's entry over a table: exact matching, the MCP branch first, aliases, rendering once in the agent
// entry and in `call_mcp_tool`, and the conversions the arms share.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "system/system_tool_args.hpp"
#include "tools/execute_tool.hpp"
#include "tools/tool_results.hpp"

namespace {

using namespace morvane::commands::tool_executor;
using morvane::CancellationToken;
using morvane::Result;
using nlohmann::json;

// Sends back the command and the chat id, so the answer shows that both arguments and context
// reached the handler.
Result<json> echo_command(const ToolContext& context, morvane::commands::system::ExecuteCommandArgs args,
                          const CancellationToken&) {
  return json{{"command", args.command}, {"chat", context.chat_id}};
}

// The arguments of the stand-in for a file write.
struct WriteArgs {
  // The tests send `path` alone or `fail` alone, so a member left out has to keep the default
  // given here.
  std::string path = "?";
  bool fail = false;

  static constexpr std::string_view json_name = "WriteArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("path", &WriteArgs::path), field("fail", &WriteArgs::fail)};
  }
};

// The stand-ins that take no arguments.
struct NoArgs {
  // The empty field tuple still makes this an argument record, so such handlers have the same
  // three-parameter shape as the others.
  static constexpr std::string_view json_name = "NoArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() { return std::tuple{}; }
};

// One handler covers both outcomes: `fail` gives an error Result, otherwise the answer is an
// object whose `message` is what the rendered form shows.
Result<json> acknowledge(const ToolContext&, WriteArgs args, const CancellationToken&) {
  if (args.fail)
    return morvane::fail_text("Error: The exact search_text was not found in the file.");
  return json{{"success", true}, {"message", "Wrote " + args.path}};
}

// The inner quotes reveal a second encoding: if the text were dumped as JSON on its way out, they
// would come back escaped and the whole would be wrapped in quotes.
Result<json> text_result(const ToolContext&, NoArgs, const CancellationToken&) {
  return json("plain \"quoted\" text");
}

// None of the values contains a blank or a line break, which the check for compact output relies
// on.
Result<json> task_record(const ToolContext&, NoArgs, const CancellationToken&) {
  return json{{"title", "x"}, {"status", "todo"}, {"id", "t1"}, {"chat_id", "c"}};
}

// The table of a process where two families landed, with the MCP branch recording what reached it.
struct Table {
  // The MCP handlers set in the constructor keep a pointer to this object, so a Table must stay
  // where it was built; a copy's handlers would still write to the first one's `mcp_calls`.
  ToolTable table;
  std::vector<std::string> mcp_calls;
  Table() {
    add_tools(table);
    table.add(tool<morvane::commands::system::ExecuteCommandArgs, &echo_command>("execute_command",
                                                                                 ToolTraits{.needs_call_id = true}));
    table.add(tool<WriteArgs, &acknowledge>("write_file"));
    table.add(tool<NoArgs, &text_result>("sub_agent_spawn"));
    // The other tools the aliases name; their family adds them from its own folder.
    for (const char* name : {"sub_agent_list", "sub_agent_post_message", "sub_agent_get_messages"})
      table.add(pending_tool(name));
    // Makes a handler labelled with the road it serves. `way` is captured by value because the
    // parameter is gone by the time the handler runs.
    auto record = [this](std::string way) {
      return [this, way](const ToolContext& context, const std::string& server, const std::string& tool,
                         const json& args, const CancellationToken&) -> Result<json> {
        // Gives entries such as "guarded files read__deep 3": road, server, tool and workspace
        // profile id.
        mcp_calls.push_back(way + " " + server + " " + tool + " " + std::to_string(context.workspace_profile_id));
        return json{{"content", json::array({{{"type", "text"}, {"text", "from " + server}}})}, {"echo", args}};
      };
    };
    // Order matters: the first handler serves `execute_tool`, the second `call_mcp_tool`.
    table.set_mcp_branch(McpBranch{record("guarded"), record("direct")});
  }
};

// The profile id 3 turns up again at the end of each recorded MCP call.
const ToolContext kContext{{}, "/work/space", 3, "chat-1", nullptr};

// The one successful call shows that the table works, so the refusals after it come from the
// names. The refusal repeats the name as given, blanks included.
TEST(ExecuteTool, NamesMatchExactlyAndUnknownOnesSayNotImplemented) {
  Table t;
  const CancellationToken token;
  ASSERT_TRUE(execute_tool(t.table, kContext, "execute_command", {{"command", "ls"}}, token));
  // Pending rows, other letter case, blanks, and MCP names missing a part: nothing runs.
  for (const char* name : {"read_file", "Execute_command", "execute_command ", " write_file", "", "mcp__",
                           "mcp__server", "mcp__server__", "mcp____tool", "create_file", "no_such_tool"}) {
    auto unknown = execute_tool(t.table, kContext, name, json::object(), token);
    ASSERT_FALSE(unknown) << name;
    EXPECT_EQ(unknown.error().message, std::string("Tool ") + name + " not implemented in tool_executor");
  }
  // Malformed MCP names such as "mcp__server__" and "mcp____tool" are refused before either
  // handler is called.
  EXPECT_TRUE(t.mcp_calls.empty());
}

// In "mcp__files__read__deep" the server is "files" and all that follows the next separator,
// "read__deep", is the tool, so a tool name may contain the separator but a server name may not.
TEST(ExecuteTool, McpNamesSplitAtTheFirstSeparatorAndPassTheFirewallOnlyOnTheAgentRoad) {
  Table t;
  const CancellationToken token;
  auto guarded = execute_tool(t.table, kContext, "mcp__files__read__deep", {{"a", 1}}, token);
  ASSERT_TRUE(guarded);
  EXPECT_EQ((*guarded)["echo"], (json{{"a", 1}}));
  // The arguments are a JSON null here, and the call still reaches the handler.
  auto direct = call_mcp_tool(t.table, kContext, "mcp__files__read", nullptr, token);
  ASSERT_TRUE(direct);
  // The MCP client's value comes back unrendered on both roads.
  EXPECT_EQ((*direct)["content"][0]["text"], "from files");
  EXPECT_EQ(t.mcp_calls, (std::vector<std::string>{"guarded files read__deep 3", "direct files read 3"}));

  // With no branch set, a well-formed MCP name gets the same refusal as an unknown tool.
  ToolTable without_mcp;
  auto waiting = execute_tool(without_mcp, kContext, "mcp__files__read", json::object(), token);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message, "Tool mcp__files__read not implemented in tool_executor");
}

// Three entries meet the same tool: `execute_tool` gives the raw object, the agent's entry gives
// its rendering, and `call_mcp_tool` puts that rendering into a text content block.
TEST(ExecuteTool, RendersOnceOnTheAgentRoadAndWrapsTheRenderingForTheInterface) {
  Table t;
  const CancellationToken token;
  auto plain = execute_tool(t.table, kContext, "write_file", {{"path", "a.txt"}}, token);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (json{{"success", true}, {"message", "Wrote a.txt"}}));
  TableToolExecutor agent(t.table);
  // The lookup is separate from the run: the found tool is handed to `execute_tool_for_agent`
  // together with the call.
  const FoundTool write = agent.find_tool("write_file");
  auto rendered =
      agent.execute_tool_for_agent(kContext, write, ToolCall{"c1", "write_file", {{"path", "a.txt"}}}, token);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->value, json("Wrote a.txt"));
  EXPECT_FALSE(rendered->is_error);
  // A failure is never rendered, on either road.
  auto failed = agent.execute_tool_for_agent(kContext, write, ToolCall{"c2", "write_file", {{"fail", true}}}, token);
  // A failed tool comes back as an error Result and not as a value with `is_error` set.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Error: The exact search_text was not found in the file.");
  // The failure is likewise not wrapped in a content block; its message arrives unchanged.
  auto refused = call_mcp_tool(t.table, kContext, "write_file", {{"fail", true}}, token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Error: The exact search_text was not found in the file.");

  struct Case {
    const char* name;
    json args;
    std::string text;
  };
  // "spawn_sub_agent" is an alias, so its row also shows that this road resolves aliases.
  const std::vector<Case> cases = {
      // A rendering that is text is the text itself, without added quotes.
      {"write_file", {{"path", "b.txt"}}, "Wrote b.txt"},
      {"spawn_sub_agent", json::object(), "plain \"quoted\" text"},
  };
  for (const Case& c : cases) {
    auto answer = call_mcp_tool(t.table, kContext, c.name, c.args, token);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
    EXPECT_EQ(*answer, (json{{"content", json::array({{{"type", "text"}, {"text", c.text}}})}})) << c.name;
  }
  // A rendering that stays an object becomes its compact JSON text.
  t.table.add(tool<NoArgs, &task_record>("create_task"));
  auto task = call_mcp_tool(t.table, kContext, "create_task", json::object(), token);
  ASSERT_TRUE(task);
  // The block's text is itself JSON, so it is parsed again before its members are checked.
  const std::string text = (*task)["content"][0]["text"];
  EXPECT_EQ(json::parse(text)["title"], "x");
  // Blanks or line breaks could come only from indented output, since the record's values have
  // none.
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

// The tool's own name and its alias must give the same answer.
TEST(ExecuteTool, AliasesRunTheRowOfTheirToolWithItsTraits) {
  Table t;
  const CancellationToken token;
  for (const char* name : {"sub_agent_spawn", "spawn_sub_agent"}) {
    auto ran = execute_tool(t.table, kContext, name, json::object(), token);
    ASSERT_TRUE(ran) << name;
    EXPECT_EQ(*ran, json("plain \"quoted\" text"));
  }
  for (const auto& [alias, name] : t.table.aliases()) {
    // Two null pointers would compare equal here, so the next check makes sure that the named row
    // exists.
    EXPECT_EQ(t.table.find(alias), t.table.find(name)) << alias;
    EXPECT_NE(t.table.find(name), nullptr) << name;
  }
  // The fixed count makes a new alias show up here; the constructor must then also supply the tool
  // it names.
  EXPECT_EQ(t.table.aliases().size(), 4u);
}

// Neither the text "true" nor the number 1 counts, and a bare string or an empty object is passed
// over without an error.
TEST(ToolResults, CountsOnlyObjectsWhoseSuccessIsTrue) {
  const std::vector<json> results = {{{"success", true}}, {{"success", false}}, {{"success", "true"}},
                                     "success",           json::object(),       {{"success", 1}}};
  EXPECT_EQ(count_successful_results(results), 1u);
  EXPECT_EQ(count_successful_results({}), 0u);
}

// In a default id each blank becomes its own dash, so two blanks give two. Letters are lowered,
// while an underscore, a dot or a tab is dropped. The é and the ½ stay, so the id is not limited
// to ASCII.
TEST(ToolResults, DefaultServerIdsAndSmallConversions) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"My Server", "my-server"},     {"My  Server", "my--server"},       {"Caf\xC3\xA9 Tools", "caf\xC3\xA9-tools"},
      {"db_tools.new", "dbtoolsnew"}, {"tab\tseparated", "tabseparated"}, {"V2-\xC2\xBD", "v2-\xC2\xBD"},
  };
  for (const auto& [name, id] : ids)
    EXPECT_EQ(default_server_id(std::nullopt, name), id) << name;
  // An id that was given is taken as it is, and the name plays no part.
  EXPECT_EQ(default_server_id("given", "My Server"), "given");

  // Sizes are counted in units of 1,048,576 bytes: 1,572,864 / 1,048,576 = 1.5.
  EXPECT_EQ(download_size_text(1'572'864), "1.5 MB");
  EXPECT_EQ(download_size_text(std::nullopt), std::nullopt);
  EXPECT_EQ(size_or_unknown(download_size_text(std::nullopt)), "unknown size");
  EXPECT_EQ(text_or_unknown(std::nullopt), "unknown");
  EXPECT_EQ(comment_suffix("too risky"), ": too risky");
  EXPECT_EQ(comment_note("later"), " \xE2\x80\x94 User comment: later");

  using Ids = std::optional<std::vector<std::string>>;
  // A lone `server_id` becomes a list of one, a number in its place gives no list at all, and a
  // list already present wins over the single id.
  EXPECT_EQ(server_ids_from_single_id(std::nullopt, {{"server_id", "fs"}}), (Ids{{"fs"}}));
  EXPECT_EQ(server_ids_from_single_id(std::nullopt, {{"server_id", 7}}), Ids{});
  EXPECT_EQ(server_ids_from_single_id(Ids{{"a", "b"}}, {{"server_id", "fs"}}), (Ids{{"a", "b"}}));

  // The exception must not leave `run_blocking`; it comes back as a failed Result with the
  // exception's text after a fixed prefix.
  auto thrown = run_blocking([]() -> Result<json> { throw std::runtime_error("disk vanished"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "Blocking task failed: disk vanished");
  EXPECT_EQ(ToolValue(*success_marker({})).to_json(), (json{{"success", true}}));
}

} // namespace
