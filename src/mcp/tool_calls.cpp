/*
 * Carries a tool call from a server id to a converted answer, with a cache for reads and one
 * retry. call_tool takes a snapshot of the server, connects it if needed, and then either looks in
 * the cache or, for a tool that may write, clears that server's cached results around the sending.
 * send_call makes the attempt and may reconnect and send once more. servers_mutex_ guards the
 * server table and cache_mutex_ the results and write counts; the two are not nested here, and
 * neither is held during a connect or a sending.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "mcp/client_session.hpp"
#include "mcp/client_state.hpp"
#include "mcp/log_target.hpp"

namespace morvane::commands::mcp_client::manager {

namespace {

constexpr std::string_view kHint =
    " This may be because the external dependency (e.g. Unity Editor, database, Docker daemon) is not running. Start "
    "the dependency and try again, or use reconnect_mcp_server to retry.";

// The linked resource as the protocol writes one: its two required members and those optional ones it has.
nlohmann::json resource_link(const nlohmann::json& block) {
  nlohmann::json data = nlohmann::json::object();
  for (const char* key : {"uri", "name", "title", "description", "mimeType", "size", "icons", "_meta"})
    if (block.contains(key))
      data[key] = block[key];
  return data;
}

std::optional<nlohmann::json> convert_block(const nlohmann::json& block) {
  if (!block.is_object())
    return std::nullopt;
  const std::string type = block.value("type", "");
  // A missing member becomes an empty text; one that is there is kept as it is, of whatever kind.
  auto text_of = [&](const char* key) { return block.contains(key) ? block[key] : nlohmann::json(""); };
  if (type == "text")
    return nlohmann::json{{"text", text_of("text")}, {"type", "text"}};
  if (type == "image" || type == "audio")
    return nlohmann::json{{"data", text_of("data")}, {"mimeType", text_of("mimeType")}, {"type", type}};
  // Text wins over blob when a resource has both; with neither, the block is dropped. A blob
  // without a mimeType gets null there.
  if (type == "resource" && block.contains("resource") && block["resource"].is_object()) {
    const auto& resource = block["resource"];
    if (resource.contains("text"))
      return nlohmann::json{{"text", resource["text"]}, {"type", "text"}};
    if (resource.contains("blob"))
      return nlohmann::json{{"blob", resource["blob"]},
                            {"mimeType", resource.contains("mimeType") ? resource["mimeType"] : nlohmann::json()},
                            {"type", "resource"}};
    return std::nullopt;
  }
  if (type == "resource_link")
    return nlohmann::json{{"data", resource_link(block)}, {"type", "resource_link"}};
  return std::nullopt;
}

// One sending of a call. A failure says whether the call may have reached the server.
struct AttemptFailure {
  std::string text;
  bool sent = true;
};

tl::expected<nlohmann::json, AttemptFailure> attempt_call(ClientSession& client, const std::string& tool_name,
                                                          const nlohmann::json& arguments,
                                                          std::chrono::milliseconds timeout,
                                                          const CancellationToken& token) {
  auto answer = client.call_tool(tool_name, arguments, std::chrono::steady_clock::now() + timeout, token);
  if (answer)
    return std::move(*answer);
  // The {:g} format drops needless zeros: a timeout of 1500 ms reads "1.5s", one of 30000 ms
  // "30s".
  if (answer.error().kind == RpcFailure::Kind::timed_out)
    return tl::unexpected(
        AttemptFailure{fmt::format("Tool '{}' timed out after {:g}s. The MCP server may be unresponsive.", tool_name,
                                   static_cast<double>(timeout.count()) / 1000.0)});
  // not_sent is the one kind that rules out an effect on the server; every other failure counts as
  // sent.
  return tl::unexpected(AttemptFailure{fmt::format("call_tool '{}' failed: {}", tool_name, answer.error().message),
                                       answer.error().kind != RpcFailure::Kind::not_sent});
}

} // namespace

// Blocks that convert_block cannot place are left out and the rest keep their order. The two
// members are there even when the server sent neither: {} becomes an empty content list with
// isError false, and an isError that is no boolean counts as false.
nlohmann::json convert_tool_result(const nlohmann::json& result) {
  nlohmann::json content = nlohmann::json::array();
  if (result.contains("content") && result["content"].is_array())
    for (const auto& block : result["content"])
      if (auto converted = convert_block(block))
        content.push_back(std::move(*converted));
  bool is_error = result.contains("isError") && result["isError"].is_boolean() && result["isError"].get<bool>();
  return nlohmann::json{{"content", std::move(content)}, {"isError", is_error}};
}

std::string tool_cache_key(std::string_view server_id, std::string_view tool_name, const nlohmann::json& arguments) {
  // nlohmann::json keeps object members sorted by name, so {"b":1,"a":2} and {"a":2,"b":1} dump
  // alike and share one key.
  const std::string compact = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  for (std::string_view piece :
       {server_id, std::string_view("__"), tool_name, std::string_view("__"), std::string_view(compact)})
    EVP_DigestUpdate(context, piece.data(), piece.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest, &size);
  EVP_MD_CTX_free(context);
  std::string hex;
  // SHA-256 gives 32 bytes, so the key has 64 characters; a byte below 16 keeps its leading zero,
  // 10 being "0a".
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// An unknown server or tool gives false, so the callers take the careful way: no caching and no
// second sending of a call that may have arrived. `declared` runs under the lock and must not call
// back into methods that take servers_mutex_.
bool McpClientManager::tool_declares(const std::string& server_id, const std::string& tool_name,
                                     bool (*declared)(const RemoteToolSchema&)) const {
  std::lock_guard lock(servers_mutex_);
  auto found = servers_.find(server_id);
  if (found == servers_.end())
    return false;
  const auto& tools = found->second.tools;
  auto tool = std::find_if(tools.begin(), tools.end(), [&](const auto& schema) { return schema.name == tool_name; });
  return tool != tools.end() && declared(*tool);
}

// Only what the server declares: a tool that says nothing may write, whatever its name says ("get_next_job" hands
// out a job, "fetch_unread" marks messages read), as the protocol's default for a missing readOnlyHint is false.
bool McpClientManager::reads_only(const std::string& server_id, const std::string& tool_name) const {
  return tool_declares(server_id, tool_name,
                       [](const RemoteToolSchema& tool) { return tool.read_only_hint.value_or(false); });
}

std::optional<std::pair<nlohmann::json, std::uint64_t>> McpClientManager::cached(const std::string& key) const {
  const auto current = now();
  std::lock_guard lock(cache_mutex_);
  auto found = cache_.find(key);
  if (found == cache_.end())
    return std::nullopt;
  // An age equal to the limit is already too old: with a limit of 60, 59 is a hit and 60 a miss.
  // The lookup leaves an old entry in place.
  const std::uint64_t age = current - found->second.stored; // wraps for a stored time ahead of the clock
  if (age >= limits_.cache_ttl_seconds)
    return std::nullopt;
  return std::pair{found->second.result, age};
}

std::size_t McpClientManager::cached_results() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

std::uint64_t McpClientManager::writes_seen(const std::string& server_id) const {
  std::lock_guard lock(cache_mutex_);
  return writes_of(server_id);
}

// Needs cache_mutex_ held by the caller; writes_seen is the way in that takes it. The sum changes
// when either count goes up: 3 for the server and 2 elsewhere give 5, and a forget_all_cached
// makes it 6.
std::uint64_t McpClientManager::writes_of(const std::string& server_id) const {
  auto found = writes_.find(server_id);
  return (found == writes_.end() ? 0 : found->second) + writes_elsewhere_;
}

// `writes` is the count the caller read before its call. If a write began or ended since then, the
// result may show the old state and is not kept; say 4 was read and the count is now 5. Check and
// insert share one lock, so no forget fits between them.
void McpClientManager::store_cached(const std::string& key, const std::string& server_id, std::uint64_t writes,
                                    const nlohmann::json& result) {
  const auto current = now();
  std::lock_guard lock(cache_mutex_);
  if (writes_of(server_id) != writes)
    return;
  cache_.insert_or_assign(key, CachedResult{result, current, server_id});
  // The limit starts a clean-up and is no hard cap: only entries past their age go, so the map can
  // stay above it while all are fresh.
  if (cache_.size() <= limits_.cache_prune_above)
    return;
  std::erase_if(cache_, [&](const auto& item) { return current - item.second.stored >= limits_.cache_ttl_seconds; });
}

void McpClientManager::forget_cached(const std::string& server_id) {
  std::lock_guard lock(cache_mutex_);
  // Counted even when nothing was cached, since a read now under way must learn of it.
  ++writes_[server_id];
  std::erase_if(cache_, [&](const auto& item) { return item.second.server_id == server_id; });
}

void McpClientManager::forget_all_cached() {
  std::lock_guard lock(cache_mutex_);
  ++writes_elsewhere_;
  cache_.clear();
}

// Copies what a call needs, so the lock is not held while the call runs. The client is null unless
// the server is connected; connect_for_call fills it then.
std::optional<McpClientManager::CallTarget> McpClientManager::find_call_target(const std::string& server_id) const {
  std::lock_guard lock(servers_mutex_);
  auto found = servers_.find(server_id);
  if (found == servers_.end())
    return std::nullopt;
  const ManagedMcpServer& entry = found->second;
  const bool connected = entry.status == ConnectionStatus::connected && entry.client;
  return CallTarget{server_id, entry.config.name, entry.config.enabled, connected ? entry.client : nullptr,
                    entry.last_activity};
}

Result<nlohmann::json> McpClientManager::call_tool(const std::string& server_id, const std::string& tool_name,
                                                   const nlohmann::json& arguments, const CancellationToken& token) {
  auto target = find_call_target(server_id);
  if (!target)
    return fail("MCP server '{}' not found. It may have been removed.", server_id);
  return call_tool(std::move(*target), tool_name, arguments, token);
}

Result<nlohmann::json> McpClientManager::call_tool(CallTarget target, const std::string& tool_name,
                                                   const nlohmann::json& arguments, const CancellationToken& token) {
  // Comes before the cache lookup, so even a cached answer needs a server that is connected or can
  // be.
  MORVANE_TRY(connect_for_call(target, tool_name, token));
  const std::string& server_id = target.server_id;
  // Both ways below send through this. Activity is marked only after an answer, and through
  // `target`, as a reconnect may have replaced the pointer.
  auto answered = [&]() -> Result<nlohmann::json> {
    const nlohmann::json answer = MORVANE_TRY(send_call(target, tool_name, arguments, token));
    target.last_activity->store(now());
    return convert_tool_result(answer);
  };

  // A read answers from the cache until a call of the same server that may write: that call empties the server's
  // cached results when it begins and again when it ends (a cancelled one too), so no read that overlapped it is
  // kept either.
  if (!reads_only(server_id, tool_name)) {
    forget_cached(server_id);
    // A named object, so its destructor runs once answered() has returned or thrown. If the count
    // was 4, it is 5 during the write and 6 after: a read that started at 5 finds 6 and is not
    // stored.
    const struct WriteEnds {
      McpClientManager& manager;
      const std::string& server_id;
      ~WriteEnds() { manager.forget_cached(server_id); }
    } write_ends{*this, server_id};
    return answered();
  }
  // Read before the lookup and the sending; read later, it would hide a write that overlapped this
  // call.
  const std::uint64_t writes = writes_seen(server_id);
  const std::string key = tool_cache_key(server_id, tool_name, arguments);
  if (auto hit = cached(key)) {
    logger::debug(kManagerTarget, "[MCP] Cache HIT for tool '{}' on server '{}' (age={}s)", tool_name, server_id,
                  hit->second);
    return std::move(hit->first);
  }
  auto result = answered();
  // convert_tool_result sets isError in every result, so it can be read without a test. Errors are
  // not kept, so the next call asks the server again.
  if (result && !(*result)["isError"].get<bool>())
    store_cached(key, server_id, writes, *result);
  return result;
}

// On success target.client is set, which send_call relies on.
Result<void> McpClientManager::connect_for_call(CallTarget& target, const std::string& tool_name,
                                                const CancellationToken& token) {
  if (target.client)
    return {};
  // A server found unconnected is connected with its configuration of now: one removed meanwhile is not brought back.
  std::optional<McpServerConfig> config;
  {
    std::lock_guard lock(servers_mutex_);
    auto found = servers_.find(target.server_id);
    if (found == servers_.end())
      return fail("MCP server '{}' not found. It may have been removed.", target.server_id);
    target.last_activity = found->second.last_activity;
    // Another thread may have connected it since the target was taken; then that session is used.
    if (found->second.status == ConnectionStatus::connected && found->second.client) {
      target.client = found->second.client;
      return {};
    }
    config = found->second.config;
  }
  logger::warn(kManagerTarget,
               "[MCP] Server '{}' is not connected \xE2\x80\x94 attempting auto-reconnect before tool call '{}'",
               target.server_id, tool_name);
  if (auto connected = connect_server(std::move(*config), token); !connected)
    return fail("MCP server '{}' is not connected and reconnection failed: {}{}", target.server_id,
                connected.error().message, target.server_id.empty() ? std::string_view() : kHint);
  return take_client(target);
}

// Looks in the table again, since the server may have been removed or lost its client after the
// connect.
Result<void> McpClientManager::take_client(CallTarget& target) const {
  std::lock_guard lock(servers_mutex_);
  auto found = servers_.find(target.server_id);
  if (found == servers_.end() || !found->second.client)
    return fail("MCP server '{}' reconnected but client unavailable.", target.server_id);
  target.client = found->second.client;
  target.last_activity = found->second.last_activity;
  return {};
}

// Sends at most twice, and each sending has the whole call_timeout: with 30 seconds a call can
// take 60 plus the reconnect.
Result<nlohmann::json> McpClientManager::send_call(CallTarget& target, const std::string& tool_name,
                                                   const nlohmann::json& arguments, const CancellationToken& token) {
  auto answer = attempt_call(*target.client, tool_name, arguments, limits_.call_timeout, token);
  if (answer)
    return std::move(*answer);
  const std::string first = answer.error().text;
  // A call that reached the server (it died while working, or gave no answer in time) may have acted there: a tool
  // with a side effect would run twice. It is sent again only when the server declares it read-only or
  // idempotent; otherwise the model hears what happened.
  if (answer.error().sent && !safe_to_resend(target.server_id, tool_name))
    return fail("{}", first);
  logger::warn(kManagerTarget, "[MCP] Tool '{}' on server '{}' failed: {}. Attempting reconnect + retry...", tool_name,
               target.server_id, first);
  MORVANE_TRY(reconnect_for_retry(target, tool_name, first, token));
  answer = attempt_call(*target.client, tool_name, arguments, limits_.call_timeout, token);
  if (!answer)
    return fail("Tool '{}' failed after reconnect+retry: {}", tool_name, answer.error().text);
  return std::move(*answer);
}

bool McpClientManager::safe_to_resend(const std::string& server_id, const std::string& tool_name) const {
  return tool_declares(server_id, tool_name, [](const RemoteToolSchema& tool) { return tool.safe_to_resend; });
}

Result<void> McpClientManager::reconnect_for_retry(CallTarget& target, const std::string& tool_name,
                                                   const std::string& failure, const CancellationToken& token) {
  std::optional<McpServerConfig> config;
  {
    std::lock_guard lock(servers_mutex_);
    auto found = servers_.find(target.server_id);
    if (found == servers_.end())
      return fail("Tool '{}' failed and server '{}' was removed: {}", tool_name, target.server_id, failure);
    config = found->second.config;
  }
  // `config` was copied before this, so its own resolved command and arguments are dropped as
  // well; otherwise the reconnect would be handed the old ones.
  clear_resolved_command(target.server_id);
  if (auto* stdio = std::get_if<transport_config::Stdio>(&config->transport)) {
    stdio->resolved_command.reset();
    stdio->resolved_args.reset();
  }
  // The old session is let go first: its close waits until no call holds it.
  target.client.reset();
  if (auto connected = connect_server(std::move(*config), token); !connected)
    return fail("Tool '{}' failed: {}. Reconnection also failed: {}", tool_name, failure, connected.error().message);
  return take_client(target);
}

} // namespace morvane::commands::mcp_client::manager
