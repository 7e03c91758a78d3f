/*
 * Brings up the enabled MCP servers at start and then keeps watch over them. Lazy servers are just
 * registered, while automatic ones are connected in tasks that are awaited before the command
 * resolver is spawned and the rows are sent. The monitor is started last, also when the list could
 * not be read, and runs pause and pass in turn on its own thread. The tasks share one manager
 * through shared pointers, so it lives as long as a task still uses it.
 */
#include "mcp/startup.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "logging/log.hpp"
#include "mcp/events.hpp"
#include "mcp/log_target.hpp"
#include "mcp/servers_file.hpp"
#include "shell/app_tasks.hpp"
#include "json/write.hpp"

namespace morvane::commands::mcp_client {

namespace {

using manager::ConnectionStatus;
using manager::kCommandsTarget;
using manager::McpClientManager;
using manager::McpServerInfo;

// The pointer goes into `rows`, so it is good only while that vector lives unchanged; null means
// no row has the id.
const McpServerInfo* row_of(const std::vector<McpServerInfo>& rows, const std::string& id) {
  for (const auto& row : rows)
    if (row.id == id)
      return &row;
  return nullptr;
}

} // namespace

void emit_server_health(const shell::AppHandle& app, const std::vector<McpServerInfo>& rows) {
  if (app)
    app.emit_text(::morvane::mcp::kServerHealthEvent, json::write_compact(rows));
}

void init_mcp_servers(shell::AppHandle app, std::shared_ptr<McpClientManager> manager, const CancellationToken& token,
                      HealthTiming timing) {
  auto configs = user_settings::mcp_servers::get_enabled_configs(user_settings::AppData{app.data_folder()});
  if (!configs) {
    logger::warn(kCommandsTarget, "[MCP] Failed to read mcp_servers.json on startup: {}", configs.error().message);
  } else {
    std::vector<TaskHandle> connects;
    for (auto& config : *configs) {
      if (!config.auto_connect) {
        manager->register_lazy_server(std::move(config));
        continue;
      }
      // The task owns its configuration, as it may still run when the loop has moved on; a failed
      // connect is logged and leaves the others alone.
      connects.push_back(Runtime::global().spawn(
          [manager, config = std::move(config)](const CancellationToken& connect_token) mutable {
            if (auto connected = manager->connect_server(std::move(config), connect_token); !connected)
              logger::warn(kCommandsTarget, "[MCP] Failed to reconnect: {}", connected.error().message);
          },
          SpawnOptions{.token = token.child()}));
    }
    // Waiting for every attempt lets the rows sent below show how each one ended.
    for (const auto& connect : connects)
      connect.wait();
    // A start cancelled during the waits ends here, before the resolver or the monitor is spawned.
    token.check();
    // A thread of its own, since it spends its first seconds asleep: a sleeping worker of the shared pool counts
    // as busy, and the pool hands the memory the start's first calls freed back only once all its workers idle.
    shell::spawn_dedicated_task(
        app,
        [app, manager, timing](const CancellationToken& resolve_token) {
          preresolve_commands(app, manager, resolve_token, timing);
        },
        SpawnOptions{.token = token.child(), .name = "mcp-resolve"});
    emit_server_health(app, manager->list_servers());
  }
  start_health_monitor(app, std::move(manager), timing);
}

void preresolve_commands(shell::AppHandle app, std::shared_ptr<McpClientManager> manager,
                         const CancellationToken& token, HealthTiming timing) {
  token.sleep_for(timing.resolve_delay);
  const user_settings::AppData data{app.data_folder()};
  // The loop walks a snapshot: a server registered after it was taken is not looked at.
  for (const auto& row : manager->list_servers()) {
    token.check();
    manager->try_resolve_direct_command(row.id, data);
  }
}

void start_health_monitor(shell::AppHandle app, std::shared_ptr<McpClientManager> manager, HealthTiming timing) {
  shell::spawn_dedicated_task(
      app,
      [app, manager = std::move(manager), timing](const CancellationToken& token) {
        run_health_monitor(app, manager, token, timing);
      },
      SpawnOptions{.name = "mcp-health"});
}

void run_health_monitor(shell::AppHandle app, std::shared_ptr<McpClientManager> manager, const CancellationToken& token,
                        HealthTiming timing) {
  // The loop has no exit of its own: cancellation leaves it by an exception from a call inside.
  // The pause comes first, so by default the first pass runs 60 seconds after the start.
  for (;;) {
    token.sleep_for(timing.pass_interval);
    run_health_pass(app, *manager, token);
  }
}

void run_health_pass(const shell::AppHandle& app, McpClientManager& manager, const CancellationToken& token) {
  if (auto idle = manager.disconnect_idle_servers(); !idle.empty()) {
    auto rows = manager.list_servers();
    nlohmann::json names = nlohmann::json::array();
    for (const auto& id : idle)
      if (const auto* row = row_of(rows, id))
        names.push_back(row->name);
    emit_server_health(app, manager.list_servers());
    if (app)
      app.emit(::morvane::mcp::kIdleDisconnectEvent, names);
  }

  auto selected = manager.servers_to_check();
  if (selected.empty())
    return;
  logger::debug(kCommandsTarget, "[MCP] Health check: checking {} server(s)", selected.size());
  std::vector<McpServerInfo> changed;
  for (const auto& id : selected) {
    token.check();
    const auto before = manager.list_servers();
    const auto* row_before = row_of(before, id);
    const bool was_connected = row_before && row_before->status == ConnectionStatus::connected;
    const bool healthy = manager.check_server_health(id, token);
    // A server that was connected and is healthy has nothing new to tell. One that came back is
    // reported, and so is each unhealthy one, even if it was already unhealthy at the last pass.
    if (healthy && was_connected)
      continue;
    auto rows = manager.list_servers();
    if (const auto* row = row_of(rows, id))
      changed.push_back(*row);
  }
  if (!changed.empty())
    emit_server_health(app, changed);
}

} // namespace morvane::commands::mcp_client
