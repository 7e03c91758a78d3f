// The readers of this folder's records, compiled once here instead of in every command and tool that reads them.

#include "mcp/server_config.hpp"
#include "json/read.hpp"

namespace morvane::json {
template Result<commands::mcp_client::manager::McpServerConfig>
read_value<commands::mcp_client::manager::McpServerConfig>(const nlohmann::json&);
template Result<std::vector<commands::mcp_client::manager::McpServerConfig>>
read_value<std::vector<commands::mcp_client::manager::McpServerConfig>>(const nlohmann::json&);
template Result<commands::mcp_client::manager::TransportConfig>
read_value<commands::mcp_client::manager::TransportConfig>(const nlohmann::json&);
template Result<std::vector<user_settings::mcp_servers::McpServerEntry>>
    read_text<std::vector<user_settings::mcp_servers::McpServerEntry>>(std::string_view);
} // namespace morvane::json
