#include "mcp/profile_services.hpp"

#include <mutex>
#include <variant>

#include "mcp/servers_file.hpp"
#include "settings/store_json.hpp"
#include "workspace/pool.hpp"

namespace morvane::mcp {

namespace servers = user_settings::mcp_servers;
using commands::semantic::McpServerSwitch;

Result<void> set_mcp_profile_enabled(const user_settings::AppData& data, std::int32_t profile_id,
                                     const std::string& server_id, bool enabled) {
  auto path = user_settings::get_settings_path(data, servers::kFileName);
  if (!path)
    return tl::unexpected(path.error());
  // Load, change and write under the file's lock, so two switches set at once both stay.
  std::lock_guard guard(user_settings::detail::lock_for(*path));
  auto entries = servers::load_all(data);
  if (!entries)
    return tl::unexpected(entries.error());
  for (auto& entry : *entries) {
    if (entry.config.id == server_id)
      entry.per_profile_enabled[std::to_string(profile_id)] = enabled;
  }
  return user_settings::store::write_json_at(*path, servers::kFileName, *entries);
}

commands::semantic::ProfileCommandServices profile_services(const shell::AppHandle& app) {
  user_settings::AppData data{app.data_folder()};
  commands::semantic::ProfileCommandServices services;
  services.invalidate_executor = [app](std::int32_t profile_id) {
    if (auto pool = app.try_state<workspace_executor::ExecutorPool>())
      pool->invalidate(profile_id);
  };
  services.load_mcp_servers = [data]() -> Result<std::vector<McpServerSwitch>> {
    auto entries = servers::load_all(data);
    if (!entries)
      return tl::unexpected(entries.error());
    std::vector<McpServerSwitch> switches;
    switches.reserve(entries->size());
    for (const auto& entry : *entries) {
      bool child_process =
          std::holds_alternative<commands::mcp_client::manager::transport_config::Stdio>(entry.config.transport);
      switches.push_back(McpServerSwitch{entry.config.id, child_process, entry.config.enabled});
    }
    return switches;
  };
  services.set_mcp_profile_enabled = [data](std::int32_t profile_id, const std::string& server_id, bool enabled) {
    return set_mcp_profile_enabled(data, profile_id, server_id, enabled);
  };
  return services;
}

} // namespace morvane::mcp
