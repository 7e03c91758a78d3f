#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancellation.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "mcp/server_config.hpp"
#include "settings/settings_dir.hpp"

namespace morvane::commands::mcp_client::manager {

class ClientSession;

enum class ConnectionStatus { connecting, connected, error, disconnected };
constexpr auto json_enum(ConnectionStatus) {
  using enum ConnectionStatus;
  return morvane::json::enum_table<ConnectionStatus>(
      {{"connecting", connecting}, {"connected", connected}, {"error", error}, {"disconnected", disconnected}});
}

// The row shown for one server; its tools carry their "mcp__" names.
struct McpServerInfo {
  std::string id;
  std::string name;
  TransportConfig transport;
  bool enabled = false;
  bool auto_connect = true;
  ConnectionStatus status = ConnectionStatus::disconnected;
  std::optional<std::string> error_msg;
  std::vector<RemoteToolSchema> tools;

  static constexpr std::string_view json_name = "McpServerInfo";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &McpServerInfo::id),
                      field("name", &McpServerInfo::name),
                      field("transport", &McpServerInfo::transport),
                      field("enabled", &McpServerInfo::enabled),
                      field("auto_connect", &McpServerInfo::auto_connect),
                      field("status", &McpServerInfo::status),
                      field("error_msg", &McpServerInfo::error_msg),
                      field("tools", &McpServerInfo::tools)};
  }
};

// One row of the memory statistics of the servers' processes.
struct McpServerMemoryInfo {
  std::string server_id;
  std::string server_name;
  std::uint64_t memory_bytes = 0;
  std::uint32_t process_count = 0;
  ConnectionStatus status = ConnectionStatus::disconnected;
  std::string transport_type;

  static constexpr std::string_view json_name = "McpServerMemoryInfo";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("server_id", &McpServerMemoryInfo::server_id),
                      field("server_name", &McpServerMemoryInfo::server_name),
                      field("memory_bytes", &McpServerMemoryInfo::memory_bytes),
                      field("process_count", &McpServerMemoryInfo::process_count),
                      field("status", &McpServerMemoryInfo::status),
                      field("transport_type", &McpServerMemoryInfo::transport_type)};
  }
};

// One server's entry: its working configuration, its live connection and its bookkeeping. Times are whole Unix
// seconds.
struct ManagedMcpServer {
  McpServerConfig config;
  // Present only while connected; running calls hold copies of their own.
  std::shared_ptr<ClientSession> client;
  // Under the server's own tool names, in its order.
  std::vector<RemoteToolSchema> tools;
  ConnectionStatus status = ConnectionStatus::disconnected;
  std::optional<std::string> error_msg;
  std::uint32_t failure_count = 0;
  // When the server was last connected or called, `kNoActivity` before that: a cell of its own, so that a finished
  // call marks it without looking the server up again.
  static constexpr std::uint64_t kNoActivity = UINT64_MAX;
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity = std::make_shared<std::atomic<std::uint64_t>>(kNoActivity);
  std::optional<std::uint64_t> last_reconnect_attempt;
  // Taken down by the idle check: the health monitor leaves it down until a tool call connects it again.
  bool idle = false;

  McpServerInfo to_info() const;
};

// The limits of connections and calls; tests shorten them and replace the clock.
struct McpLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds call_timeout{120'000};
  std::uint64_t cache_ttl_seconds = 300;
  std::size_t cache_prune_above = 100;
  int cancel_tries = 10;
  std::chrono::milliseconds cancel_wait{50};
  // Whole Unix seconds, 0 before the epoch.
  std::function<std::uint64_t()> now_seconds;
};

// "mcp__" + server id + "__" + tool name, the name every MCP tool has outside the manager.
std::string prefixed_tool_name(std::string_view server_id, std::string_view tool_name);

// The configured MCP servers with their live connections, and the shared result cache of read-only tools, which a
// call of any other tool of the same server empties of that server's results.
// The server map and the cache each have their own mutex, held only for map work and copies, never across a wait
// for a server, a process or a file, and never both at once. Every operation is safe from any thread; the ones
// that talk to servers block the calling thread and take its cancellation token.
class McpClientManager {
public:
  McpClientManager();
  explicit McpClientManager(McpLimits limits);
  ~McpClientManager();

  // An entry to be connected on first use; an entry under the same id is replaced.
  void register_lazy_server(McpServerConfig config);
  // Drops the entry with its connection handle (callers disconnect first).
  void remove_server(const std::string& server_id);
  // One row per server in id order.
  std::vector<McpServerInfo> list_servers() const;
  // The server's tools under its own names; none when unregistered.
  std::vector<RemoteToolSchema> get_server_tools(const std::string& server_id) const;
  // The tools of the enabled, connected servers under "mcp__" names; offline, only child-process servers count;
  // with `ids`, only those servers.
  std::vector<RemoteToolSchema> get_all_remote_tools(bool online,
                                                     const std::optional<std::set<std::string>>& ids) const;
  // (server id, tool name) of an "mcp__" name; the first "__" after the prefix ends the server id.
  static std::optional<std::pair<std::string_view, std::string_view>> parse_mcp_tool_name(std::string_view name);

  void set_server_enabled(const std::string& server_id, bool enabled);
  void update_server_config(const std::string& server_id, std::optional<bool> auto_connect,
                            std::optional<std::string> name);
  // Forgets a child-process server's resolved command in memory, so the next connect starts the configured one.
  void clear_resolved_command(const std::string& server_id);
  // Stores the server's current tools as its cached tools in mcp_servers.json; nothing when it has none.
  void cache_tools_to_db(const user_settings::AppData& app, const std::string& server_id) const;

  // The PATH of MCP child processes: this process's PATH, the usual tool folders, and what a login shell adds. The
  // login shell gets at most five seconds, and never past `deadline`.
  static std::string
  extended_path(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
                const CancellationToken& token = never_cancelled());

  // For a child-process server started through a runner: the program at the bottom of the process this server was
  // spawned as (first child each step) becomes its resolved command, in memory and in mcp_servers.json.
  void try_resolve_direct_command(const std::string& server_id, const user_settings::AppData& app);

  // Memory of every server's process tree from one snapshot of the process table, largest first, and one row for
  // the application's other children when there are any.
  std::vector<McpServerMemoryInfo> get_server_memory_stats() const;

  // Registers the server afresh and connects it within the connect limit: the error text, also stored in the entry.
  Result<void> connect_server(McpServerConfig config, const CancellationToken& token = never_cancelled());
  // Marks the server disconnected at once and closes its connection on a task of its own, once no call holds it.
  void disconnect_server(const std::string& server_id);

  // One server as a tool call finds it, read in one lookup: what the firewall checks and the live session.
  struct CallTarget {
    std::string server_id;
    std::string name;
    bool enabled = false;
    // Null when the server is not connected: the call connects it first.
    std::shared_ptr<ClientSession> client;
    std::shared_ptr<std::atomic<std::uint64_t>> last_activity;
  };
  // None when no server has that id.
  std::optional<CallTarget> find_call_target(const std::string& server_id) const;

  // Runs a tool of a server: connects it first when needed, serves read-only tools from the result cache, retries
  // once on a new connection after a failure. The result is {"content": [...], "isError": bool}.
  Result<nlohmann::json> call_tool(const std::string& server_id, const std::string& tool_name,
                                   const nlohmann::json& arguments, const CancellationToken& token = never_cancelled());
  // The same for a server already found.
  Result<nlohmann::json> call_tool(CallTarget target, const std::string& tool_name, const nlohmann::json& arguments,
                                   const CancellationToken& token = never_cancelled());

  // The tool list fetched anew through the live connection (within the connect limit), stored as the server's list
  // and answered under "mcp__" names: "Server '{}' not connected", "refresh_tools failed: {}".
  Result<std::vector<RemoteToolSchema>> refresh_tools(const std::string& server_id,
                                                      const CancellationToken& token = never_cancelled());

  // Disconnects the automatic servers connected and unused for ten minutes; their ids, in map order.
  std::vector<std::string> disconnect_idle_servers();
  // The servers a health pass examines, in id order: automatic ones in any state but connecting (those the idle
  // check took down excepted), the others only while connected.
  std::vector<std::string> servers_to_check() const;
  // Probes a connected server (its tool list, within the connect limit) and recovers a failed or absent
  // connection: an automatic server is reconnected, waiting 5, 10, 20, 40, then 60 seconds after each failed attempt
  // in a row; another one is disconnected. True when the server is healthy afterwards.
  bool check_server_health(const std::string& server_id, const CancellationToken& token = never_cancelled());

  // Closes every connection now, waiting at most `limit` in all; for the application's exit.
  void close_all(std::chrono::milliseconds limit);

  const McpLimits& limits() const { return limits_; }
  // How many results the cache holds, expired ones not yet pruned included.
  std::size_t cached_results() const;
  // Something outside the servers changed (a file written, a command run by the program's own tools): every
  // server's cached reads may be stale, and are dropped, as are those of reads running meanwhile.
  void forget_all_cached();

  struct Connected;

private:
  std::uint64_t now() const;
  tl::expected<Connected, std::string> connect_transport(const TransportConfig& transport,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         const CancellationToken& token);
  void cancel_client(std::shared_ptr<ClientSession> client) const;
  // The stages of a tool call after the server is found.
  // Connects a server the call found unconnected, with its configuration of now.
  Result<void> connect_for_call(CallTarget& target, const std::string& tool_name, const CancellationToken& token);
  // The session and activity cell of the server's entry after a connect, which made that entry anew.
  Result<void> take_client(CallTarget& target) const;
  // Sends the call, and once more on a new connection after a failure, unless the call may have reached the server
  // and the tool is not safe to run twice.
  Result<nlohmann::json> send_call(CallTarget& target, const std::string& tool_name, const nlohmann::json& arguments,
                                   const CancellationToken& token);
  // Whether the server's live tool list holds the tool and `declared` holds for its entry.
  bool tool_declares(const std::string& server_id, const std::string& tool_name,
                     bool (*declared)(const RemoteToolSchema&)) const;
  // Whether the server declares the tool safe to run twice.
  bool safe_to_resend(const std::string& server_id, const std::string& tool_name) const;
  // Connects the server afresh with its configured command after a failed call; `failure` is that call's error.
  Result<void> reconnect_for_retry(CallTarget& target, const std::string& tool_name, const std::string& failure,
                                   const CancellationToken& token);
  // Whether a call of the tool only reads: the server's tool list declared it with readOnlyHint true.
  bool reads_only(const std::string& server_id, const std::string& tool_name) const;
  // The cached result and its age in seconds, while younger than the time to live.
  std::optional<std::pair<nlohmann::json, std::uint64_t>> cached(const std::string& key) const;
  // The number of the server's calls that may write, begun or ended so far: a read's result is stored only when
  // this did not change while it ran, since it may hold what a write replaced.
  std::uint64_t writes_seen(const std::string& server_id) const;
  void store_cached(const std::string& key, const std::string& server_id, std::uint64_t writes,
                    const nlohmann::json& result);
  // A call that may write begins or ends: the server's cached results may be stale, and are dropped.
  void forget_cached(const std::string& server_id);
  // `writes_seen` under the cache's lock.
  std::uint64_t writes_of(const std::string& server_id) const;

  McpLimits limits_;
  mutable std::mutex servers_mutex_;
  std::map<std::string, ManagedMcpServer> servers_;
  // Disconnects per id since this manager began; a connect that sees it change while it ran gives way.
  std::map<std::string, std::uint64_t> disconnects_;
  struct CachedResult {
    nlohmann::json result;
    std::uint64_t stored = 0;
    std::string server_id;
  };
  mutable std::mutex cache_mutex_;
  std::map<std::string, CachedResult> cache_;
  std::map<std::string, std::uint64_t> writes_; // by server id, under cache_mutex_
  // The changes made outside every server (`forget_all_cached`), under cache_mutex_: counted in each server's writes.
  std::uint64_t writes_elsewhere_ = 0;
};

// The key of a tool result in the cache: SHA-256 in lowercase hex of server id, "__", tool name, "__" and the
// compact arguments with object members in sorted order.
std::string tool_cache_key(std::string_view server_id, std::string_view tool_name, const nlohmann::json& arguments);

// The core of a content block of a tool result as the rest of the system reads it.
nlohmann::json convert_tool_result(const nlohmann::json& result);

} // namespace morvane::commands::mcp_client::manager

namespace morvane::commands::mcp_client {

// The application-wide holder of the one MCP client manager; the MCP start-up holds a second share of it.
struct McpClientState {
  std::shared_ptr<manager::McpClientManager> manager;
};

} // namespace morvane::commands::mcp_client
