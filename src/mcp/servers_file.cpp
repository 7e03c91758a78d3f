#include "mcp/servers_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "settings/store_json.hpp"

namespace morvane::user_settings::mcp_servers {

namespace {

using Entries = std::vector<McpServerEntry>;

Result<Entries> load_at(const std::filesystem::path& path) {
  auto entries = MORVANE_TRY(store::read_json_at<Entries>(path, kFileName));
  return entries.value_or(Entries{});
}

// What tells one version of the file from another: the program replaces it whole (a new inode), an edit by hand
// changes its times or size.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return errno == ENOENT ? std::optional(FileStamp{}) : std::nullopt;
  return FileStamp{true,
                   info.st_dev,
                   info.st_ino,
                   info.st_size,
                   info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
                   info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec};
}

// A file's times advance in clock ticks, so two writes within one tick may leave equal stamps: a version younger
// than a second is read again every time, as every version was before.
bool settled(const FileStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = now.tv_sec * 1'000'000'000LL + now.tv_nsec;
  return !stamp.exists || now_ns - std::max(stamp.modified_ns, stamp.changed_ns) >= 1'000'000'000LL;
}

// The list as last read, per file: the firewall asks for it on every MCP tool call, and it is read again only when
// the file changed since. The program's own changes drop it outright.
struct ReadCache {
  std::mutex mutex;
  std::map<std::filesystem::path, std::pair<FileStamp, std::shared_ptr<const Entries>>> lists;
};

ReadCache& read_cache() {
  static ReadCache cache;
  return cache;
}

Result<std::shared_ptr<const Entries>> load_shared(const AppData& app) {
  auto path = MORVANE_TRY(get_settings_path(app, kFileName));
  const std::optional<FileStamp> stamp = stamp_of(path);
  ReadCache& cache = read_cache();
  if (stamp) {
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.lists.find(path); found != cache.lists.end() && found->second.first == *stamp)
      return found->second.second;
  }
  // A change after the stamp was taken leaves a stamp that no longer matches: the next read reads again.
  auto entries = std::make_shared<const Entries>(MORVANE_TRY(load_at(path)));
  if (stamp && settled(*stamp)) {
    std::lock_guard lock(cache.mutex);
    cache.lists.insert_or_assign(path, std::pair{*stamp, entries});
  }
  return entries;
}

void forget_read(const std::filesystem::path& path) {
  ReadCache& cache = read_cache();
  std::lock_guard lock(cache.mutex);
  cache.lists.erase(path);
}

// Load, change and save under the file's lock: the commands, the start-up task and the manager's command
// resolution change the list from different threads, and an unguarded cycle would drop one of two changes.
Result<void> change(const AppData& app, const std::function<void(Entries&)>& edit) {
  auto path = MORVANE_TRY(get_settings_path(app, kFileName));
  const detail::SettingsLock guard(app, path);
  auto entries = MORVANE_TRY(load_at(path));
  edit(entries);
  auto written = store::write_json_at(path, kFileName, entries);
  forget_read(path);
  return written;
}

McpServerEntry* first_with_id(Entries& entries, const std::string& server_id) {
  for (auto& entry : entries)
    if (entry.config.id == server_id)
      return &entry;
  return nullptr;
}

} // namespace

Result<Entries> load_all(const AppData& app) {
  auto entries = MORVANE_TRY(load_shared(app));
  return Entries(*entries);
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
  auto entries = MORVANE_TRY(load_shared(app));
  const std::string key = std::to_string(profile_id);
  std::map<std::string, bool> enabled;
  for (const auto& entry : *entries) {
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
