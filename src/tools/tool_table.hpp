#pragma once

// The tool table: one row per built-in tool, the only place the agent loop learns anything about a tool by name.
//
// A row holds the tool's name, its traits (what the loop does around the call) and its handler, which reads the
// tool's argument record and runs it. A tool family registers its rows from its own folder (`add_tools`); a tool
// whose family has not landed has a row without a handler and answers "Unknown tool: {name}". Names of MCP
// servers' tools ("mcp__server__tool") have no row: they share one set of traits.
//
//   tool<ReadFileArgs, &read_file>("read_file", ToolTraits{.milestone = Milestone::file_write})
//   pending_tool("create_task", ToolTraits{.task_action = "created", .carries_task = true})

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "tools/agent_tool_executor.hpp"
#include "tools/deserialize_args.hpp"

namespace morvane::commands::tool_executor {

// What a finished call marks in the run's conversation; the loop tags the call's turn with it.
enum class Milestone { none, file_write, tool_chain_complete };

struct ToolTraits {
  // The call's id is added to its arguments as "call_id" (tools whose output streams to the interface by call).
  bool needs_call_id = false;
  // The action of the task-update event sent after the call; none for tools that do not change tasks.
  std::optional<std::string_view> task_action;
  // The call's result is the changed task record, sent with the task-update event.
  bool carries_task = false;
  // MCP tools: the result is read as an MCP tool result (its text parts) and an error result is reported.
  bool mcp = false;
  // The milestone of a call, from its arguments; null for none.
  Milestone (*milestone)(const nlohmann::json& args) = nullptr;
};

// Runs one call: the arguments as the executor received them; the result already rendered for the model.
using ToolHandler = std::function<Result<nlohmann::json>(const AgentToolContext& context, const nlohmann::json& args,
                                                         const CancellationToken& token)>;

struct ToolRow {
  std::string_view name;
  ToolTraits traits;
  // The argument record's name ("ReadFileArgs"); empty for a pending row.
  std::string_view args_record;
  // Empty for a tool whose family has not landed.
  ToolHandler run;
};

class ToolTable {
public:
  // Adds a row; a row of the same name (the pending row of a family that lands) is replaced, so a name has one row.
  void add(ToolRow row);
  const ToolRow* find(std::string_view name) const;
  // The row's traits; the shared traits for an MCP tool name; none for an unknown name.
  ToolTraits traits(std::string_view name) const;
  const std::vector<ToolRow>& rows() const { return rows_; }

private:
  std::vector<ToolRow> rows_;
};

// "mcp__server__tool": the prefix alone decides, as the loop always has.
bool is_mcp_tool(std::string_view name);

// The process's table: the rows of src/tools (the tools not built yet) and of every family set-up registered.
// Families register before the first run starts; the table is read-only afterwards.
ToolTable& tool_table();

// A row whose handler reads `Args` from the call's arguments (failing with the reader's sentence to the model)
// and then runs `Handler(context, args, token)`.
template <json::RecordType Args,
          Result<nlohmann::json> (*Handler)(const AgentToolContext&, Args, const CancellationToken&)>
ToolRow tool(std::string_view name, ToolTraits traits = {}) {
  return ToolRow{name, traits, Args::json_name,
                 [name](const AgentToolContext& context, const nlohmann::json& args,
                        const CancellationToken& token) -> Result<nlohmann::json> {
                   auto read = deserialize_args<Args>(args, name);
                   if (!read)
                     return tl::unexpected(std::move(read.error()));
                   return Handler(context, std::move(*read), token);
                 }};
}

// The row of a tool whose family has not landed.
inline ToolRow pending_tool(std::string_view name, ToolTraits traits = {}) {
  return ToolRow{name, traits, {}, {}};
}

// The executor that runs calls through the table: a row with a handler runs it; any other name is unknown.
class TableToolExecutor final : public AgentToolExecutor {
public:
  explicit TableToolExecutor(const ToolTable& table) : table_(table) {}
  Result<nlohmann::json> execute_tool_for_agent(const AgentToolContext& context, const std::string& name,
                                                const nlohmann::json& args, const CancellationToken& token) override;

private:
  const ToolTable& table_;
};

// The rows of the tools not built yet (src/tools/tools.cpp).
void add_tools(ToolTable& table);

} // namespace morvane::commands::tool_executor
