/*
 * Connects the tool table to the MCP client. A call takes one of two routes, through the firewall
 * with the context's workspace profile or straight to the manager. Both look the manager up anew
 * for each call and answer with an error naming the server when there is none.
 */
#include <nlohmann/json.hpp>

#include "mcp/client_state.hpp"
#include "mcp/firewall.hpp"
#include "mcp/tool_formatters.hpp"
#include "mcp/tool_rows.hpp"
#include "tools/tool_table.hpp"

namespace morvane::mcp {

namespace {

using commands::mcp_client::McpClientState;
using commands::tool_executor::ToolContext;

// Null when the context has no application, the application holds no MCP state, or that state has
// no manager, so callers test the pointer before use.
std::shared_ptr<commands::mcp_client::manager::McpClientManager> manager_of(const ToolContext& context) {
  auto state = context.app ? context.app.try_state<McpClientState>() : nullptr;
  return state ? state->manager : nullptr;
}

Result<nlohmann::json> guarded(const ToolContext& context, const std::string& server_id, const std::string& tool_name,
                               const nlohmann::json& args, const CancellationToken& token) {
  // Held until the call ends, whatever happens to the application's state meanwhile.
  auto manager = manager_of(context);
  if (!manager)
    return fail("MCP server '{}' not found. It may have been removed or never connected. Use list_mcp_servers to "
                "see available servers.",
                server_id);
  return commands::tool_executor::call_mcp_behind_firewall(*manager, user_settings::AppData{context.app.data_folder()},
                                                           server_id, tool_name, args, context.workspace_profile_id,
                                                           token);
}

Result<nlohmann::json> direct(const ToolContext& context, const std::string& server_id, const std::string& tool_name,
                              const nlohmann::json& args, const CancellationToken& token) {
  auto manager = manager_of(context);
  if (!manager)
    return fail("MCP server '{}' not found. It may have been removed.", server_id);
  return manager->call_tool(server_id, tool_name, args, token);
}

} // namespace

void add_tools(commands::tool_executor::ToolTable& table) {
  // The order matters: the firewall route comes first, the direct one second. Both functions have
  // the same signature, so the compiler is unlikely to notice a swap, which would send the runs'
  // calls past the firewall.
  table.set_mcp_branch(commands::tool_executor::McpBranch{guarded, direct, commands::tool_formatter::format_mcp_result,
                                                          [](const ToolContext& context) {
                                                            // Without a manager there is no cache to clear, so
                                                            // nothing happens.
                                                            if (auto manager = manager_of(context))
                                                              manager->forget_all_cached();
                                                          }});
  add_management_tools(table);
}

} // namespace morvane::mcp
