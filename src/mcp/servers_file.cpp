#include "mcp/servers_file.hpp"

#include <functional>
#include <mutex>

#include "settings/store_json.hpp"

namespace morvane::user_settings::mcp_servers {

namespace {

using Entries = std::vector<McpServerEntry>;

Result<Entries> load_at(const std::filesystem::path& path) {
  auto entries = MORVANE_TRY(store::read_json_at<Entries>(path, kFileName));
  return entries.value_or(Entries{});
}

// Load, change and save under the file's lock: the commands, the start-up task and the manager's command
// resolution change the list from different threads, and an unguarded cycle would drop one of two changes.
Result<void> change(const AppData& app, const std::function<void(Entries&)>& edit) {
  auto path = MORVANE_TRY(get_settings_path(app, kFileName));
  std::lock_guard guard(detail::lock_for(path));
  auto entries = MORVANE_TRY(load_at(path));
  edit(entries);
  return store::write_json_at(path, kFileName, entries);
}

McpServerEntry* first_with_id(Entries& entries, const std::string& server_id) {
  for (auto& entry : entries)
    if (entry.config.id == server_id)
      return &entry;
  return nullptr;
}

} // namespace

Result<Entries> load_all(const AppData& app) {
  auto path = MORVANE_TRY(get_settings_path(app, kFileName));
  return load_at(path);
}

Result<std::vector<McpServerConfig>> get_all_configs(const AppData& app) {
  auto entries = MORVANE_TRY(load_all(app));
  std::vector<McpServerConfig> configs;
  configs.reserve(entries.size());
  for (auto& entry : entries)
    configs.push_back(std::move(entry.config));
  return configs;
}

Result<std::vector<McpServerConfig>> get_enabled_configs(const AppData& app) {
  auto entries = MORVANE_TRY(load_all(app));
  std::vector<McpServerConfig> enabled;
  for (auto& entry : entries) {
    if (entry.config.enabled)
      enabled.push_back(std::move(entry.config));
  }
  return enabled;
}

Result<std::optional<McpServerEntry>> find(const AppData& app, const std::string& server_id) {
  auto entries = MORVANE_TRY(load_all(app));
  if (auto* entry = first_with_id(entries, server_id))
    return std::optional<McpServerEntry>(std::move(*entry));
  return std::optional<McpServerEntry>{};
}

Result<void> upsert_config(const AppData& app, const McpServerConfig& config) {
  return change(app, [&](Entries& entries) {
    if (auto* entry = first_with_id(entries, config.id))
      entry->config = config;
    else
      entries.push_back(McpServerEntry{config, {}, {}});
  });
}

Result<void> set_enabled(const AppData& app, const std::string& server_id, bool enabled) {
  return change(app, [&](Entries& entries) {
    if (auto* entry = first_with_id(entries, server_id)) {
      entry->config.enabled = enabled;
      for (auto& [profile, flag] : entry->per_profile_enabled)
        flag = enabled;
    }
  });
}

Result<void> set_profile_enabled(const AppData& app, std::int32_t profile_id, const std::string& server_id,
                                 bool enabled) {
  return change(app, [&](Entries& entries) {
    if (auto* entry = first_with_id(entries, server_id))
      entry->per_profile_enabled[std::to_string(profile_id)] = enabled;
  });
}

Result<std::map<std::string, bool>> get_profile_enabled_map(const AppData& app, std::int32_t profile_id) {
  auto entries = MORVANE_TRY(load_all(app));
  const std::string key = std::to_string(profile_id);
  std::map<std::string, bool> enabled;
  for (const auto& entry : entries) {
    auto own = entry.per_profile_enabled.find(key);
    enabled[entry.config.id] = own != entry.per_profile_enabled.end() ? own->second : entry.config.enabled;
  }
  return enabled;
}

Result<void> set_cached_tools(const AppData& app, const std::string& server_id,
                              const std::vector<RemoteToolSchema>& tools) {
  return change(app, [&](Entries& entries) {
    if (auto* entry = first_with_id(entries, server_id))
      entry->cached_tools = tools;
  });
}

Result<void> remove(const AppData& app, const std::string& server_id) {
  return change(app, [&](Entries& entries) {
    std::erase_if(entries, [&](const McpServerEntry& entry) { return entry.config.id == server_id; });
  });
}

void collect_enabled_ids(const std::map<std::string, bool>& enabled, std::set<std::string>& ids) {
  for (const auto& [id, flag] : enabled)
    if (flag)
      ids.insert(id);
}

} // namespace morvane::user_settings::mcp_servers
