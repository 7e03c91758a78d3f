#pragma once

// The MCP commands the interface and the model's management tools share: servers added, imported, tested, switched,
// listed per profile and removed, kept in step between mcp_servers.json and the running manager; connections and
// tool lists acted on; and the two discovery commands (local models, available runtimes).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "mcp/client_state.hpp"
#include "shell/app_handle.hpp"

namespace morvane::http {
class Client;
}

namespace morvane::commands::mcp_client {

using manager::McpClientManager;
using manager::McpServerConfig;
using manager::McpServerInfo;
using manager::RemoteToolSchema;
using manager::TransportConfig;

// One server as a workspace profile sees it.
struct ProfileMcpServer {
  std::string server_id;
  std::string server_name;
  manager::ConnectionStatus status = manager::ConnectionStatus::disconnected;
  std::uint64_t tool_count = 0;
  bool profile_enabled = false;
  std::string transport_type;

  static constexpr std::string_view json_name = "ProfileMcpServer";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("server_id", &ProfileMcpServer::server_id),
                      field("server_name", &ProfileMcpServer::server_name),
                      field("status", &ProfileMcpServer::status),
                      field("tool_count", &ProfileMcpServer::tool_count),
                      field("profile_enabled", &ProfileMcpServer::profile_enabled),
                      field("transport_type", &ProfileMcpServer::transport_type)};
  }
};

struct ConnectionTestResult {
  bool success = false;
  std::uint64_t tool_count = 0;
  std::string message;

  static constexpr std::string_view json_name = "ConnectionTestResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("success", &ConnectionTestResult::success),
                      field("tool_count", &ConnectionTestResult::tool_count),
                      field("message", &ConnectionTestResult::message)};
  }
};

// The checks of `add_server`, in order: "Server name cannot be empty", "Server ID cannot be empty", the
// double-underscore text, the URL texts, "Command cannot be empty for stdio transport"; shell metacharacters in
// arguments are only warned about.
Result<void> validate_server_config(const McpServerConfig& config);

// Checks the config (name, id without "__", URL scheme, command), stores it in place of any server of that id and
// connects it; a failed connection leaves the server registered ("error", or "disconnected" when it connects on
// first use) and is no failure. The server's row.
Result<McpServerInfo> add_server(const shell::AppHandle& app, McpClientManager& manager, McpServerConfig config,
                                 const CancellationToken& token = never_cancelled());

// Stores and connects each config unchecked, in order; the rows found afterwards.
Result<std::vector<McpServerInfo>> import_mcp_servers(const shell::AppHandle& app, McpClientManager& manager,
                                                      std::vector<McpServerConfig> configs,
                                                      const CancellationToken& token = never_cancelled());

Result<std::vector<McpServerConfig>> export_mcp_servers(const shell::AppHandle& app);

// Connects the transport on a manager of its own and counts the tools; keeps nothing. `limits` for tests.
ConnectionTestResult test_mcp_connection(TransportConfig transport, const CancellationToken& token = never_cancelled(),
                                         std::optional<manager::McpLimits> limits = std::nullopt);

Result<McpServerInfo> toggle_mcp_server_enabled(const shell::AppHandle& app, McpClientManager& manager,
                                                const std::string& server_id, bool enabled,
                                                const CancellationToken& token = never_cancelled());

Result<std::vector<ProfileMcpServer>> get_workspace_profile_mcp_servers(const shell::AppHandle& app,
                                                                        const McpClientManager& manager,
                                                                        std::int32_t profile_id);

Result<void> remove_mcp_server(const shell::AppHandle& app, McpClientManager& manager, const std::string& server_id);

// Connection and tool commands.
Result<McpServerInfo> reconnect_mcp_server(const shell::AppHandle& app, McpClientManager& manager,
                                           const std::string& server_id,
                                           const CancellationToken& token = never_cancelled());
Result<McpServerInfo> disconnect_mcp_server(const shell::AppHandle& app, McpClientManager& manager,
                                            const std::string& server_id);

// The MCP tools of `get_mcp_tools` in the catalogue's entry shape ({"name", "description", "inputSchema"}):
// enabled, connected servers, HTTP ones only while online, only the profile's enabled servers when a profile is
// given. "Failed to get profile MCP server enabled state: {}".
Result<nlohmann::ordered_json> mcp_tool_entries(const shell::AppHandle& app, const McpClientManager& manager,
                                                bool online, std::optional<std::int32_t> profile_id);

// The lower-case display of a status: "connected", …
std::string_view status_text(manager::ConnectionStatus status);

struct LocalModelInfo {
  std::string name;
  std::optional<std::uint64_t> max_context;

  static constexpr std::string_view json_name = "LocalModelInfo";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("name", &LocalModelInfo::name), field("max_context", &LocalModelInfo::max_context)};
  }
};

struct AvailableCommand {
  std::string name;
  std::string label;

  static constexpr std::string_view json_name = "AvailableCommand";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("name", &AvailableCommand::name), field("label", &AvailableCommand::label)};
  }
};

// The models of the local Ollama server (MORVANE_BASE_URL_OLLAMA, else http://127.0.0.1:11434), embedding models
// left out, each with the context length "/api/show" gives (null when it gives none); none when the server cannot
// be asked. Every request gives up after 5 seconds.
std::vector<LocalModelInfo> get_local_models();
// The context length "/api/show" gives for one model: the first "…context_length" of "model_info" in key order,
// else "details"."context_length"; "Ollama /api/show error: {status} {reason}", "context_length not found".
Result<std::uint64_t> get_local_context_length(http::Client& client, std::string_view base_url,
                                               const std::string& model);

// The runtimes of the ten known ones that start with "--version" along `path`, in a fixed order. The probes run at
// once, each given 10 seconds, then ended; a program that started counts whatever its end.
std::vector<AvailableCommand> detect_available_commands(const std::string& path);

} // namespace morvane::commands::mcp_client
