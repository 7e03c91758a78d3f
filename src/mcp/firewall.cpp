/*
 * Gates an MCP tool call behind a server lookup, the server's global switch and the workspace
 * profile's switch, in that order. The first check that fails logs a warning and returns its
 * error, so the client manager's call is reached only when all have passed.
 */
#include "mcp/firewall.hpp"

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "mcp/client_state.hpp"
#include "mcp/servers_file.hpp"

namespace morvane::commands::tool_executor {

namespace {

constexpr std::string_view kFirewallTarget = "app_lib::commands::tool_executor";

} // namespace

Result<nlohmann::json> call_mcp_behind_firewall(mcp_client::manager::McpClientManager& manager,
                                                const user_settings::AppData& data, const std::string& server_id,
                                                const std::string& tool_name, const nlohmann::json& args,
                                                std::int32_t workspace_profile_id, const CancellationToken& token) {
  // The row found here serves the global check, the messages and finally the call itself, so the
  // server is looked up once by this function.
  auto row = manager.find_call_target(server_id);
  if (!row) {
    // Logs the id, since without a row there is no name to show; the later refusals use the name.
    logger::warn(kFirewallTarget, "[ToolExecutor][Firewall] Blocked: Server '{}' not found in manager list", server_id);
    return fail("MCP server '{}' not found. It may have been removed or never connected. Use list_mcp_servers to see "
                "available servers.",
                server_id);
  }
  // Comes before the profile lookup, so a globally disabled server is refused whatever the profile
  // says.
  if (!row->enabled) {
    logger::warn(kFirewallTarget, "[ToolExecutor][Firewall] Blocked: Server '{}' is globally disabled", row->name);
    return fail("MCP server '{}' is globally disabled. Enable it in Settings \xE2\x86\x92 MCP Servers before using its "
                "tools.",
                row->name);
  }
  auto enabled = user_settings::mcp_servers::get_profile_enabled_map(data, workspace_profile_id);
  if (!enabled) {
    // Without the list the profile's switches are unknown: refusing is the only answer that cannot leak a server
    // into a workspace it was switched off for.
    logger::warn(kFirewallTarget, "[ToolExecutor][Firewall] Blocked: Server '{}' for workspace profile {}: {}",
                 row->name, workspace_profile_id, enabled.error().message);
    return tl::unexpected(enabled.error());
  }
  // Only a stored false refuses; a server the map does not mention passes. With {"a": false}, "a"
  // is refused and "b" goes on to the call.
  if (auto found = enabled->find(server_id); found != enabled->end() && !found->second) {
    logger::warn(kFirewallTarget, "[ToolExecutor][Firewall] Blocked: Server '{}' not enabled for workspace profile {}",
                 row->name, workspace_profile_id);
    return fail("MCP server '{}' is not enabled for the current workspace profile. Use list_mcp_servers with "
                "scope='global' to see all available servers, then enable it in the workspace profile settings.",
                row->name);
  }
  // The row is given away here, so nothing after this may read it.
  return manager.call_tool(std::move(*row), tool_name, args, token);
}

} // namespace morvane::commands::tool_executor
