#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/file_lock.hpp"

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

// One process-wide mutex per key (a file or folder path). The mutexes live as long as the process.
std::mutex& lock_for(const std::filesystem::path& key);

// Held across a load-change-write sequence on a settings file (or a folder of them): the key's mutex in this process,
// then an exclusive lock between processes on ".<key's path in the folder>.lock" in the settings folder, so that no
// other thread and no other program using the settings code (a tool or script beside the running program) writes
// between the read and the write, and neither loses the other's change. Where no lock file can be made (a folder
// nothing can be written to) only the mutex is held: nothing can be written there either.
class SettingsLock {
public:
  SettingsLock(const AppData& app, const std::filesystem::path& key);

private:
  std::unique_lock<std::mutex> local_;
  FileLock shared_;
};

// Renames `file` to "<name>.corrupt-<local time>[-n]" beside it without replacing anything, and answers the new
// path. Used to keep a file that no longer parses before it would be overwritten.
Result<std::filesystem::path> move_aside(const std::filesystem::path& file);

// Writes `bytes` to "<name>.corrupt-<local time>[-n]" beside `file` (never replacing a file), mode 0600. Used where
// the original must stay in place until its replacement is written.
Result<std::filesystem::path> copy_aside(const std::filesystem::path& file, const std::string& bytes);
} // namespace detail

} // namespace morvane::user_settings
