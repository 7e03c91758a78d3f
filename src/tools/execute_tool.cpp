#include "tools/execute_tool.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/tool_formatter.hpp"
#include "workspace/workspace_choice.hpp"

namespace morvane::commands::tool_executor {

Result<std::shared_ptr<workspace_executor::WorkspaceExecutor>>
ToolContext::executor(const CancellationToken& token) const {
  if (workspace)
    return workspace->executor(token);
  return workspace_executor::WorkspaceChoice(app, workspace_path).executor(token);
}

Result<std::shared_ptr<workspace_executor::WorkspaceExecutor>>
ToolContext::remote_executor(const CancellationToken& token) const {
  auto chosen = executor(token);
  if (chosen && !(*chosen)->is_remote())
    chosen->reset();
  return chosen;
}

Error not_implemented(std::string_view name) {
  return Error(fmt::format("Tool {} not implemented in tool_executor", name));
}

Result<nlohmann::json> execute_tool(const ToolTable& table, const ToolContext& context, std::string_view name,
                                    const nlohmann::json& args, const CancellationToken& token) {
  if (auto mcp = parse_mcp_tool_name(name)) {
    if (!table.mcp_branch().guarded)
      return tl::unexpected(not_implemented(name));
    return table.mcp_branch().guarded(context, mcp->server_id, mcp->tool_name, args, token);
  }
  const ToolRow* row = table.find(name);
  if (!row || !row->run)
    return tl::unexpected(not_implemented(name));
  return row->run(context, args, token);
}

Result<nlohmann::json> execute_tool(const ToolContext& context, std::string_view name, const nlohmann::json& args,
                                    const CancellationToken& token) {
  return execute_tool(tool_table(), context, name, args, token);
}

Result<nlohmann::json> execute_tool_for_agent(const ToolTable& table, const ToolContext& context, std::string_view name,
                                              const nlohmann::json& args, const CancellationToken& token) {
  auto result = execute_tool(table, context, name, args, token);
  if (!result)
    return result;
  return tool_formatter::format_result_human_readable(name, std::move(*result));
}

Result<nlohmann::json> call_mcp_tool(const ToolTable& table, const ToolContext& context, std::string_view name,
                                     const nlohmann::json& args, const CancellationToken& token) {
  if (auto mcp = parse_mcp_tool_name(name)) {
    if (!table.mcp_branch().direct)
      return tl::unexpected(not_implemented(name));
    return table.mcp_branch().direct(context, mcp->server_id, mcp->tool_name, args, token);
  }
  auto rendered = execute_tool_for_agent(table, context, name, args, token);
  if (!rendered)
    return rendered;
  // A rendering that kept bytes which are not UTF-8 is still answered: they become U+FFFD in the text.
  std::string text = rendered->is_string() ? rendered->get<std::string>()
                                           : rendered->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json{{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})}};
}

Result<nlohmann::json> TableToolExecutor::execute_tool_for_agent(const AgentToolContext& context,
                                                                 const std::string& name, const nlohmann::json& args,
                                                                 const CancellationToken& token) {
  return tool_executor::execute_tool_for_agent(table_, context, name, args, token);
}

} // namespace morvane::commands::tool_executor
