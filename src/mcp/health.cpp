/*
 * Keeps the server table in step with what the servers really do: it lists tools to see whether a
 * session still answers, reconnects lost servers with growing waits and disconnects idle ones. The
 * idle flag set by the idle pass is what keeps the health check from bringing such a server
 * straight back. Listing, connecting and disconnecting run without the table's mutex, so methods
 * copy what they need, unlock, and look the id up again afterwards, as the entry may be gone by
 * then.
 */
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "mcp/client_session.hpp"
#include "mcp/client_state.hpp"
#include "mcp/log_target.hpp"

namespace morvane::commands::mcp_client::manager {

namespace {

constexpr std::uint64_t kIdleSeconds = 600;

// The wait after the n-th failed reconnect in a row: 5, 10, 20, 40, then 60 seconds.
std::uint64_t backoff_seconds(std::uint32_t failures) {
  // Zero failures wait as long as one. Three failures give 5 << 2 = 20 seconds; from five on the
  // shift is skipped, so a large count cannot overflow it.
  return failures >= 5 ? 60 : std::min<std::uint64_t>(5ULL << (failures == 0 ? 0 : failures - 1), 60);
}

// Whether the monitor brings the server back when it is down. A server the user switched off stays down, whatever
// its automatic connection says.
bool kept_up(const McpServerConfig& config) {
  return config.auto_connect && config.enabled;
}

} // namespace

Result<std::vector<RemoteToolSchema>> McpClientManager::refresh_tools(const std::string& server_id,
                                                                      const CancellationToken& token) {
  // A share of our own keeps the session alive while the listing runs unlocked, even if the entry
  // drops its share.
  std::shared_ptr<ClientSession> client;
  {
    std::lock_guard lock(servers_mutex_);
    if (auto found = servers_.find(server_id); found != servers_.end())
      client = found->second.client;
  }
  if (!client)
    return fail("Server '{}' not connected", server_id);
  auto tools = client->list_tools(std::chrono::steady_clock::now() + limits_.connect_timeout, token);
  client.reset();
  if (!tools)
    return fail("refresh_tools failed: {}", tools.error().message);
  // The answer carries prefixed names while the entry keeps the server's own, so it is built
  // before the tools are moved into the entry.
  std::vector<RemoteToolSchema> answer;
  answer.reserve(tools->size());
  for (const auto& tool : *tools)
    answer.push_back({prefixed_tool_name(server_id, tool.name), tool.description, tool.input_schema});
  std::lock_guard lock(servers_mutex_);
  // A server removed during the listing is not added back; the caller still gets the answer.
  if (auto found = servers_.find(server_id); found != servers_.end())
    found->second.tools = std::move(*tools);
  return answer;
}

std::vector<std::string> McpClientManager::disconnect_idle_servers() {
  const auto at = now();
  std::vector<std::string> idle;
  {
    // Ids are only collected here, so that the disconnects run after the lock is released and
    // outside the loop over the table.
    std::lock_guard lock(servers_mutex_);
    // Only connected servers with automatic connection and some recorded activity qualify. Last
    // used at 1000, a server is idle at 1600 but not at 1599.
    for (const auto& [id, entry] : servers_)
      if (const std::uint64_t last = entry.last_activity->load();
          entry.config.auto_connect && entry.status == ConnectionStatus::connected &&
          last != ManagedMcpServer::kNoActivity && at - last >= kIdleSeconds)
        idle.push_back(id);
  }
  std::vector<std::string> done;
  for (const auto& id : idle) {
    disconnect_server(id);
    {
      std::lock_guard lock(servers_mutex_);
      if (auto found = servers_.find(id); found != servers_.end())
        found->second.idle = true;
    }
    done.push_back(id);
  }
  return done;
}

std::vector<std::string> McpClientManager::servers_to_check() const {
  std::vector<std::string> ids;
  std::lock_guard lock(servers_mutex_);
  for (const auto& [id, entry] : servers_) {
    // A server to be kept up is checked unless it is connecting or was disconnected for idleness.
    // Any other is checked only while connected, so that a dead session is noticed.
    bool check = kept_up(entry.config) ? entry.status != ConnectionStatus::connecting &&
                                             !(entry.idle && entry.status == ConnectionStatus::disconnected)
                                       : entry.status == ConnectionStatus::connected;
    if (check)
      ids.push_back(id);
  }
  return ids;
}

// True means the server answered or was reconnected; false covers an unknown id, a wait still
// running, a server not kept up and a failed reconnect.
bool McpClientManager::check_server_health(const std::string& server_id, const CancellationToken& token) {
  std::shared_ptr<ClientSession> client;
  McpServerConfig config;
  {
    std::lock_guard lock(servers_mutex_);
    auto found = servers_.find(server_id);
    if (found == servers_.end())
      return false;
    auto& entry = found->second;
    // A connected server is probed regardless of earlier failures; the wait holds back reconnects
    // only. After two failures, the last tried at 100, calls before 110 return here.
    if (entry.status == ConnectionStatus::connected) {
      client = entry.client;
    } else if (entry.last_reconnect_attempt &&
               now() - *entry.last_reconnect_attempt < backoff_seconds(entry.failure_count)) {
      return false;
    }
    config = entry.config;
  }

  if (client) {
    auto probe = client->list_tools(std::chrono::steady_clock::now() + limits_.connect_timeout, token);
    client.reset();
    if (probe) {
      std::lock_guard lock(servers_mutex_);
      if (auto found = servers_.find(server_id); found != servers_.end()) {
        // A good probe clears the history, so the next outage starts again with the shortest wait.
        found->second.failure_count = 0;
        found->second.last_reconnect_attempt.reset();
      }
      return true;
    }
    logger::warn(kManagerTarget, "[MCP] Health check failed for server '{}', attempting reconnect...", config.name);
    // This lock ends with the enclosing block, before the disconnect or reconnect below.
    std::lock_guard lock(servers_mutex_);
    if (auto found = servers_.find(server_id); found != servers_.end()) {
      found->second.status = ConnectionStatus::error;
      found->second.error_msg = "Health check failed \xE2\x80\x94 server may have crashed";
    }
  }

  if (!kept_up(config)) {
    disconnect_server(server_id);
    return false;
  }
  clear_resolved_command(server_id);
  // The copy in hand was taken before the clearing above, so its resolved command must be dropped
  // as well, or the reconnect would carry the old one.
  if (auto* stdio = std::get_if<transport_config::Stdio>(&config.transport)) {
    stdio->resolved_command.reset();
    stdio->resolved_args.reset();
  }
  // Taken before connecting, so the wait runs from the start of the attempt: a first failure that
  // took 8 seconds has already used up its 5.
  const auto attempted_at = now();
  std::uint32_t attempt = 0;
  {
    std::lock_guard lock(servers_mutex_);
    if (auto found = servers_.find(server_id); found != servers_.end()) {
      attempt = ++found->second.failure_count;
      found->second.last_reconnect_attempt = attempted_at;
    }
  }
  // The configuration is moved into the connect, and the failure message still needs the name.
  const std::string name = config.name;
  auto connected = connect_server(std::move(config), token);
  {
    std::lock_guard lock(servers_mutex_);
    if (auto found = servers_.find(server_id); found != servers_.end()) {
      // The connect made the entry anew: a failure is counted again here.
      found->second.failure_count = connected ? 0 : attempt;
      if (connected)
        found->second.last_reconnect_attempt.reset();
      else
        found->second.last_reconnect_attempt = attempted_at;
    }
  }
  if (connected)
    return true;
  logger::error(kManagerTarget, "[MCP] Auto-reconnect failed for '{}' (attempt {}): {}", name, attempt,
                connected.error().message);
  return false;
}

} // namespace morvane::commands::mcp_client::manager
