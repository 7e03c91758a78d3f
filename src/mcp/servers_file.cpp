#include "mcp/servers_file.hpp"

#include "settings/store_json.hpp"

namespace morvane::user_settings::mcp_servers {

Result<std::vector<McpServerEntry>> load_all(const AppData& app) {
  auto path = get_settings_path(app, kFileName);
  if (!path)
    return tl::unexpected(path.error());
  auto entries = store::read_json_at<std::vector<McpServerEntry>>(*path, kFileName);
  if (!entries)
    return tl::unexpected(entries.error());
  return entries->value_or(std::vector<McpServerEntry>{});
}

Result<std::vector<commands::mcp_client::manager::McpServerConfig>> get_enabled_configs(const AppData& app) {
  auto entries = load_all(app);
  if (!entries)
    return tl::unexpected(entries.error());
  std::vector<commands::mcp_client::manager::McpServerConfig> enabled;
  for (auto& entry : *entries) {
    if (entry.config.enabled)
      enabled.push_back(std::move(entry.config));
  }
  return enabled;
}

} // namespace morvane::user_settings::mcp_servers
