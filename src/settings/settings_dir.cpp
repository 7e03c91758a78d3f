/*
 * Finds or creates the user's settings folder, guards files in it against concurrent changes, and
 * sets files aside under a ".corrupt-" name. The folder comes from AppData, and SettingsLock asks
 * for it again to place its lock file, so taking a lock can itself create the folder. The two
 * aside functions share one naming scheme and try numbered names until one is free.
 */
#include "settings/settings_dir.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "core/paths.hpp"

namespace morvane::user_settings {

AppData AppData::from_environment() {
  return AppData{paths::data_folder()};
}

Result<std::filesystem::path> get_settings_dir(const AppData& app) {
  if (!app.data_folder)
    return fail("Failed to get app data dir: {}", "no home folder is known for this user");
  auto dir = *app.data_folder / "user_settings";
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone, and nothing is created in its place.
  struct stat info {};
  if (::lstat(dir.c_str(), &info) == 0)
    return dir;
  if (auto error = detail::create_private_folders(dir))
    return fail("Failed to create user_settings directory: {}", error.message());
  return dir;
}

Result<std::filesystem::path> get_settings_path(const AppData& app, const std::string& file_name) {
  auto dir = MORVANE_TRY(get_settings_dir(app));
  return dir / file_name;
}

namespace detail {

std::error_code create_private_folders(const std::filesystem::path& folder) {
  std::error_code error;
  if (folder.empty() || std::filesystem::is_directory(folder, error))
    return {};
  auto parent = folder.parent_path();
  // The root folder is its own parent, so without the second test the recursion would not end
  // there. A relative path ends at an empty parent instead.
  if (!parent.empty() && parent != folder) {
    if (auto parent_error = create_private_folders(parent))
      return parent_error;
  }
  if (::mkdir(folder.c_str(), 0700) == 0)
    return {};
  // errno is saved because is_directory may overwrite it. EEXIST on a directory means another
  // thread or process created it after the first check, which counts as success; a plain file of
  // that name stays an error.
  const int saved = errno;
  if (saved == EEXIST && std::filesystem::is_directory(folder, error))
    return {};
  return std::error_code(saved, std::generic_category());
}

std::mutex& lock_for(const std::filesystem::path& key) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::mutex> locks;
  // Normalising makes "a/./b" and "a/b" share one mutex. Links are not resolved, so two link paths
  // to one file get separate mutexes.
  const std::string normal = key.lexically_normal().string();
  std::lock_guard guard(registry_mutex);
  return locks[normal]; // std::map never moves its nodes, so the reference stays valid
}

namespace {
// ".preferences.json.lock", ".profiles-3.lock": the key's path inside the settings folder, its folders joined by
// "-". A key outside the folder gets its lock file beside it.
std::filesystem::path lock_file(const AppData& app, const std::filesystem::path& key) {
  const auto normal = key.lexically_normal();
  if (auto folder = get_settings_dir(app)) {
    // The relative path is empty when one path is absolute and the other is not, and begins with
    // ".." when the key lies outside the folder; both cases use the fallback below.
    const auto inside = normal.lexically_relative(folder->lexically_normal());
    if (!inside.empty() && *inside.begin() != "..") {
      std::string name = ".";
      for (const auto& part : inside) {
        if (name.size() > 1)
          name += '-';
        name += part.string();
      }
      return *folder / (name + ".lock");
    }
  }
  return normal.parent_path() / ("." + normal.filename().string() + ".lock");
}
} // namespace

// The mutex is not recursive, so a thread must not take a second lock on a key it already holds.
// Members are destroyed in reverse order, which releases the file lock before the mutex.
SettingsLock::SettingsLock(const AppData& app, const std::filesystem::path& key) : local_(lock_for(key)) {
  if (auto taken = FileLock::acquire(lock_file(app, key)))
    shared_ = std::move(*taken);
}

namespace {
std::string aside_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

// For "preferences.json" and stamp "20240305T070809", attempt 0 gives
// "preferences.json.corrupt-20240305T070809" and attempt 2 adds "-2".
std::filesystem::path aside_name(const std::filesystem::path& file, const std::string& stamp, int attempt) {
  auto name = file.filename().string() + ".corrupt-" + stamp;
  if (attempt > 0)
    name += fmt::format("-{}", attempt);
  return file.parent_path() / name;
}

constexpr int kAsideAttempts = 1000;
} // namespace

Result<std::filesystem::path> move_aside(const std::filesystem::path& file) {
  const auto stamp = aside_stamp();
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    auto target = aside_name(file, stamp, attempt);
    // RENAME_NOREPLACE joins the existence check and the rename in one step, so a file appearing
    // in between cannot be overwritten.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    if (errno == EEXIST)
      continue;
    return fail("Failed to move {} aside: {}", file.filename().string(), std::strerror(errno));
  }
  return fail("Failed to move {} aside: {}", file.filename().string(), "too many kept copies");
}

Result<std::filesystem::path> copy_aside(const std::filesystem::path& file, const std::string& bytes) {
  const auto stamp = aside_stamp();
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    auto target = aside_name(file, stamp, attempt);
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST)
        continue;
      return fail("Failed to keep a copy of {}: {}", file.filename().string(), std::strerror(errno));
    }
    std::size_t done = 0;
    // write may accept only part of the data, so the loop goes on from `done`. A result of 0
    // counts as failure, which keeps the loop from spinning.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        // Saved first, since close and unlink can change errno. The unlink removes the partial
        // copy so that it cannot pass for a complete one.
        const int saved = errno;
        ::close(fd);
        ::unlink(target.c_str());
        return fail("Failed to keep a copy of {}: {}", file.filename().string(), std::strerror(saved));
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return target;
  }
  return fail("Failed to keep a copy of {}: {}", file.filename().string(), "too many kept copies");
}

} // namespace detail

} // namespace morvane::user_settings
