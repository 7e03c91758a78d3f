/*
 * Runs one tool call and shapes its result for whoever asked. Every path but the direct MCP one
 * goes through run_tool, which picks the MCP branch or the tool's row and returns the value
 * unrendered. execute_tool turns that value into JSON, while answer_for_agent renders it for the
 * agent loop and for built-in tools called from the interface. Failures pass up through
 * MORVANE_TRY before any conversion or rendering.
 */
#include "tools/execute_tool.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/tool_formatter.hpp"
#include "workspace/workspace_choice.hpp"

namespace morvane::commands::tool_executor {

Result<std::shared_ptr<workspace_executor::WorkspaceExecutor>>
ToolContext::executor(const CancellationToken& token) const {
  // A workspace already present in the context takes precedence; otherwise a choice is built from
  // the app and path for this one request.
  if (workspace)
    return workspace->executor(token);
  return workspace_executor::WorkspaceChoice(app, workspace_path).executor(token);
}

Error not_implemented(std::string_view name) {
  return Error(fmt::format("Tool {} not implemented in tool_executor", name));
}

// `tool` alone decides what runs; `name` is used only in the failure text, so callers must pass
// the pair from the same lookup.
Result<ToolValue> run_tool(const ToolTable& table, const ToolContext& context, const FoundTool& tool,
                           std::string_view name, const nlohmann::json& args, const CancellationToken& token) {
  if (tool.mcp) {
    // A table may leave the guarded function unset; the call then fails as not implemented.
    if (!table.mcp_branch().guarded)
      return tl::unexpected(not_implemented(name));
    return ToolValue(
        MORVANE_TRY(table.mcp_branch().guarded(context, tool.mcp->server_id, tool.mcp->tool_name, args, token)));
  }
  // Covers both a name that matched nothing and a row that has no function to run.
  if (!tool.row || !tool.row->run)
    return tl::unexpected(not_implemented(name));
  const ToolTraits& traits = tool.row->traits;
  // Tools that only read, or that are offered outside agent mode, leave the remembered results
  // alone. The last test also ensures that the hook called below, twice, is set.
  if (traits.only_reads || traits.offered_outside_agent_mode || !table.mcp_branch().forget_results)
    return tool.row->run(context, args, token);
  // Also when the call fails or is stopped: it may have changed something before.
  const struct Changed {
    const ToolTable& table;
    const ToolContext& context;
    ~Changed() { table.mcp_branch().forget_results(context); }
  } changed{table, context};
  // Results are forgotten before the row runs and again by the destructor of `changed`, after the
  // return value has been built.
  table.mcp_branch().forget_results(context);
  return tool.row->run(context, args, token);
}

Result<nlohmann::json> execute_tool(const ToolTable& table, const ToolContext& context, const FoundTool& tool,
                                    std::string_view name, const nlohmann::json& args, const CancellationToken& token) {
  return MORVANE_TRY(run_tool(table, context, tool, name, args, token)).to_json();
}

Result<nlohmann::json> execute_tool(const ToolTable& table, const ToolContext& context, std::string_view name,
                                    const nlohmann::json& args, const CancellationToken& token) {
  // The lookup happens here once, and the overload above reuses its answer.
  return execute_tool(table, context, table.lookup(name), name, args, token);
}

Result<nlohmann::json> execute_tool(const ToolContext& context, std::string_view name, const nlohmann::json& args,
                                    const CancellationToken& token) {
  return execute_tool(tool_table(), context, name, args, token);
}

namespace {

Result<ToolAnswer> answer_for_agent(const ToolTable& table, const ToolContext& context, const FoundTool& tool,
                                    std::string_view name, const nlohmann::json& args, const CancellationToken& token) {
  auto value = MORVANE_TRY(run_tool(table, context, tool, name, args, token));
  // An MCP server says in its result whether the call failed; its rendering keeps saying it in words.
  const nlohmann::json* result = tool.mcp ? value.get<nlohmann::json>() : nullptr;
  // The key is tested before it is read because operator[] on a const object requires it to exist.
  // Only the JSON boolean true counts: a result with "isError": "true" or 1 is not marked as an
  // error.
  const bool is_error = result && result->is_object() && result->contains("isError") && (*result)["isError"] == true;
  // Braced initializers are evaluated left to right, so render reads the value before it is moved
  // into the answer. Reordering the members of ToolAnswer could break this.
  return ToolAnswer{tool.rendering.render(value), is_error, std::move(value)};
}

} // namespace

Result<nlohmann::json> execute_tool_for_agent(const ToolTable& table, const ToolContext& context, std::string_view name,
                                              const nlohmann::json& args, const CancellationToken& token) {
  auto answer = MORVANE_TRY(answer_for_agent(table, context, table.lookup(name), name, args, token));
  // Only the rendered value leaves here; the error flag and the tool's own value are dropped.
  return std::move(answer.value);
}

Result<nlohmann::json> call_mcp_tool(const ToolTable& table, const ToolContext& context, std::string_view name,
                                     const nlohmann::json& args, const CancellationToken& token) {
  const FoundTool tool = table.lookup(name);
  // This branch returns before answer_for_agent, so neither the guarded function nor the rendering
  // is involved.
  if (tool.mcp) {
    if (!table.mcp_branch().direct)
      return tl::unexpected(not_implemented(name));
    return table.mcp_branch().direct(context, tool.mcp->server_id, tool.mcp->tool_name, args, token);
  }
  auto rendered = MORVANE_TRY(answer_for_agent(table, context, tool, name, args, token));
  // A rendering that kept bytes which are not UTF-8 is still answered: they become U+FFFD in the text.
  const nlohmann::json& value = rendered.value;
  // A rendered string is taken as it is, without added quotes; an object such as {"a": 1} becomes
  // the text {"a":1}. The default error handler of dump would throw on invalid UTF-8.
  std::string text = value.is_string() ? value.get<std::string>()
                                       : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // json::array keeps the single item inside a list; the inner pairs, each starting with a string
  // key, become one object.
  return nlohmann::json{{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})}};
}

FoundTool TableToolExecutor::find_tool(std::string_view name) const {
  return table_.lookup(name);
}

Result<ToolAnswer> TableToolExecutor::execute_tool_for_agent(const AgentToolContext& context, const FoundTool& tool,
                                                             const ToolCall& call, const CancellationToken& token) {
  // The tool found earlier is used again without a second lookup.
  return answer_for_agent(table_, context, tool, call.name, call.args, token);
}

} // namespace morvane::commands::tool_executor
