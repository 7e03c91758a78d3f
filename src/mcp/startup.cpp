#include "mcp/startup.hpp"

#include "logging/log.hpp"
#include "mcp/servers_file.hpp"

namespace morvane::commands::mcp_client {

void init_mcp_servers(shell::AppHandle app, std::shared_ptr<manager::McpClientManager> manager,
                      const CancellationToken& token) {
  auto configs = user_settings::mcp_servers::get_enabled_configs(user_settings::AppData{app.data_folder()});
  if (!configs) {
    logger::warn("app_lib::commands::mcp_client::commands", "[MCP] Failed to read mcp_servers.json on startup: {}",
                 configs.error().message);
    return;
  }
  // Until the MCP client can connect, servers marked for automatic connection wait for their first use too.
  for (auto& config : *configs) {
    token.check();
    manager->register_lazy_server(std::move(config));
  }
}

} // namespace morvane::commands::mcp_client
