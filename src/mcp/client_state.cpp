#include "mcp/client_state.hpp"

namespace morvane::commands::mcp_client::manager {

void McpClientManager::register_lazy_server(McpServerConfig config) {
  std::lock_guard lock(mutex_);
  auto id = config.id;
  servers_.insert_or_assign(std::move(id), std::move(config));
}

std::optional<McpServerConfig> McpClientManager::registered(const std::string& server_id) const {
  std::lock_guard lock(mutex_);
  auto found = servers_.find(server_id);
  return found == servers_.end() ? std::nullopt : std::optional<McpServerConfig>(found->second);
}

std::vector<McpServerConfig> McpClientManager::list_registered() const {
  std::vector<McpServerConfig> out;
  std::lock_guard lock(mutex_);
  out.reserve(servers_.size());
  for (const auto& [id, config] : servers_)
    out.push_back(config);
  return out;
}

} // namespace morvane::commands::mcp_client::manager
