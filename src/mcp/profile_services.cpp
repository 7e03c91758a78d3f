/*
 * Fills a ProfileCommandServices with callbacks that reach the executor pool and the stored MCP
 * servers. They capture app and data by value, so they stay usable after profile_services returns.
 * The pool is looked up on each call, and without one the invalidation does nothing.
 */
#include "mcp/profile_services.hpp"

#include <variant>

#include "mcp/servers_file.hpp"
#include "workspace/pool.hpp"

namespace morvane::mcp {

namespace servers = user_settings::mcp_servers;
using commands::semantic::McpServerSwitch;

commands::semantic::ProfileCommandServices profile_services(const shell::AppHandle& app) {
  user_settings::AppData data{app.data_folder()};
  commands::semantic::ProfileCommandServices services;
  services.invalidate_executor = [app](std::int32_t profile_id) {
    if (auto pool = app.try_state<workspace_executor::ExecutorPool>())
      pool->invalidate(profile_id);
  };
  services.load_mcp_servers = [data]() -> Result<std::vector<McpServerSwitch>> {
    auto entries = MORVANE_TRY(servers::load_all(data));
    std::vector<McpServerSwitch> switches;
    switches.reserve(entries.size());
    for (const auto& entry : entries) {
      // Of the two transports only Stdio starts a child process, so an Http server gets false. The
      // enabled flag passed along is the general one, not a profile's.
      bool child_process =
          std::holds_alternative<commands::mcp_client::manager::transport_config::Stdio>(entry.config.transport);
      switches.push_back(McpServerSwitch{entry.config.id, child_process, entry.config.enabled});
    }
    return switches;
  };
  services.set_mcp_profile_enabled = [data](std::int32_t profile_id, const std::string& server_id, bool enabled) {
    return servers::set_profile_enabled(data, profile_id, server_id, enabled);
  };
  return services;
}

} // namespace morvane::mcp
