#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "mcp/server_config.hpp"

namespace morvane::commands::mcp_client::manager {

// The configured MCP servers the core knows of, by server id. Start-up registers the enabled ones; connecting
// them is the MCP client's part. Safe from any thread; the mutex is held for single map operations only.
class McpClientManager {
public:
  // Registers a server to be connected on first use; an earlier registration under the same id is replaced.
  void register_lazy_server(McpServerConfig config);
  std::optional<McpServerConfig> registered(const std::string& server_id) const;
  // The registered servers in id order.
  std::vector<McpServerConfig> list_registered() const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, McpServerConfig> servers_;
};

} // namespace morvane::commands::mcp_client::manager

namespace morvane::commands::mcp_client {

// The application-wide holder of the one MCP client manager; the MCP start-up holds a second share of it.
struct McpClientState {
  std::shared_ptr<manager::McpClientManager> manager;
};

// The user's answer to a removal or deletion the core asked to confirm.
struct Confirmation {
  bool confirmed = false;
  std::optional<std::string> comment;
};

// Pending confirmations by request id: the asking side waits on the receiver, the confirming command sends.
// Application-wide state object, empty at start.
struct McpConfirmationState {
  std::mutex mutex;
  std::map<std::string, OneShotSender<Confirmation>> pending;
};

} // namespace morvane::commands::mcp_client
