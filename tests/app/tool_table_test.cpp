// The process's tool table (the pending rows and every family's rows, as set-up builds it) against the built-in
// catalogue, the traits the loop reads from it, and the executor over a table.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tool_catalogue.hpp"
#include "app/setup.hpp"
#include "tools/execute_tool.hpp"
#include "tools/system_tool_args.hpp"
#include "tools/tool_table.hpp"

namespace {

using namespace morvane::commands::tool_executor;
using morvane::commands::agent::builtin_tool_catalogue;
using nlohmann::json;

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
  std::map<std::string, int> rows;
  for (const ToolRow& row : process_table().rows())
    ++rows[std::string(row.name)];
  for (const auto& [name, count] : rows)
    EXPECT_EQ(count, 1) << name;
  ASSERT_FALSE(builtin_tool_catalogue().empty());
  for (const json& tool : builtin_tool_catalogue()) {
    const std::string name = tool.at("name").get<std::string>();
    const ToolRow* row = process_table().find(name);
    ASSERT_NE(row, nullptr) << name << " has no row: add it to its family's tools or to the pending rows";
    EXPECT_EQ(row->run == nullptr, row->args_record.empty()) << name;
  }
  // The loop offers the skill tools besides the catalogue, and old names of four tools still run theirs.
  for (const char* name : {"activate_skill", "list_skills", "spawn_sub_agent", "get_sub_agents", "post_group_message",
                           "get_group_messages"})
    EXPECT_NE(process_table().find(name), nullptr) << name;
}

struct TraitCase {
  const char* name;
  json args;
  bool call_id;
  std::optional<std::string_view> task_action;
  bool carries_task;
  bool mcp;
  Milestone milestone;
};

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
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    const ToolTraits traits = process_table().lookup(c.name).traits;
    EXPECT_EQ(traits.needs_call_id, c.call_id);
    EXPECT_EQ(traits.task_action, c.task_action);
    EXPECT_EQ(traits.carries_task, c.carries_task);
    EXPECT_EQ(traits.mcp, c.mcp);
    EXPECT_EQ(traits.milestone ? traits.milestone(c.args) : Milestone::none, c.milestone);
  }
}

morvane::Result<json> echo_command(const ToolContext& context, morvane::commands::system::ExecuteCommandArgs args,
                                   const morvane::CancellationToken&) {
  return json{{"command", args.command}, {"chat", context.chat_id}};
}

// A landed family's row replaces the pending one: the executor reads the argument record, then runs the handler.
TEST(ToolTable, ExecutorRunsRowsAndAnswersPendingOnesAsNotImplemented) {
  ToolTable table;
  add_tools(table);
  const std::size_t pending = table.rows().size();
  // create_file keeps a pending row for good: the loop knows the name, no catalogue entry offers it.
  table.add(tool<morvane::commands::system::ExecuteCommandArgs, &echo_command>("create_file"));
  EXPECT_EQ(table.rows().size(), pending);
  EXPECT_EQ(table.find("create_file")->args_record, "ExecuteCommandArgs");
  table.add(tool<morvane::commands::system::ExecuteCommandArgs, &echo_command>("execute_command"));

  const ToolContext context{{}, "", 1, "chat-1", nullptr};
  const morvane::CancellationToken token;
  auto ran = execute_tool(table, context, "execute_command", {{"command", "ls"}}, token);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(*ran, (json{{"command", "ls"}, {"chat", "chat-1"}}));

  auto unread = execute_tool(table, context, "execute_command", json::object(), token);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message.rfind("Invalid arguments for tool 'execute_command': ", 0), 0u)
      << unread.error().message;

  for (const char* name : {"read_file", "mcp__files__read", "no_such_tool"}) {
    auto unknown = execute_tool(table, context, name, json::object(), token);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, std::string("Tool ") + name + " not implemented in tool_executor");
  }
}

} // namespace
