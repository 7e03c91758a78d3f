#include <nlohmann/json.hpp>

#include "tools/tool_table.hpp"

namespace morvane::commands::tool_executor {

namespace {

// A terminal command that builds or tests a Rust project ends a chain of tool calls.
Milestone runs_a_build(const nlohmann::json& args) {
  if (!args.is_object())
    return Milestone::none;
  auto command = args.find("command");
  if (command == args.end() || !command->is_string())
    return Milestone::none;
  const auto& text = command->get_ref<const std::string&>();
  for (const char* build : {"cargo check", "cargo test", "cargo build"})
    if (text.find(build) != std::string::npos)
      return Milestone::tool_chain_complete;
  return Milestone::none;
}

} // namespace

// The tools of the built-in catalogue whose families have not landed, in catalogue order, then the names the loop
// has always treated specially though no catalogue entry offers them. A family that
// lands adds its rows in its own folder's tools.cpp (which replace these) and deletes its names here.
void add_tools(ToolTable& table) {
  for (const auto& row : {
           pending_tool("create_file", ToolTraits{.milestone = writes_a_file}),
           pending_tool("run_terminal_command", ToolTraits{.milestone = runs_a_build}),
       })
    table.add(row);
  // Old names the model may still use; each runs its tool's row.
  table.add_alias("spawn_sub_agent", "sub_agent_spawn");
  table.add_alias("get_sub_agents", "sub_agent_list");
  table.add_alias("post_group_message", "sub_agent_post_message");
  table.add_alias("get_group_messages", "sub_agent_get_messages");
}

} // namespace morvane::commands::tool_executor
