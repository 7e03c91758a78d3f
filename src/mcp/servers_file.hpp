#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "mcp/server_config.hpp"
#include "settings/settings_dir.hpp"

// The stored MCP server list, "mcp_servers.json" in the settings folder: stateless whole-file operations. Every
// change loads the list, changes it and writes it back whole (also when nothing matched) under the file's
// process-wide lock, so two changes at once never lose one another; the file is replaced atomically and stays 0600.
// Server ids compare as exact bytes; an id no entry has is no error.
//
// Errors of every operation: the settings-folder error, "Failed to read mcp_servers.json: {}",
// "Failed to parse mcp_servers.json: {}" (a damaged file fails every operation, reading ones included, and is then
// left untouched), and for changes "Failed to write mcp_servers.json: {}".
//
// The reading operations read the file again only when it changed since their last read (its inode, size or times
// differ), so an edit made by hand still counts at the next call.

namespace morvane::user_settings::mcp_servers {

inline constexpr const char* kFileName = "mcp_servers.json";

using McpServerConfig = commands::mcp_client::manager::McpServerConfig;
using RemoteToolSchema = commands::mcp_client::manager::RemoteToolSchema;

// Every stored entry in file order; a missing file gives none.
Result<std::vector<McpServerEntry>> load_all(const AppData& app);

// The configuration of every entry, in file order.
Result<std::vector<McpServerConfig>> get_all_configs(const AppData& app);

// The configurations whose own `enabled` is true, in file order; per-profile overrides play no part.
Result<std::vector<McpServerConfig>> get_enabled_configs(const AppData& app);

// The first entry with that id.
Result<std::optional<McpServerEntry>> find(const AppData& app, const std::string& server_id);

// Replaces the configuration of the first entry with the config's id (its cached tools, per-profile switches and
// place stay), or appends a new entry.
Result<void> upsert_config(const AppData& app, const McpServerConfig& config);

// Sets the global switch of the first entry with that id and every per-profile switch it already has, so the
// server's effective enablement is `enabled` for every profile afterwards.
Result<void> set_enabled(const AppData& app, const std::string& server_id, bool enabled);

// Sets the first matching entry's switch for one profile, keyed by the profile id's decimal text ("-1").
Result<void> set_profile_enabled(const AppData& app, std::int32_t profile_id, const std::string& server_id,
                                 bool enabled);

// Every entry's effective enablement for the profile: its switch for the profile when it has one, else its global
// switch. An id stored twice takes its last entry's value.
Result<std::map<std::string, bool>> get_profile_enabled_map(const AppData& app, std::int32_t profile_id);

// Replaces the cached tool list of the first entry with that id.
Result<void> set_cached_tools(const AppData& app, const std::string& server_id,
                              const std::vector<RemoteToolSchema>& tools);

// Drops every entry with that id; the others keep their order.
Result<void> remove(const AppData& app, const std::string& server_id);

// Inserts into `ids` every server id whose flag is true.
void collect_enabled_ids(const std::map<std::string, bool>& enabled, std::set<std::string>& ids);

} // namespace morvane::user_settings::mcp_servers
