#pragma once

#include <memory>

#include "core/cancellation.hpp"
#include "mcp/client_state.hpp"
#include "shell/app_handle.hpp"

namespace morvane::commands::mcp_client {

// The MCP start-up, run once as a background task by set-up: reads the enabled servers of mcp_servers.json and
// registers each with the manager. A file that cannot be read is logged as a warning and ends the start-up.
void init_mcp_servers(shell::AppHandle app, std::shared_ptr<manager::McpClientManager> manager,
                      const CancellationToken& token);

} // namespace morvane::commands::mcp_client
