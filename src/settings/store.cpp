#include "settings/store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/text.hpp"
#include "settings/credentials.hpp"
#include "settings/crypto.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace morvane::user_settings::store {

namespace {
// Counts every atomic write of the process, so no two writes share a temporary name.
std::atomic<std::uint64_t> g_write_counter{0};

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

// The process whose atomic write named a temporary file "<stem>.tmp.<pid>.<counter>"; none for any other name.
std::optional<pid_t> writer_of(std::string_view name) {
  const std::size_t counter_dot = name.rfind('.');
  if (counter_dot == std::string_view::npos || counter_dot == 0)
    return std::nullopt;
  const std::size_t pid_dot = name.rfind('.', counter_dot - 1);
  if (pid_dot == std::string_view::npos || pid_dot < 4 || name.substr(pid_dot - 4, 4) != ".tmp")
    return std::nullopt;
  const auto counter = parse_decimal<std::uint64_t>(name.substr(counter_dot + 1));
  const auto pid = parse_decimal<std::int32_t>(name.substr(pid_dot + 1, counter_dot - pid_dot - 1));
  if (!counter || !pid || *pid <= 0)
    return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Makes a folder's entries durable (the file a rename put there). A file system that cannot sync a folder has
// nothing to make durable that way.
std::error_code sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return last_error();
  std::error_code error;
  if (::fsync(fd) != 0 && errno != EINVAL)
    error = last_error();
  ::close(fd);
  return error;
}

std::error_code write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return last_error();
    done += static_cast<std::size_t>(n);
  }
  return {};
}
} // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint64_t counter) {
  auto path = target;
  path.replace_extension(fmt::format("tmp.{}.{}", static_cast<unsigned long>(::getpid()), counter));
  return path;
}

tl::expected<void, std::error_code> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  if (target.has_parent_path()) {
    if (auto error = detail::create_private_folders(target.parent_path()))
      return tl::unexpected(error);
  }
  // The counter makes the name unique within the process and the pid across processes; O_EXCL guards against a
  // stale file of an earlier process that had the same pid.
  int fd = -1;
  std::filesystem::path temporary;
  for (;;) {
    temporary = temporary_path(target, g_write_counter.fetch_add(1));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
      break;
    if (errno != EEXIST)
      return tl::unexpected(last_error());
  }
  std::error_code error = write_all(fd, bytes);
  // The data must be on disk before the rename makes it the target, or a crash could leave an empty target.
  if (!error && ::fsync(fd) != 0)
    error = last_error();
  if (::close(fd) != 0 && !error)
    error = last_error();
  if (!error && ::rename(temporary.c_str(), target.c_str()) != 0)
    error = last_error();
  if (error) {
    ::unlink(temporary.c_str());
    return tl::unexpected(error);
  }
  // The rename is only an entry of the folder until the folder itself is on disk.
  if (auto synced = sync_folder(target.has_parent_path() ? target.parent_path() : std::filesystem::path(".")))
    return tl::unexpected(synced);
  return {};
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code error;
  // Links are not followed: nothing outside the settings folder is touched.
  std::filesystem::recursive_directory_iterator walk(folder, error);
  for (const std::filesystem::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    if (!walk->is_regular_file(error) || walk->is_symlink(error))
      continue;
    const auto pid = writer_of(walk->path().filename().string());
    // A process that still runs may be writing it; kill with no signal only asks whether it exists.
    if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno == EPERM)
      continue;
    std::error_code ignored;
    if (std::filesystem::remove(walk->path(), ignored))
      ++removed;
  }
  return removed;
}

Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path& path, std::string_view display_name) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::optional<std::string>{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail("Failed to read {}: {}", display_name, std::strerror(errno));
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return fail("Failed to read {}: {}", display_name, std::strerror(saved));
    }
    if (n == 0)
      break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(bytes)};
}

Result<std::optional<Credentials>> read_encrypted_file(const AppData& app, const std::string& file_name) {
  auto path = MORVANE_TRY(get_settings_path(app, file_name));
  auto sealed = MORVANE_TRY(read_file_bytes(path, file_name));
  if (!sealed)
    return std::optional<Credentials>{};
  auto plain = MORVANE_TRY(crypto::decrypt_bytes(*sealed));
  auto record = json::read_text<Credentials>(plain);
  if (!record)
    return fail("Failed to parse decrypted {}: {}", file_name, record.error().message);
  return std::optional<Credentials>{std::move(*record)};
}

Result<void> write_encrypted_file(const AppData& app, const std::string& file_name, const Credentials& credentials) {
  auto path = MORVANE_TRY(get_settings_path(app, file_name));
  std::string text;
  text.reserve(128);
  text += json::write_compact(credentials);
  auto sealed = MORVANE_TRY(crypto::encrypt_bytes(text));
  if (auto written = atomic_write(path, sealed); !written)
    return fail("Failed to write {}: {}", file_name, written.error().message());
  return {};
}

Result<void> delete_settings_file(const AppData& app, const std::string& file_name) {
  auto path = MORVANE_TRY(get_settings_path(app, file_name));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return {};
  if (::unlink(path.c_str()) != 0)
    return fail("Failed to delete {}: {}", file_name, std::strerror(errno));
  return {};
}

} // namespace morvane::user_settings::store
