// The process's tool table (the pending rows and every family's rows, as set-up builds it) against the built-in
// catalogue, the traits the loop reads from it, the renderings of results the rows give, and the executor over a
// table.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tool_catalogue.hpp"
#include "app/setup.hpp"
#include "semantic/semantic_index.hpp"
#include "support/rendering.hpp"
#include "system/system_tool_args.hpp"
#include "tools/execute_tool.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace {

using namespace morvane::commands::tool_executor;
using morvane::commands::agent::builtin_tool_catalogue;
using nlohmann::json;

// Built once, on the first call, by the lambda that runs in place, and then shared by the tests of
// this binary that read it. It is handed out as const: a test that replaces rows has to build a
// ToolTable of its own, as the executor test below does.
const ToolTable& process_table() {
  static const ToolTable table = [] {
    ToolTable built;
    add_tools(built);
    morvane::app::add_folder_tools(built);
    return built;
  }();
  return table;
}

// A tool the model is offered either runs through its family's row or answers as not built yet: one row per name.
TEST(ToolTable, EveryCatalogueToolHasExactlyOneRow) {
  // Counted over the rows themselves, because find gives back a single row and would hide a second
  // one of the same name.
  std::map<std::string, int> rows;
  for (const ToolRow& row : process_table().rows())
    ++rows[std::string(row.name)];
  for (const auto& [name, count] : rows)
    EXPECT_EQ(count, 1) << name;
  // An empty catalogue would let the loop below pass without checking a single tool.
  ASSERT_FALSE(builtin_tool_catalogue().empty());
  for (const json& tool : builtin_tool_catalogue()) {
    const std::string name = tool.at("name").get<std::string>();
    const ToolRow* row = process_table().find(name);
    // This has to be an ASSERT, since the next line reads through row. It also ends the test at
    // the first name that is missing, so several missing rows show up one run at a time.
    ASSERT_NE(row, nullptr) << name << " has no row: add it to its family's tools or to the pending rows";
    // The two fields must agree. A pending row has neither a run function nor an argument record
    // (true == true), and a built one has both (false == false). A row with a function but no
    // record name, or the reverse, fails here.
    EXPECT_EQ(row->run == nullptr, row->args_record.empty()) << name;
  }
  // The loop offers the skill tools besides the catalogue, and old names of four tools still run theirs.
  for (const char* name : {"activate_skill", "list_skills", "spawn_sub_agent", "get_sub_agents", "post_group_message",
                           "get_group_messages"})
    EXPECT_NE(process_table().find(name), nullptr) << name;
}

using Case = morvane::test_support::RenderCase;
using morvane::commands::tool_executor::Acknowledgement;
using morvane::commands::tool_executor::Done;
using morvane::commands::tool_executor::ToolValue;
using morvane::semantic::SemanticHit;
using morvane::test_support::unchanged;

class Render : public ::testing::TestWithParam<Case> {};

// One body serves both case lists below, so a new rendering rule needs just another Case: its
// name, the tool, the result given as JSON text or as a typed ToolValue, and the text expected.
// The marker unchanged stands for a result that no formatter turned into text.
TEST_P(Render, GivesTextOrTheResultUnchanged) {
  morvane::test_support::expect_rendered(process_table(), GetParam());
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
// No name generator is passed, so gtest numbers the cases by position:
// Entry/Render.GivesTextOrTheResultUnchanged/0 is skip_list_keeps_null, and a case put in the
// middle shifts the numbers after it. The success cases mark how far shortening goes. With data as
// the one other member, success false reads "✗ Failed", while a and b beside success true leave
// the object as it is. A message is used when it is a string, so message 7 falls back to "✓ Done",
// and a message with a count beside it is not shortened at all.
INSTANTIATE_TEST_SUITE_P(Entry, Render, ::testing::ValuesIn(entry_cases));

// The shared formatters and the tools that reach them.
const Case shared_cases[] = {
    {"notify", "notify", ToolValue(Acknowledgement{"Notification sent"}), "Notification sent"},
    {"delete_task", "delete_task", ToolValue(Done{}), "✓ Done"},
    {"save_memory", "save_memory", ToolValue(Acknowledgement{"Saved k"}), "Saved k"},
    {"delete_memory_failure_declines", "delete_memory", R"({"key":"k","note":"gone","success":false})", unchanged},
    {"clear_tasks_by_status", "clear_tasks_by_status", R"j({"count":3,"message":"Cleared 3 task(s)"})j",
     "Cleared 3 task(s)"},
    {"sub_agent_abort", "sub_agent_abort", ToolValue(Acknowledgement{"Abort signal sent"}), "Abort signal sent"},
    {"sub_agent_resume", "sub_agent_resume", ToolValue(Acknowledgement{"Resumed"}), "Resumed"},
    {"post_group_message_declines_arrays", "post_group_message", "[1]", unchanged},
    {"git_tag_list", "git_tag_list", ToolValue(std::vector<std::string>{"v1", "v2"}), "v1\nv2"},
    {"git_tag_list_empty", "git_tag_list", ToolValue(std::vector<std::string>{}), "No tags found."},
    // The icon search answers an object of the names and their counts, which the model reads as its JSON.
    {"icons", "search_lucide_icon_v1", R"({"icons":["house","house-plus"],"returned":2,"total":9})", unchanged},
    {"icons_none", "search_lucide_icon_v1", R"({"icons":[],"returned":0,"total":0})", unchanged},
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
    // The model reads the hits as their JSON, none as the shared rules' "(empty)".
    {"semantic_search_hits", "semantic_search", ToolValue(std::vector<SemanticHit>{{"a.rs", 0.75, "fn a()"}}),
     unchanged},
    {"semantic_search_no_hits", "semantic_search", ToolValue(std::vector<SemanticHit>{}), "(empty)"},
    {"sub_agent_get_messages", "sub_agent_get_messages", R"("[user] hi")", "[user] hi"},
    {"get_group_messages", "get_group_messages", "42", unchanged},
};
// The prefix has to differ from Entry, as both lists fill the same suite. Cases given as a
// ToolValue start from the handler's own result type, the others from JSON text. What an empty
// list reads as depends on the tool: git_tag_list turns {"v1","v2"} into two lines and an empty
// vector into "No tags found.", while an empty semantic_search falls through to the shared
// "(empty)".
INSTANTIATE_TEST_SUITE_P(Shared, Render, ::testing::ValuesIn(shared_cases));

// A plain chat is offered the tools that only look things up, named by their rows' trait.
TEST(ToolTable, OnlyTheLookUpToolsAreOfferedOutsideAgentMode) {
  // These views point at the rows' names without copying them, which holds because the process
  // table is static and outlives the test.
  std::vector<std::string_view> offered;
  for (const ToolRow& row : process_table().rows())
    if (row.traits.offered_outside_agent_mode)
      offered.push_back(row.name);
  // Sorting frees the check from the order in which set-up adds the rows, so the expected names
  // must be kept in alphabetical order.
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string_view>{"get_weather", "search_youtube"}));
  // The MCP name ends in the name of an offered tool. The trait belongs to the whole name, so a
  // server's tool does not become available in a plain chat by sharing the last part.
  EXPECT_FALSE(process_table().lookup("mcp__weather__get_weather").traits.offered_outside_agent_mode);
}

// One tool call and the traits expected for it. The args matter to the milestone alone; the other
// traits follow from the name. An empty task_action means that the tool reports no task change.
struct TraitCase {
  const char* name;
  json args;
  bool call_id;
  std::optional<std::string_view> task_action;
  bool carries_task;
  bool mcp;
  Milestone milestone;
};

// run_terminal_command stands here three times because its milestone depends on the arguments:
// "cargo test --all" completes the tool chain, "make" does not, and a bare string in place of the
// object gives none, so the milestone function must cope with arguments that are no object. Having
// a task action does not imply carrying a task: clear_tasks_by_status and export_tasks_to_markdown
// have the first without the second. The bare prefix "mcp__" already counts as MCP.
TEST(ToolTable, TraitsTheLoopReads) {
  const std::vector<TraitCase> cases = {
      {"read_file", json::object(), false, std::nullopt, false, false, Milestone::none},
      {"write_file", json::object(), false, std::nullopt, false, false, Milestone::file_write},
      {"create_file", json::object(), false, std::nullopt, false, false, Milestone::file_write},
      {"run_terminal_command",
       {{"command", "cargo test --all"}},
       false,
       std::nullopt,
       false,
       false,
       Milestone::tool_chain_complete},
      {"run_terminal_command", {{"command", "make"}}, false, std::nullopt, false, false, Milestone::none},
      {"run_terminal_command", "cargo build", false, std::nullopt, false, false, Milestone::none},
      {"execute_command", json::object(), true, std::nullopt, false, false, Milestone::none},
      {"execute_python", json::object(), true, std::nullopt, false, false, Milestone::none},
      {"save_as", json::object(), true, std::nullopt, false, false, Milestone::none},
      {"create_task", json::object(), false, "created", true, false, Milestone::none},
      {"update_task", json::object(), false, "updated", true, false, Milestone::none},
      {"update_task_status", json::object(), false, "status_changed", true, false, Milestone::none},
      {"delete_task", json::object(), false, "deleted", true, false, Milestone::none},
      {"clear_tasks_by_status", json::object(), false, "cleared_by_status", false, false, Milestone::none},
      {"export_tasks_to_markdown", json::object(), false, "exported", false, false, Milestone::none},
      {"get_tasks", json::object(), false, std::nullopt, false, false, Milestone::none},
      {"mcp__files__read", json::object(), false, std::nullopt, false, true, Milestone::none},
      {"mcp__", json::object(), false, std::nullopt, false, true, Milestone::none},
      {"no_such_tool", json::object(), false, std::nullopt, false, false, Milestone::none},
  };
  for (const TraitCase& c : cases) {
    // The arguments are part of the trace because the name alone would not tell the three
    // run_terminal_command cases apart.
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    // lookup is used here instead of find because it yields traits even for a name without a row:
    // no_such_tool gets the plain defaults, where find would give a null pointer to check.
    const ToolTraits traits = process_table().lookup(c.name).traits;
    EXPECT_EQ(traits.needs_call_id, c.call_id);
    EXPECT_EQ(traits.task_action, c.task_action);
    EXPECT_EQ(traits.carries_task, c.carries_task);
    EXPECT_EQ(traits.mcp, c.mcp);
    // A row may leave its milestone function unset, which has to be tested before the call and
    // counts as Milestone::none.
    EXPECT_EQ(traits.milestone ? traits.milestone(c.args) : Milestone::none, c.milestone);
  }
}

// Gives back one value from the parsed record and one from the context, so a single comparison
// shows that both reached the handler. It is passed to tool<> as a template argument and therefore
// has to be a named function with this parameter list.
morvane::Result<json> echo_command(const ToolContext& context, morvane::commands::system::ExecuteCommandArgs args,
                                   const morvane::CancellationToken&) {
  return json{{"command", args.command}, {"chat", context.chat_id}};
}

// A landed family's row replaces the pending one: the executor reads the argument record, then runs the handler.
TEST(ToolTable, ExecutorRunsRowsAndAnswersPendingOnesAsNotImplemented) {
  // A table of its own, since the test replaces rows and must not disturb the shared one.
  ToolTable table;
  add_tools(table);
  // Taken before the first replacement: an equal count afterwards shows that add overwrote the row
  // of that name and did not append a second one.
  const std::size_t pending = table.rows().size();
  // create_file keeps a pending row for good: the loop knows the name, no catalogue entry offers it.
  table.add(tool<morvane::commands::system::ExecuteCommandArgs, &echo_command>("create_file"));
  EXPECT_EQ(table.rows().size(), pending);
  // The record's name is kept without its namespaces.
  EXPECT_EQ(table.find("create_file")->args_record, "ExecuteCommandArgs");
  table.add(tool<morvane::commands::system::ExecuteCommandArgs, &echo_command>("execute_command"));

  // Filled by position. The fourth value is the chat_id that echo_command sends back; the handler
  // reads nothing else from the context.
  const ToolContext context{{}, "", 1, "chat-1", nullptr};
  const morvane::CancellationToken token;
  auto ran = execute_tool(table, context, "execute_command", {{"command", "ls"}}, token);
  ASSERT_TRUE(ran) << ran.error().message;
  // The extra parentheses keep the macro from splitting the braced object at its commas.
  EXPECT_EQ(*ran, (json{{"command", "ls"}, {"chat", "chat-1"}}));

  // The empty object has no command, so reading the record fails and the handler is not reached.
  // The check covers the start of the message alone (rfind at position 0 is a starts-with test),
  // leaving the reader's own wording after the colon free to change.
  auto unread = execute_tool(table, context, "execute_command", json::object(), token);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message.rfind("Invalid arguments for tool 'execute_command': ", 0), 0u)
      << unread.error().message;

  // A catalogue tool, an MCP name and an unknown name all get the same wording, with the name put
  // in as it was asked for: "Tool read_file not implemented in tool_executor".
  for (const char* name : {"read_file", "mcp__files__read", "no_such_tool"}) {
    auto unknown = execute_tool(table, context, name, json::object(), token);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, std::string("Tool ") + name + " not implemented in tool_executor");
  }
}

} // namespace
