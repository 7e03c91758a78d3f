/*
 * Carries out the user's operations on MCP servers: validating, adding, importing, testing,
 * enabling, reconnecting and removing them, and listing their tools. Two places hold the state:
 * the stored configs, reached through the app's data folder, and the live McpClientManager, and
 * the operations that change a server keep both in step. A failed read or write of the store ends
 * an operation with an error, while a failed connection is mostly just logged and the server's
 * current row returned. Toggling, disconnecting and removing also send the new server list out as
 * a health event.
 */
#include "mcp/admin.hpp"

#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "mcp/install_question.hpp"
#include "mcp/log_target.hpp"
#include "mcp/servers_file.hpp"
#include "mcp/startup.hpp"
#include "json/write.hpp"

namespace morvane::commands::mcp_client {

namespace {

namespace stored = user_settings::mcp_servers;
using manager::ConnectionStatus;
using manager::kCommandsTarget;
using manager::transport_config::Http;
using manager::transport_config::Stdio;

user_settings::AppData data_of(const shell::AppHandle& app) {
  return user_settings::AppData{app.data_folder()};
}

} // namespace

// Checks run from cheap to specific and the first failure decides the message. Nothing is
// normalised: trimming serves only the emptiness tests, so a name such as " files " passes and is
// kept with its spaces, while the same text as an id is refused.
Result<void> validate_server_config(const McpServerConfig& config) {
  if (trim_ascii_space(config.name).empty())
    return fail("Server name cannot be empty");
  if (trim_ascii_space(config.id).empty())
    return fail("Server ID cannot be empty");
  // A server is known by its id: one that differs from another only by characters that do not show would pass
  // for it in every list and question.
  if (morvane::mcp::has_hidden_characters(config.id))
    return fail("Server ID cannot contain control or invisible characters");
  // "dup " would be a new server beside "dup", and read as it.
  if (morvane::mcp::has_outer_space(config.id))
    return fail("Server ID cannot begin or end with spaces");
  // Tool names are namespaced with "__", so an id holding it would blur where the id ends.
  // "my_server" passes, "my__server" does not.
  if (config.id.find("__") != std::string::npos)
    return fail("Server ID cannot contain double underscores (__). This is used for tool namespacing.");
  if (const auto* http = std::get_if<Http>(&config.transport)) {
    if (trim_ascii_space(http->url).empty())
      return fail("URL cannot be empty for HTTP transport");
    if (!http->url.starts_with("http://") && !http->url.starts_with("https://"))
      return fail("URL must start with http:// or https://");
    // The question names the host a request goes to: a URL that names none cannot be shown truly, nor connect.
    if (auto why = morvane::mcp::unreachable_host(http->url))
      return fail("URL names no host to connect to: {}", *why);
    return {};
  }
  // std::get throws when the variant holds something else, so this relies on Http and Stdio being
  // the only transports. A third one needs its own branch above.
  const auto& stdio = std::get<Stdio>(config.transport);
  if (trim_ascii_space(stdio.command).empty())
    return fail("Command cannot be empty for stdio transport");
  // Only a warning: an argument such as "a|b" is legal because no shell interprets it, but it
  // often means the user expected a pipe or redirection. The config is still accepted.
  for (const auto& arg : stdio.args)
    if (arg.find_first_of("|><&") != std::string::npos)
      logger::warn(kCommandsTarget,
                   "[MCP] Server '{}' arg contains shell metacharacter: '{}'. Note: args are passed directly, not "
                   "through a shell.",
                   config.name, arg);
  return {};
}

namespace {

// A linear search through a fresh listing, so the row shows the manager's state at the time of the
// call. Callers use it last, after connecting or disconnecting, to return the outcome.
std::optional<McpServerInfo> find_row(const McpClientManager& manager, const std::string& id) {
  for (auto& row : manager.list_servers())
    if (row.id == id)
      return std::move(row);
  return std::nullopt;
}

// Connects a stored server as adding and importing do: an automatic one stays connected, another one is only
// checked and its tools kept for later.
void connect_added(const shell::AppHandle& app, McpClientManager& manager, const McpServerConfig& config, bool imported,
                   const CancellationToken& token) {
  auto connected = manager.connect_server(config, token);
  const auto data = data_of(app);
  if (connected) {
    // Caching comes before the disconnect below, while the connection that supplied the tools is
    // still up.
    manager.cache_tools_to_db(data, config.id);
    if (config.auto_connect)
      manager.try_resolve_direct_command(config.id, data);
    else
      manager.disconnect_server(config.id);
    return;
  }
  // A reference into connected, which must stay alive until the last log call below.
  const auto& error = connected.error().message;
  if (config.auto_connect) {
    if (imported)
      logger::warn(kCommandsTarget, "[MCP] Failed to connect to imported server '{}': {}", config.name, error);
    else
      logger::warn(kCommandsTarget, "[MCP] Failed to connect to '{}': {}", config.name, error);
    return;
  }
  if (imported)
    logger::warn(kCommandsTarget, "[MCP] Lazy server '{}' could not connect: {}", config.name, error);
  else
    logger::warn(kCommandsTarget,
                 "[MCP] Lazy server '{}' could not connect (external dependency may not be running): {}", config.name,
                 error);
  // Reached only by a server that is not automatic and could not be reached; the manager still
  // gets its config, so the failure does not lose it.
  manager.register_lazy_server(config);
}

} // namespace

std::string_view status_text(ConnectionStatus status) {
  switch (status) {
  case ConnectionStatus::connecting:
    return "connecting";
  case ConnectionStatus::connected:
    return "connected";
  case ConnectionStatus::error:
    return "error";
  // Leaves the switch for the shared return, which also covers a value outside the enumeration.
  // With no default label, the compiler can point out a newly added status.
  case ConnectionStatus::disconnected:
    break;
  }
  return "disconnected";
}

// Validation comes first, so a refused config touches neither the manager nor the store. Any
// connection under the same id is closed before the new config is saved. A server that cannot be
// reached still counts as added: the result is its row, and the reason is in the log.
Result<McpServerInfo> add_server(const shell::AppHandle& app, McpClientManager& manager, McpServerConfig config,
                                 const CancellationToken& token) {
  MORVANE_TRY(validate_server_config(config));
  manager.disconnect_server(config.id);
  if (auto saved = stored::upsert_config(data_of(app), config); !saved)
    return fail("Failed to save server config: {}", saved.error().message);
  connect_added(app, manager, config, false, token);
  if (auto row = find_row(manager, config.id))
    return std::move(*row);
  return fail("Server saved but not found in list");
}

// Not all or nothing. With three configs and a failed save on the second, the first stays stored
// and connected as its settings ask, the third is never tried, and the caller gets only the error.
// A server without a row is left out, so the result can be shorter than the input.
Result<std::vector<McpServerInfo>> import_mcp_servers(const shell::AppHandle& app, McpClientManager& manager,
                                                      std::vector<McpServerConfig> configs,
                                                      const CancellationToken& token) {
  std::vector<McpServerInfo> rows;
  for (const auto& config : configs) {
    if (auto saved = stored::upsert_config(data_of(app), config); !saved)
      return fail("Failed to save server config: {}", saved.error().message);
    connect_added(app, manager, config, true, token);
    if (auto row = find_row(manager, config.id))
      rows.push_back(std::move(*row));
  }
  return rows;
}

Result<std::vector<McpServerConfig>> export_mcp_servers(const shell::AppHandle& app) {
  return stored::get_all_configs(data_of(app));
}

// Uses a manager of its own and never writes the store, so the test leaves the app's servers
// alone. The failure is part of the result, with zero tools and the connection error as its
// message.
ConnectionTestResult test_mcp_connection(TransportConfig transport, const CancellationToken& token,
                                         std::optional<manager::McpLimits> limits) {
  McpServerConfig config{"__test__", "Test Connection", std::move(transport), true, true};
  McpClientManager probe(limits.value_or(manager::McpLimits{}));
  auto connected = probe.connect_server(config, token);
  if (!connected)
    return ConnectionTestResult{false, 0, connected.error().message};
  // Counted before the disconnect, while the probe still has its tools online.
  auto count = probe.get_all_remote_tools(true, std::nullopt).size();
  probe.disconnect_server(config.id);
  probe.remove_server(config.id);
  return ConnectionTestResult{true, count, fmt::format("Connected successfully. {} tool(s) available.", count)};
}

// The flag is stored first, so a failed write leaves the manager unchanged. Enabling then connects
// with the stored config, and disabling disconnects. A failed connection after enabling does not
// undo the flag.
Result<McpServerInfo> toggle_mcp_server_enabled(const shell::AppHandle& app, McpClientManager& manager,
                                                const std::string& server_id, bool enabled,
                                                const CancellationToken& token) {
  const auto data = data_of(app);
  if (auto set = stored::set_enabled(data, server_id, enabled); !set)
    return fail("Failed to update server enabled flag: {}", set.error().message);
  manager.set_server_enabled(server_id, enabled);
  if (enabled) {
    // Two layers to unwrap: the outer result says whether the store could be read, the inner
    // optional whether it has this id.
    auto entry = stored::find(data, server_id);
    if (!entry)
      return fail("Failed to read server config: {}", entry.error().message);
    if (!*entry)
      return fail("Server '{}' not found in mcp_servers.json", server_id);
    if (auto connected = manager.connect_server((*entry)->config, token); connected)
      manager.try_resolve_direct_command(server_id, data);
    else
      logger::warn(kCommandsTarget, "[MCP] Failed to reconnect after enabling '{}': {}", server_id,
                   connected.error().message);
  } else {
    manager.disconnect_server(server_id);
  }
  emit_server_health(app, manager.list_servers());
  if (auto row = find_row(manager, server_id))
    return std::move(*row);
  return fail("Server '{}' not found", server_id);
}

Result<std::vector<ProfileMcpServer>> get_workspace_profile_mcp_servers(const shell::AppHandle& app,
                                                                        const McpClientManager& manager,
                                                                        std::int32_t profile_id) {
  auto enabled = MORVANE_TRY(stored::get_profile_enabled_map(data_of(app), profile_id));
  std::vector<ProfileMcpServer> rows;
  for (const auto& row : manager.list_servers()) {
    auto flag = enabled.find(row.id);
    // The profile's own setting wins, and the server's general flag fills in where the profile has
    // none. A server enabled in general but mapped to false is shown disabled; without an entry it
    // is shown enabled.
    rows.push_back(ProfileMcpServer{row.id, row.name, row.status, row.tools.size(),
                                    flag != enabled.end() ? flag->second : row.enabled,
                                    std::holds_alternative<Http>(row.transport) ? "http" : "stdio"});
  }
  return rows;
}

// The manager lets go of the server before its stored entry is deleted, so an error from the store
// arrives when the connection is already closed.
Result<void> remove_mcp_server(const shell::AppHandle& app, McpClientManager& manager, const std::string& server_id) {
  manager.disconnect_server(server_id);
  manager.remove_server(server_id);
  if (auto removed = stored::remove(data_of(app), server_id); !removed)
    return fail("Failed to delete server config: {}", removed.error().message);
  emit_server_health(app, manager.list_servers());
  return {};
}

// The old connection is closed before the config is looked up, so an unknown id is reported only
// after that. The config is read from the store again rather than taken from the manager. A failed
// connection is logged, and the returned row tells the caller the state.
Result<McpServerInfo> reconnect_mcp_server(const shell::AppHandle& app, McpClientManager& manager,
                                           const std::string& server_id, const CancellationToken& token) {
  manager.disconnect_server(server_id);
  const auto data = data_of(app);
  auto entry = stored::find(data, server_id);
  if (!entry)
    return fail("Failed to read server config: {}", entry.error().message);
  if (!*entry)
    return fail("Server '{}' not found in mcp_servers.json", server_id);
  if (auto connected = manager.connect_server((*entry)->config, token); connected) {
    manager.cache_tools_to_db(data, server_id);
    manager.try_resolve_direct_command(server_id, data);
  } else {
    logger::warn(kCommandsTarget, "[MCP] Reconnect failed for '{}': {}", server_id, connected.error().message);
  }
  if (auto row = find_row(manager, server_id))
    return std::move(*row);
  return fail("Server not found after reconnect");
}

Result<McpServerInfo> disconnect_mcp_server(const shell::AppHandle& app, McpClientManager& manager,
                                            const std::string& server_id) {
  manager.disconnect_server(server_id);
  auto rows = manager.list_servers();
  // Must come before the loop, which moves the matching row out of the same list.
  emit_server_health(app, rows);
  for (auto& row : rows)
    if (row.id == server_id)
      return std::move(row);
  return fail("Server not found after disconnect");
}

Result<nlohmann::ordered_json> mcp_tool_entries(const shell::AppHandle& app, const McpClientManager& manager,
                                                bool online, std::optional<std::int32_t> profile_id) {
  // Without a profile this stays nullopt, meaning no restriction by server. With a profile it
  // always holds a set, which is empty when the profile enables nothing; the emplace below keeps
  // those two cases apart.
  std::optional<std::set<std::string>> ids;
  if (profile_id) {
    auto enabled = stored::get_profile_enabled_map(data_of(app), *profile_id);
    if (!enabled)
      return fail("Failed to get profile MCP server enabled state: {}", enabled.error().message);
    ids.emplace();
    stored::collect_enabled_ids(*enabled, *ids);
  }
  // ordered_json keeps keys in insertion order, so each entry is written as name, description,
  // inputSchema. Starting from array() gives "[]" rather than null when there are no tools.
  auto entries = nlohmann::ordered_json::array();
  for (auto& tool : manager.get_all_remote_tools(online, ids))
    entries.push_back(nlohmann::ordered_json{{"name", std::move(tool.name)},
                                             {"description", std::move(tool.description)},
                                             {"inputSchema", json::to_json(tool.input_schema)}});
  return entries;
}

} // namespace morvane::commands::mcp_client
