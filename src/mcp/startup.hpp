#pragma once

#include <chrono>
#include <memory>

#include "core/cancellation.hpp"
#include "mcp/client_state.hpp"
#include "shell/app_handle.hpp"

namespace morvane::commands::mcp_client {

// The pauses of start-up and the health monitor; tests shorten them.
struct HealthTiming {
  std::chrono::milliseconds resolve_delay{5'000};
  std::chrono::milliseconds pass_interval{60'000};
};

// The MCP start-up, run once as a background task by set-up: registers the enabled servers of mcp_servers.json that
// connect on first use, connects the automatic ones together, announces every row with "mcp-server-health", then
// resolves the direct commands of runner-started servers and starts the health monitor. A file that cannot be read
// is logged as a warning; the monitor starts all the same.
void init_mcp_servers(shell::AppHandle app, std::shared_ptr<manager::McpClientManager> manager,
                      const CancellationToken& token, HealthTiming timing = {});

// After the resolve delay, looks for the direct command of every registered server, one after the other.
void preresolve_commands(shell::AppHandle app, std::shared_ptr<manager::McpClientManager> manager,
                         const CancellationToken& token, HealthTiming timing = {});

// Spawns the health monitor on a thread of its own and returns.
void start_health_monitor(shell::AppHandle app, std::shared_ptr<manager::McpClientManager> manager,
                          HealthTiming timing = {});

// Runs a health pass after every pass interval until cancelled.
void run_health_monitor(shell::AppHandle app, std::shared_ptr<manager::McpClientManager> manager,
                        const CancellationToken& token, HealthTiming timing = {});

// One pass: idle servers disconnected ("mcp-server-health" with every row, "mcp-idle-disconnect" with their
// names), then every selected server checked; the rows of those that changed go out with "mcp-server-health".
void run_health_pass(const shell::AppHandle& app, manager::McpClientManager& manager, const CancellationToken& token);

// Sends "mcp-server-health" with `rows`; a failed emit is ignored.
void emit_server_health(const shell::AppHandle& app, const std::vector<manager::McpServerInfo>& rows);

} // namespace morvane::commands::mcp_client
