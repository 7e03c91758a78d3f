/*
 * Works out the program's folders from the environment, the password database and /proc, and
 * creates private ones on request. The lookups touch no folder, and a missing home passes up as
 * nullopt.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace morvane::paths {

namespace {
// An unset, empty or relative variable falls back to the home folder: with HOME=/home/u and
// XDG_STATE_HOME=state the result is /home/u/.local/state.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
  // Relative values are invalid by the XDG rules and are ignored.
  if (const char* value = std::getenv(variable); value && value[0] == '/')
    return std::filesystem::path(value);
  auto home = home_folder();
  if (!home)
    return std::nullopt;
  return *home / fallback;
}
} // namespace

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
    return std::filesystem::path(home);
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && entry->pw_dir[0] != '\0') {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> state_home() {
  return xdg_folder("XDG_STATE_HOME", ".local/state");
}

std::optional<std::filesystem::path> data_folder() {
  auto base = xdg_folder("XDG_DATA_HOME", ".local/share");
  if (!base)
    return std::nullopt;
  return *base / kIdentifier;
}

std::optional<std::filesystem::path> log_folder() {
  auto base = state_home();
  if (!base)
    return std::nullopt;
  return *base / kIdentifier / "logs";
}

std::optional<std::filesystem::path> program_folder() {
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !program.is_absolute())
    return std::nullopt;
  return program.parent_path();
}

// Recurses to the nearest existing ancestor, then creates downwards: for /a/b/c with only /a
// present, /a/b is made before /a/b/c. A folder that already exists keeps its mode.
bool create_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (std::filesystem::is_directory(folder, error))
    return true;
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (!create_private_folder(folder.parent_path()))
      return false;
  }
  if (::mkdir(folder.c_str(), 0700) == 0)
    return true;
  // mkdir also fails when another process made the folder since the first check, or when a
  // trailing slash let the recursion make it; both count as success.
  return std::filesystem::is_directory(folder, error);
}

} // namespace morvane::paths
