#pragma once

#include <vector>

#include "core/error.hpp"
#include "mcp/server_config.hpp"
#include "settings/settings_dir.hpp"

// The stored MCP server list, "mcp_servers.json" in the settings folder.

namespace morvane::user_settings::mcp_servers {

inline constexpr const char* kFileName = "mcp_servers.json";

// Every stored entry in file order; a missing file gives none.
// Errors: "Failed to read mcp_servers.json: {}", "Failed to parse mcp_servers.json: {}".
Result<std::vector<McpServerEntry>> load_all(const AppData& app);

// The configurations whose own `enabled` is true, in file order; per-profile overrides play no part.
Result<std::vector<commands::mcp_client::manager::McpServerConfig>> get_enabled_configs(const AppData& app);

} // namespace morvane::user_settings::mcp_servers
