#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "semantic/debounced_watcher.hpp"
#include "shell/app_handle.hpp"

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

} // namespace morvane::watcher
