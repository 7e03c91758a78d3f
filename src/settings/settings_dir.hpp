#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morvane::user_settings {

// What the settings operations need of the application: where its per-user data folder is. The application builds
// it once from the environment; tests point it at a temporary folder.
struct AppData {
  // nullopt when no data folder can be determined (no home folder known).
  std::optional<std::filesystem::path> data_folder;

  // The data folder of the running user ($XDG_DATA_HOME/<identifier>, default ~/.local/share/<identifier>).
  static AppData from_environment();
};

// "<data folder>/user_settings". Created (mode 0700, with missing parents) when nothing exists there yet; an
// existing path is returned as it is.
// Errors: "Failed to get app data dir: {}", "Failed to create user_settings directory: {}".
Result<std::filesystem::path> get_settings_dir(const AppData& app);

// The settings folder joined with a bare file name.
Result<std::filesystem::path> get_settings_path(const AppData& app, const std::string& file_name);

namespace detail {
// Creates `folder` and its missing parents with mode 0700; an empty error code on success.
std::error_code create_private_folders(const std::filesystem::path& folder);

// One process-wide mutex per key (a file or folder path). Every load-change-write sequence on a settings file takes
// the mutex of that file, so concurrent setters never lose each other's changes. The mutexes live as long as the
// process.
std::mutex& lock_for(const std::filesystem::path& key);

// Renames `file` to "<name>.corrupt-<local time>[-n]" beside it without replacing anything, and answers the new
// path. Used to keep a file that no longer parses before it would be overwritten.
Result<std::filesystem::path> move_aside(const std::filesystem::path& file);

// Writes `bytes` to "<name>.corrupt-<local time>[-n]" beside `file` (never replacing a file), mode 0600. Used where
// the original must stay in place until its replacement is written.
Result<std::filesystem::path> copy_aside(const std::filesystem::path& file, const std::string& bytes);
} // namespace detail

} // namespace morvane::user_settings
