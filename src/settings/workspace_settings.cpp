/*
 * Loads and stores one settings record that is spread over several small JSON files. Loading
 * gathers the files into a single object and decodes it, and storing encodes the record, splits it
 * and replaces the files one at a time. Both directions run the migration before they touch a
 * profile folder, and the two command handlers at the end only forward to them.
 */
#include "settings/workspace_settings.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "settings/store.hpp"
#include "settings/workspace_profiles.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace morvane::commands::workspace_settings {

namespace profiles = user_settings::workspace_profiles;

std::string default_thinking_level() {
  return "default";
}
std::string default_thinking_summaries() {
  return "auto";
}
std::string default_service_tier() {
  return "flex";
}
std::vector<std::string> default_search_types() {
  return {"web_search"};
}

namespace {
constexpr std::string_view kTarget = "app_lib::user_settings::workspace_settings";

// The merged object of the stored files, or nullopt when a file exists but cannot be read or parsed.
std::optional<nlohmann::json> merged_object(const user_settings::AppData& app, std::optional<std::int32_t> id) {
  nlohmann::json merged = nlohmann::json::object();
  for (const char* file : profiles::kSettingsFiles) {
    auto content = profiles::read_profile_json(app, id, file);
    // The fallback works on whole files, not keys: a profile with its own "tools.json" takes
    // nothing from the global one.
    if (content && !*content && id)
      content = profiles::read_profile_json(app, std::nullopt, file);
    // One unreadable file discards the whole merge, so a broken "ollama.json" also resets the
    // temperature to 0.8 in the loaded record.
    if (!content)
      return std::nullopt;
    if (!*content || !(*content)->is_object())
      continue;
    const std::string_view name = file;
    // These three files hold a bare nested object, which goes under its record key; the others
    // hold top-level keys that are merged flat, where a later file wins.
    if (name == "tools.json")
      merged["toolsConfig"] = std::move(**content);
    else if (name == "ollama.json")
      merged["ollamaSettings"] = std::move(**content);
    else if (name == "openai_responses.json")
      merged["openaiResponsesSettings"] = std::move(**content);
    else
      for (auto& [key, value] : (*content)->items())
        merged[key] = value;
  }
  return merged;
}
} // namespace

WorkspaceSettings WorkspaceSettings::from_db(const user_settings::AppData& app,
                                             std::optional<std::int32_t> profile_id) {
  if (!profiles::migrate_if_needed(app))
    return {};
  auto merged = merged_object(app, profile_id);
  if (!merged || merged->empty())
    return {};
  auto record = json::read_value<WorkspaceSettings>(*merged);
  return record ? std::move(*record) : WorkspaceSettings{};
}

Result<void> WorkspaceSettings::to_db(const user_settings::AppData& app, std::optional<std::int32_t> profile_id) const {
  // Through a value tree, so each file lists its keys in ascending order.
  const nlohmann::json object = nlohmann::json(json::to_json(*this));
  if (auto migrated = profiles::migrate_if_needed(app); !migrated)
    return migrated;
  auto folder = MORVANE_TRY(profiles::ensure_profile_dir(app, profile_id));
  // Held until return, so the parse check, the move aside and the replacement of every file happen
  // under one lock.
  const user_settings::detail::SettingsLock guard(app, folder);
  for (const auto& [file, content] : profiles::split_settings(object)) {
    const auto path = folder / file;
    // Only a file that was read and does not parse is moved; a missing or unreadable one goes
    // straight to the write.
    if (auto old = user_settings::store::read_file_bytes(path, file); old && *old && !json::parse(**old)) {
      auto kept = MORVANE_TRY(user_settings::detail::move_aside(path));
      logger::warn(kTarget, "[Settings] {} did not parse; kept it as {}", file, kept.filename().string());
    }
    // Files replaced earlier in the loop keep their new content when a later write fails.
    if (auto written = profiles::write_profile_file(app, profile_id, file, content); !written)
      return written;
  }
  return {};
}

Result<WorkspaceSettings> get_workspace_settings(const user_settings::AppData& app,
                                                 std::optional<std::int32_t> workspace_profile_id) {
  return WorkspaceSettings::from_db(app, workspace_profile_id);
}

Result<void> set_workspace_settings(const user_settings::AppData& app, std::optional<std::int32_t> workspace_profile_id,
                                    const WorkspaceSettings& settings) {
  return settings.to_db(app, workspace_profile_id);
}

} // namespace morvane::commands::workspace_settings
