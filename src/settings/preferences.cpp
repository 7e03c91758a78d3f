/*
 * Stores the interface's preferences as one JSON object that is read from disk on every call.
 * Readers go through load_all, which falls back to an empty map, while set_value reads the file
 * itself because it must tell an unreadable file from a corrupt one before it rewrites anything.
 */
#include "settings/preferences.hpp"

#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "settings/store_json.hpp"

namespace morvane::user_settings::preferences {

namespace {
constexpr std::string_view kTarget = "app_lib::user_settings::preferences";

// The size must match the list: with one entry too few, the last element would be an empty view
// and is_preference_key would accept the empty key.
constexpr std::array<std::string_view, 31> kPreferenceKeys = {
    "remote_server_auto_start",
    "remote_server_port",
    "preferred_currency",
    "last_workspace_id",
    "theme",
    "font_zoom",
    "compact_view",
    "focus_mode",
    "use_multi_agent",
    "debug_mode",
    "prevent_sleep",
    "desktop_notifications",
    "selected_agent",
    "response_modalities",
    "use_structured_output",
    "json_schema",
    "auto_download_threshold",
    "speech_config",
    "image_config",
    "left_sidebar",
    "right_sidebar",
    "sidebar_width",
    "sidebar_sort",
    "custom_chat_order",
    "pinned_chats",
    "md_preview",
    "last_edit_choice",
    "flowchart_zoom",
    "recent_commands",
    "input_history",
    "prompt_templates",
};

using Map = std::map<std::string, nlohmann::json>;
} // namespace

bool is_preference_key(std::string_view key) {
  for (auto known : kPreferenceKeys)
    if (known == key)
      return true;
  return false;
}

Map load_all(const AppData& app) {
  auto stored = store::read_json_file<Map>(app, kFileName);
  if (!stored) {
    logger::warn(kTarget, "preferences.json is corrupt, starting fresh: {}", stored.error().message);
    return {};
  }
  return stored->value_or(Map{});
}

std::optional<nlohmann::json> get_value(const AppData& app, const std::string& key) {
  auto all = load_all(app);
  auto found = all.find(key);
  if (found == all.end())
    return std::nullopt;
  return found->second;
}

Result<void> set_value(const AppData& app, const std::string& key, const nlohmann::json& value) {
  auto path = MORVANE_TRY(get_settings_path(app, kFileName));
  // Held from the read to the write; otherwise two setters could start from the same map and the
  // later write would drop the other's key.
  const detail::SettingsLock guard(app, path);

  // Unreadable now, perhaps readable later: never replace what cannot be seen.
  auto bytes = MORVANE_TRY(store::read_file_bytes(path, kFileName));
  Map all;
  if (bytes) {
    auto parsed = json::read_text<Map>(*bytes);
    if (parsed) {
      all = std::move(*parsed);
    } else {
      logger::warn(kTarget, "preferences.json is corrupt, starting fresh: Failed to parse {}: {}", kFileName,
                   parsed.error().message);
      // The move comes before the write. If it fails, the call ends here and the corrupt file
      // stays where it was.
      auto kept = MORVANE_TRY(detail::move_aside(path));
      logger::warn(kTarget, "[Settings] kept the unreadable {} as {}", kFileName, kept.filename().string());
    }
  }
  all[key] = value;
  nlohmann::json object(all);
  return store::write_json_at(path, kFileName, object);
}

Result<nlohmann::json> load_all_json(const AppData& app) {
  // Starts as an object because a default JSON value is null: with nothing stored the caller gets
  // {}.
  nlohmann::json object = nlohmann::json::object();
  for (auto& [key, value] : load_all(app))
    object[key] = std::move(value);
  return object;
}

} // namespace morvane::user_settings::preferences
