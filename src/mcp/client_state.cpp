/*
 * Keeps the table of configured MCP servers with the live session of each, and moves them between
 * connected, error and disconnected. A connect puts a fresh entry in the table, opens the
 * transport and lists the tools without the lock, then locks again to install the result unless a
 * counter shows a disconnect in between. Sessions are shared pointers, so a call may still hold
 * one the table has let go. Closing a session joins threads, which is why it is kept outside
 * `servers_mutex_`. Tool names, direct commands learned from running processes and memory figures
 * are derived from the same table.
 */
#include "mcp/client_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "mcp/client_session.hpp"
#include "mcp/log_target.hpp"
#include "mcp/servers_file.hpp"
#include "mcp/transports.hpp"
#include "system/process_stats.hpp"
#include "workspace/child_process.hpp"

namespace morvane::commands::mcp_client::manager {

namespace {

constexpr std::string_view kPrefix = "mcp__";

// A clock set before 1970 gives 0; the negative count would otherwise wrap to a huge unsigned
// number.
std::uint64_t wall_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

using transport_config::Http;
using transport_config::Stdio;

// "/usr/bin/node" gives "node"; a name without a slash comes back whole.
std::string last_component(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// How the process table names a process: its argv[0]'s last component (/proc's comm is cut at 15 bytes).
std::string process_name(const system::ProcessEntry& process) {
  return process.args.empty() || process.args[0].empty() ? process.name : last_component(process.args[0]);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty())
      text += ' ';
    text += part;
  }
  return text;
}

// Whether `process` is one the child-process server `stdio` started, by name or by package argument.
bool matches(const Stdio& stdio, const system::ProcessEntry& process) {
  std::string command = stdio.command.find('/') != std::string::npos ? last_component(stdio.command) : stdio.command;
  if (process_name(process) == command)
    return true;
  // The first argument that is no option and holds a slash, backslash or dot decides alone, and
  // later ones are not looked at. With {"-y", "@scope/pkg"} the option is skipped and "@scope/pkg"
  // is searched for in the process's whole command line. This finds a server whose runner has
  // replaced itself with another program.
  for (const auto& arg : stdio.args) {
    if (arg.empty() || arg.front() == '-' || arg.find_first_of("/\\.") == std::string::npos)
      continue;
    return joined(process.args).find(arg) != std::string::npos;
  }
  return false;
}

// Adds everything below `parent`, but not `parent` itself, which the caller inserts. Recursing
// only into pids that are new to the set keeps the walk finite even if the table should hold a
// loop.
void collect_descendants(const system::ProcessTable& table, pid_t parent, std::set<pid_t>& into) {
  for (const auto& [pid, process] : table) {
    if (process.parent == parent && into.insert(pid).second)
      collect_descendants(table, pid, into);
  }
}

// Accepts the characters HTTP allows in a header name. The cast matters: passing a negative char
// to isalnum is undefined.
bool valid_header_name(std::string_view name) {
  if (name.empty())
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Refuses control characters except the tab, line breaks above all, since these would end the
// header and begin another. Bytes from 0x80 up pass.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// Drops needless decimals: 30000 ms gives "30", 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

} // namespace

// What a finished connect hands to `connect_server`, which alone decides whether it goes into the
// table. `fell_back` says that the resolved command failed and the configured one worked.
struct McpClientManager::Connected {
  std::shared_ptr<ClientSession> session;
  std::vector<RemoteToolSchema> tools;
  bool fell_back = false;
};

// Server "files" with tool "read" gives "mcp__files__read"; `parse_mcp_tool_name` is the reverse.
std::string prefixed_tool_name(std::string_view server_id, std::string_view tool_name) {
  return fmt::format("{}{}__{}", kPrefix, server_id, tool_name);
}

McpServerInfo ManagedMcpServer::to_info() const {
  McpServerInfo info{config.id,           config.name, config.transport, config.enabled,
                     config.auto_connect, status,      error_msg,        {}};
  info.tools.reserve(tools.size());
  for (const auto& tool : tools)
    info.tools.push_back({prefixed_tool_name(config.id, tool.name), tool.description, tool.input_schema});
  return info;
}

McpClientManager::McpClientManager() : McpClientManager(McpLimits{}) {}

// A clock passed in with the limits is kept; the system clock fills in only when there is none, so
// `now` can call it unchecked.
McpClientManager::McpClientManager(McpLimits limits) : limits_(std::move(limits)) {
  if (!limits_.now_seconds)
    limits_.now_seconds = wall_seconds;
}

McpClientManager::~McpClientManager() = default;

std::uint64_t McpClientManager::now() const {
  return limits_.now_seconds();
}

// Stores the config without connecting. The old entry is moved into `replaced`, which is declared
// before the lock and so destroyed after it is released; if it held the last reference to a
// session, the session closes without blocking the other users of the table.
void McpClientManager::register_lazy_server(McpServerConfig config) {
  ManagedMcpServer replaced;
  std::lock_guard lock(servers_mutex_);
  auto id = config.id;
  auto& entry = servers_[id];
  replaced = std::move(entry);
  entry = ManagedMcpServer{std::move(config)};
}

// `removed` is declared before the lock for the same reason as in `register_lazy_server`. An
// unknown id is ignored.
void McpClientManager::remove_server(const std::string& server_id) {
  ManagedMcpServer removed;
  std::lock_guard lock(servers_mutex_);
  if (auto found = servers_.find(server_id); found != servers_.end()) {
    removed = std::move(found->second);
    servers_.erase(found);
  }
}

std::vector<McpServerInfo> McpClientManager::list_servers() const {
  std::vector<McpServerInfo> rows;
  std::lock_guard lock(servers_mutex_);
  rows.reserve(servers_.size());
  for (const auto& [id, entry] : servers_)
    rows.push_back(entry.to_info());
  return rows;
}

// Returns a copy, so the caller needs no lock; an unknown id gives an empty list, just like a
// server without tools.
std::vector<RemoteToolSchema> McpClientManager::get_server_tools(const std::string& server_id) const {
  std::lock_guard lock(servers_mutex_);
  auto found = servers_.find(server_id);
  return found == servers_.end() ? std::vector<RemoteToolSchema>{} : found->second.tools;
}

std::vector<RemoteToolSchema>
McpClientManager::get_all_remote_tools(bool online, const std::optional<std::set<std::string>>& ids) const {
  std::vector<RemoteToolSchema> tools;
  std::lock_guard lock(servers_mutex_);
  for (const auto& [id, entry] : servers_) {
    if (!entry.config.enabled || entry.status != ConnectionStatus::connected)
      continue;
    // Offline, just the child-process servers remain, as they run on this machine.
    if (!online && !std::holds_alternative<Stdio>(entry.config.transport))
      continue;
    // No set means no filter, whereas an empty set lets no server through.
    if (ids && !ids->count(entry.config.id))
      continue;
    for (const auto& tool : entry.tools)
      tools.push_back({prefixed_tool_name(entry.config.id, tool.name), tool.description, tool.input_schema});
  }
  return tools;
}

// Cuts at the first "__" after the prefix, so a tool name may contain "__" but a server id must
// not: "mcp__files__read__all" gives "files" and "read__all". An empty id or tool name, as in
// "mcp____x" or "mcp__files__", gives nothing. The views point into `name` and live no longer than
// its text.
std::optional<std::pair<std::string_view, std::string_view>>
McpClientManager::parse_mcp_tool_name(std::string_view name) {
  if (name.size() < kPrefix.size() || !name.starts_with(kPrefix))
    return std::nullopt;
  auto rest = name.substr(kPrefix.size());
  auto split = rest.find("__");
  if (split == std::string_view::npos || split == 0 || split + 2 >= rest.size())
    return std::nullopt;
  return std::pair{rest.substr(0, split), rest.substr(split + 2)};
}

// Changes just the flag: the session stays as it is, but `get_all_remote_tools` leaves out a
// disabled server even while it is connected.
void McpClientManager::set_server_enabled(const std::string& server_id, bool enabled) {
  std::lock_guard lock(servers_mutex_);
  if (auto found = servers_.find(server_id); found != servers_.end())
    found->second.config.enabled = enabled;
}

// A value not given leaves its field alone, and an unknown id is ignored. This touches the table
// only, not the stored config.
void McpClientManager::update_server_config(const std::string& server_id, std::optional<bool> auto_connect,
                                            std::optional<std::string> name) {
  std::lock_guard lock(servers_mutex_);
  auto found = servers_.find(server_id);
  if (found == servers_.end())
    return;
  if (auto_connect)
    found->second.config.auto_connect = *auto_connect;
  if (name)
    found->second.config.name = std::move(*name);
}

// Command and arguments are dropped together, because `connect_transport` uses them only as a
// pair. Afterwards `try_resolve_direct_command` may learn them afresh.
void McpClientManager::clear_resolved_command(const std::string& server_id) {
  std::lock_guard lock(servers_mutex_);
  auto found = servers_.find(server_id);
  if (found == servers_.end())
    return;
  if (auto* stdio = std::get_if<Stdio>(&found->second.config.transport); stdio && stdio->resolved_command) {
    stdio->resolved_command.reset();
    stdio->resolved_args.reset();
  }
}

// An empty list is not written, so a server that is unknown or has no tools at the moment does not
// wipe what was cached earlier. A failed write is only logged.
void McpClientManager::cache_tools_to_db(const user_settings::AppData& app, const std::string& server_id) const {
  auto tools = get_server_tools(server_id);
  if (tools.empty())
    return;
  if (auto stored = user_settings::mcp_servers::set_cached_tools(app, server_id, tools); !stored)
    logger::warn(kManagerTarget, "[MCP] Failed to cache tools for '{}': {}", server_id, stored.error().message);
}

// Builds the PATH for child processes: the current entries first and in their order, then the
// usual install folders, then whatever the login shell adds. As additions go to the end, they
// never shadow a program the current PATH already finds.
std::string McpClientManager::extended_path(std::chrono::steady_clock::time_point deadline,
                                            const CancellationToken& token) {
  std::vector<std::string> pieces;
  const char* path = std::getenv("PATH");
  std::string current = path ? path : "";
  for (std::size_t start = 0;;) {
    auto end = current.find(':', start);
    pieces.push_back(current.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  auto add = [&](const std::string& piece) {
    if (std::find(pieces.begin(), pieces.end(), piece) == pieces.end())
      pieces.push_back(piece);
  };
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? home_env : "/root";
  for (const std::string& folder :
       {std::string("/usr/local/bin"), std::string("/opt/homebrew/bin"), std::string("/opt/homebrew/sbin"),
        home + "/.local/bin", home + "/.nvm/versions/node/default/bin",
        home + "/Library/Application Support/fnm/aliases/default/bin", home + "/.volta/bin", home + "/.pyenv/shims",
        home + "/.cargo/bin", std::string("/snap/bin")})
    add(folder);
  // A login shell reads the user's profile, so folders set only there are found too. Without
  // SHELL, or if the shell fails, the list stays as built so far.
  if (const char* shell = std::getenv("SHELL")) {
    workspace_executor::ProcessSpec spec{{shell, "-l", "-c", "echo $PATH"}, std::nullopt, {}, true};
    // A login shell that hangs must not hold a connect beyond its limit.
    auto limited = token.child();
    // With 3 seconds left for the connect the shell gets 3, with 20 left it gets 5. After the
    // deadline the difference is negative and is raised to zero below.
    auto limit = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(5),
                                                               deadline - std::chrono::steady_clock::now());
    auto timer = Runtime::global().run_after(std::max(limit, std::chrono::steady_clock::duration::zero()),
                                             [limited] { limited.cancel(); });
    try {
      auto ran = workspace_executor::collect_output(spec, limited);
      timer.cancel();
      // Output counts only after a normal exit with status 0 and as valid UTF-8; text from a shell
      // that failed halfway is not taken for a path.
      if (ran && WIFEXITED(ran->wait_status) && WEXITSTATUS(ran->wait_status) == 0 && utf8_valid(ran->out)) {
        std::string text = ran->out;
        auto first = text.find_first_not_of(" \t\r\n");
        auto last = text.find_last_not_of(" \t\r\n");
        text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        for (std::size_t start = 0; !text.empty();) {
          auto end = text.find(':', start);
          auto piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
          if (!piece.empty())
            add(piece);
          if (end == std::string::npos)
            break;
          start = end + 1;
        }
      }
    } catch (const Cancelled&) {
      timer.cancel();
      // Two causes lead here. If the caller's token was cancelled, this throws and the connect
      // stops; if just the timer fired, it returns and the path is built without the shell's
      // folders.
      token.check();
    }
  }
  std::string joined_path;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    joined_path += (i ? ":" : "") + pieces[i];
  return joined_path;
}

// Learns which program a runner finally started, so that the next connect can start it directly.
// It works in three steps: note the session's pid under the lock, read the process table without
// it, then lock again and store the result if the session is still the same. A server that already
// has a resolved command is left alone.
void McpClientManager::try_resolve_direct_command(const std::string& server_id, const user_settings::AppData& app) {
  std::optional<int> spawned;
  {
    std::lock_guard lock(servers_mutex_);
    auto found = servers_.find(server_id);
    if (found == servers_.end())
      return;
    auto* stdio = std::get_if<Stdio>(&found->second.config.transport);
    if (!stdio || stdio->resolved_command || !found->second.client)
      return;
    spawned = found->second.client->pid();
  }
  if (!spawned)
    return;
  // Down from the process this server was spawned as, never from a process found by name: two servers started
  // through one runner would otherwise take each other's command lines.
  system::SystemReader reader;
  const auto& table = reader.processes();
  if (!table.count(*spawned))
    return;
  // `emplace` keeps the first child met for each parent, so the walk below follows a single line
  // down. If the spawned pid 100 has child 101 and that has child 102, the leaf is 102, and its
  // command line is the one stored.
  std::map<pid_t, pid_t> first_child;
  for (const auto& [pid, process] : table)
    first_child.emplace(process.parent, pid);
  pid_t leaf = *spawned;
  for (auto child = first_child.find(leaf); child != first_child.end(); child = first_child.find(leaf))
    leaf = child->second;
  // A process without children is itself the server, so there is no runner to skip.
  if (leaf == *spawned || table.at(leaf).args.empty())
    return;
  const auto& args = table.at(leaf).args;
  std::optional<McpServerConfig> stored;
  {
    std::lock_guard lock(servers_mutex_);
    auto found = servers_.find(server_id);
    // The lock was free while the table was read; a server removed, disconnected or restarted
    // since then must not receive the command line of the old process.
    if (found == servers_.end() || !found->second.client || found->second.client->pid() != spawned)
      return;
    auto* stdio = std::get_if<Stdio>(&found->second.config.transport);
    if (!stdio)
      return;
    stdio->resolved_command = args[0];
    stdio->resolved_args = std::vector<std::string>(args.begin() + 1, args.end());
    // Copied under the lock so that the file can be written after it is released.
    stored = found->second.config;
  }
  (void)user_settings::mcp_servers::upsert_config(app, *stored);
}

// Gives each server the memory of its matching direct children and all their descendants, and
// gathers this process's remaining children in one extra row. HTTP servers have no process here
// and keep zeros.
std::vector<McpServerMemoryInfo> McpClientManager::get_server_memory_stats() const {
  std::lock_guard lock(servers_mutex_);
  system::SystemReader reader;
  const auto& table = reader.processes();
  const pid_t own = ::getpid();
  std::vector<pid_t> children;
  for (const auto& [pid, process] : table)
    if (process.parent == own)
      children.push_back(pid);
  auto memory_of = [&](const std::set<pid_t>& pids) {
    std::uint64_t bytes = 0;
    for (pid_t pid : pids)
      if (auto found = table.find(pid); found != table.end())
        bytes += found->second.memory_bytes;
    return bytes;
  };
  std::vector<McpServerMemoryInfo> rows;
  // Children that matched some server; it serves only to keep them out of the extra row.
  std::set<pid_t> claimed;
  for (const auto& [id, entry] : servers_) {
    McpServerMemoryInfo row{id, entry.config.name, 0, 0, entry.status, "http"};
    if (const auto* stdio = std::get_if<Stdio>(&entry.config.transport)) {
      row.transport_type = "stdio";
      // A set, so a process reached by more than one way is counted once within the row.
      std::set<pid_t> pids;
      for (pid_t child : children) {
        if (!matches(*stdio, table.at(child)))
          continue;
        pids.insert(child);
        claimed.insert(child);
        collect_descendants(table, child, pids);
      }
      row.memory_bytes = memory_of(pids);
      row.process_count = static_cast<std::uint32_t>(pids.size());
    }
    rows.push_back(std::move(row));
  }
  std::set<pid_t> others;
  for (pid_t child : children) {
    if (claimed.count(child))
      continue;
    others.insert(child);
    collect_descendants(table, child, others);
  }
  if (!others.empty())
    rows.push_back({"__unknown__", "Other subprocesses", memory_of(others), static_cast<std::uint32_t>(others.size()),
                    ConnectionStatus::connected, "stdio"});
  // Largest first; rows of equal size, such as the HTTP ones with zero, keep their order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.memory_bytes > b.memory_bytes; });
  return rows;
}

// Opens a session and lists its tools, touching neither the table nor its lock, so a slow server
// does not hold up the others. One deadline covers every attempt, the handshake and the listing.
// Errors come back as text for the user, with one common text for all timeouts.
tl::expected<McpClientManager::Connected, std::string>
McpClientManager::connect_transport(const TransportConfig& transport, std::chrono::steady_clock::time_point deadline,
                                    const CancellationToken& token) {
  std::shared_ptr<ClientSession> session;
  bool fell_back = false;
  const std::string timed_out =
      fmt::format("Connection timed out after {}s. The server may be unreachable or still starting up.",
                  seconds_text(limits_.connect_timeout));
  if (const auto* stdio = std::get_if<Stdio>(&transport)) {
    std::vector<std::vector<std::string>> attempts;
    // The resolved command is tried first, and only if its arguments are known too; the configured
    // command always follows as the last attempt.
    if (stdio->resolved_command && stdio->resolved_args) {
      attempts.push_back({*stdio->resolved_command});
      attempts.back().insert(attempts.back().end(), stdio->resolved_args->begin(), stdio->resolved_args->end());
      logger::debug(kManagerTarget, "[MCP] Using resolved direct command: {} {}", *stdio->resolved_command,
                    joined(*stdio->resolved_args));
    }
    attempts.push_back({stdio->command});
    attempts.back().insert(attempts.back().end(), stdio->args.begin(), stdio->args.end());
    std::string error;
    // Stops at the first session that opens. `error` holds the latest failure, so the caller sees
    // the reason of the last attempt, while the earlier one goes to the log.
    for (std::size_t i = 0; i < attempts.size() && !session; ++i) {
      if (i > 0) {
        logger::warn(kManagerTarget, "[MCP] Resolved command failed ({}). Falling back to original wrapper command...",
                     error);
        fell_back = true;
      }
      auto spawned = spawn_stdio_transport(attempts[i], stdio->env, extended_path(deadline, token));
      if (!spawned) {
        error = fmt::format("Failed to spawn MCP process: {}. Ensure the command exists and is executable.",
                            spawned.error());
        continue;
      }
      auto started = ClientSession::initialize(std::move(*spawned), deadline, token);
      if (!started) {
        // The attempts share the deadline, so after a timeout no time is left for the fallback and
        // the loop is not continued.
        if (started.error().kind == RpcFailure::Kind::timed_out)
          return tl::unexpected(timed_out);
        error = fmt::format("stdio connect failed: {}. The server may have crashed during initialization.",
                            started.error().message);
        continue;
      }
      session = std::move(*started);
    }
    if (!session)
      return tl::unexpected(error);
  } else {
    const auto& http = std::get<Http>(transport);
    std::vector<std::pair<std::string, std::string>> headers{{"User-Agent", "morvane-mcp/1.0"}};
    for (const auto& [name, value] : http.headers) {
      // A header that could not be sent is skipped and the connect goes on without it.
      if (!valid_header_name(name) || !valid_header_value(value))
        continue;
      // Header names ignore case, so a configured "user-agent" replaces the default value instead
      // of being sent as a second header.
      auto same = std::find_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return equals_ignoring_ascii_case(h.first, name); });
      if (same != headers.end())
        same->second = value;
      else
        headers.emplace_back(name, value);
    }
    auto started = ClientSession::initialize(make_http_transport(http.url, std::move(headers)), deadline, token);
    if (!started) {
      if (started.error().kind == RpcFailure::Kind::timed_out)
        return tl::unexpected(timed_out);
      logger::error(kManagerTarget, "[MCP] HTTP connect error chain:\n{}", started.error().message);
      return tl::unexpected(fmt::format(
          "HTTP connect failed: {}. Check if the URL is correct and the server is running.", started.error().message));
    }
    session = std::move(*started);
  }
  // If the listing fails, `session` is the last reference and goes out of scope on return, which
  // closes the connection and ends a started child.
  auto tools = session->list_tools(deadline, token);
  if (!tools) {
    if (tools.error().kind == RpcFailure::Kind::timed_out)
      return tl::unexpected(timed_out);
    return tl::unexpected(fmt::format("list_tools failed: {}", tools.error().message));
  }
  return Connected{std::move(session), std::move(*tools), fell_back};
}

// Replaces the entry, connects without the lock and installs the result. Success does not prove
// that the server is connected: if it was removed or disconnected meanwhile, the new session is
// closed and the call still returns without error. A failed connect returns its error, and the
// entry stays so that the user can see the status.
Result<void> McpClientManager::connect_server(McpServerConfig config, const CancellationToken& token) {
  const std::string id = config.id;
  // Copied before `config` is moved into the table, because the connect runs without the lock and
  // the entry may change or vanish meanwhile.
  const TransportConfig transport = config.transport;
  std::uint64_t disconnects_at_start = 0;
  ManagedMcpServer replaced;
  {
    std::lock_guard lock(servers_mutex_);
    auto& entry = servers_[id];
    replaced = std::move(entry);
    entry = ManagedMcpServer{std::move(config)};
    disconnects_at_start = disconnects_[id];
  }
  // Lets go of the old session before the new one starts, with the lock already released. Unless a
  // running call still holds it, the old child process has ended before its successor is spawned.
  replaced = ManagedMcpServer{};
  auto deadline = std::chrono::steady_clock::now() + limits_.connect_timeout;
  auto connected = connect_transport(transport, deadline, token);

  // Declared before the lock so that it is destroyed after it: a session put here closes, if
  // nobody else holds it, once the mutex is free.
  std::shared_ptr<ClientSession> unused;
  std::lock_guard lock(servers_mutex_);
  auto found = servers_.find(id);
  // A disconnect asked for while this connect ran wins: what the connect opened is closed again.
  const bool disconnected_meanwhile = disconnects_[id] != disconnects_at_start;
  if (!connected) {
    // A disconnect in between keeps its status; the error is then only returned, not shown on the
    // entry.
    if (found != servers_.end() && !disconnected_meanwhile) {
      found->second.status = ConnectionStatus::error;
      found->second.error_msg = connected.error();
    }
    return fail("{}", connected.error());
  }
  if (found == servers_.end() || disconnected_meanwhile) {
    unused = std::move(connected->session);
    return {};
  }
  auto& entry = found->second;
  // Another connect for the same id may have installed its session in the meantime; that one is
  // replaced and released like any other.
  unused = std::move(entry.client);
  entry.client = std::move(connected->session);
  entry.tools = std::move(connected->tools);
  entry.status = ConnectionStatus::connected;
  entry.error_msg.reset();
  entry.failure_count = 0;
  entry.last_reconnect_attempt.reset();
  entry.last_activity->store(now());
  // The resolved command has just failed, so it is forgotten; otherwise each later connect would
  // try it first again.
  if (connected->fell_back) {
    if (auto* stdio = std::get_if<Stdio>(&entry.config.transport)) {
      stdio->resolved_command.reset();
      stdio->resolved_args.reset();
    }
  }
  return {};
}

// Takes the session out of the table at once and leaves the closing to `cancel_client`, so the
// caller does not wait. The tool list stays in the entry, but `get_all_remote_tools` passes over
// it because of the status.
void McpClientManager::disconnect_server(const std::string& server_id) {
  std::shared_ptr<ClientSession> client;
  {
    std::lock_guard lock(servers_mutex_);
    // Counted even when no session exists yet: a connect still running compares this number with
    // the one it saw at its start and gives up its result.
    ++disconnects_[server_id];
    if (auto found = servers_.find(server_id); found != servers_.end()) {
      found->second.status = ConnectionStatus::disconnected;
      client = std::move(found->second.client);
    }
  }
  if (client)
    cancel_client(std::move(client));
}

// Gives calls in progress time to finish. A background task checks up to `cancel_tries` times
// whether its own reference is the last one and waits `cancel_wait` between checks; 10 tries of
// 100 ms would make about a second. If others still hold the session after that, it is left to
// them, and its destructor closes it when the last one lets go.
void McpClientManager::cancel_client(std::shared_ptr<ClientSession> client) const {
  Runtime::global().spawn([client = std::move(client), tries = limits_.cancel_tries,
                           wait = limits_.cancel_wait](const CancellationToken& token) mutable {
    for (int attempt = 0; attempt < tries; ++attempt) {
      // The count can reach 1 only because the caller moved its pointer in; a copy kept elsewhere
      // would use up all the tries.
      if (client.use_count() == 1) {
        client->cancel();
        return;
      }
      token.sleep_for(wait);
    }
    logger::warn(kManagerTarget, "[MCP] Client Arc strong count remained > 1 during disconnect cancel()");
  });
}

// Unlike `disconnect_server` it does not wait for running calls: the sessions are cancelled at
// once, and calls still waiting fail. The counter goes up for every server, so a connect still
// running cannot install a session afterwards.
void McpClientManager::close_all(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<ClientSession>> clients;
  {
    std::lock_guard lock(servers_mutex_);
    for (auto& [id, entry] : servers_) {
      ++disconnects_[id];
      if (entry.client) {
        entry.status = ConnectionStatus::disconnected;
        clients.push_back(std::move(entry.client));
      }
    }
  }
  std::vector<TaskHandle> closing;
  // One task per session, so a server that is slow to close does not delay the others.
  for (auto& client : clients)
    closing.push_back(Runtime::global().spawn([client](const CancellationToken&) { client->cancel(); }));
  // The limit holds for all tasks together: with 5 seconds and a first task that takes 3, the next
  // is waited for at most 2. Tasks not done by then keep running with their own reference to the
  // session.
  auto until = std::chrono::steady_clock::now() + limit;
  for (const auto& task : closing)
    task.wait_for(until - std::chrono::steady_clock::now());
}

} // namespace morvane::commands::mcp_client::manager
