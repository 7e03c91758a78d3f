#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "semantic/debounced_watcher.hpp"
#include "shell/app_handle.hpp"
#include "json/record.hpp"

namespace morvane::watcher {

inline constexpr std::chrono::milliseconds kSettingsDebounce{500};

// A path as text, with bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The name a changed path is reported under: the path relative to the settings folder (`prefix` is the folder as
// text), else its last component; nullopt for the folder itself, for names ending in ".tmp" and for the settings
// store's temporary files ("<stem>.tmp.<pid>.<n>").
std::optional<std::string> settings_change_name(const std::string& prefix, const std::filesystem::path& path);

// The settings-folder watcher's handler: emits "user-settings-changed" with {"file": name} for each changed path
// of a batch; an error delivery is dropped.
void handle_user_settings_events(const shell::AppHandle& app, const std::string& prefix,
                                 Result<DebouncedWatcher::Batch> batch);

// "user-settings-changed": a settings file rewritten by another program, by its name.
struct SettingsFileChanged {
  static constexpr std::string_view event_name = "user-settings-changed";
  std::string file;

  static constexpr std::string_view json_name = "SettingsFileChanged";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("file", &SettingsFileChanged::file)};
  }
};

} // namespace morvane::watcher
