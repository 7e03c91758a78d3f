#pragma once

// The tool executor's one body and its two ways in.
//
// `execute_tool` answers the plain result of one call: an MCP tool name ("mcp__{server}__{tool}", both parts
// non-empty) goes to the table's MCP branch, any other name to its row, matched exactly (no case folding, no
// trimming); a name with neither fails with "Tool {name} not implemented in tool_executor". Nothing else happens
// before the arm runs: no log line, no event, no argument check of the executor's own.
//
// `execute_tool_for_agent` (the agent loop) and `call_mcp_tool` (the interface) render a success once with the
// rendering of the tool found for the name (its row's, or the MCP branch's): the row's renderer reads the arm's record
// itself; a failure text passes unchanged. `execute_tool` answers the value's JSON.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "tools/agent_tool_executor.hpp"
#include "tools/tool_table.hpp"

namespace morvane::commands::tool_executor {

// "Tool {name} not implemented in tool_executor"
Error not_implemented(std::string_view name);

// The value the arm (or the MCP branch) built, before it is written as JSON or rendered.
Result<ToolValue> run_tool(const ToolTable& table, const ToolContext& context, const FoundTool& tool,
                           std::string_view name, const nlohmann::json& args, const CancellationToken& token);

// The value as JSON.
Result<nlohmann::json> execute_tool(const ToolTable& table, const ToolContext& context, std::string_view name,
                                    const nlohmann::json& args, const CancellationToken& token);
// The same for a tool already looked up by `name`.
Result<nlohmann::json> execute_tool(const ToolTable& table, const ToolContext& context, const FoundTool& tool,
                                    std::string_view name, const nlohmann::json& args, const CancellationToken& token);
// The same over the process's table.
Result<nlohmann::json> execute_tool(const ToolContext& context, std::string_view name, const nlohmann::json& args,
                                    const CancellationToken& token);

// A success rendered for the model (a JSON string whenever the formatter made text); a failure unchanged.
Result<nlohmann::json> execute_tool_for_agent(const ToolTable& table, const ToolContext& context, std::string_view name,
                                              const nlohmann::json& args, const CancellationToken& token);

// The answer of the command `call_mcp_tool`. An MCP tool name goes straight to the MCP client (no firewall) and its
// value comes back unrendered; any other name runs through `execute_tool` and its rendering R is answered as
// {"content": [{"type": "text", "text": T}]}, T being R itself when R is a JSON string, else R's compact JSON text.
Result<nlohmann::json> call_mcp_tool(const ToolTable& table, const ToolContext& context, std::string_view name,
                                     const nlohmann::json& args, const CancellationToken& token);

// The agent loop's executor over a table (the process's table unless a test hands it another).
class TableToolExecutor final : public AgentToolExecutor {
public:
  explicit TableToolExecutor(const ToolTable& table) : table_(table) {}
  FoundTool find_tool(std::string_view name) const override;
  Result<ToolAnswer> execute_tool_for_agent(const AgentToolContext& context, const FoundTool& tool,
                                            const ToolCall& call, const CancellationToken& token) override;

private:
  const ToolTable& table_;
};

} // namespace morvane::commands::tool_executor
