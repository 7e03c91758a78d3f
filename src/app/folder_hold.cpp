#include "app/folder_hold.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "core/file_lock.hpp"
#include "core/paths.hpp"

namespace morvane::app {

namespace {

constexpr const char* kLockFile = "morvane.lock";

// The process id the holder wrote into the lock file.
std::optional<long> holder_pid(const std::filesystem::path& file) {
  const Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0)
    return std::nullopt;
  char text[32];
  const ssize_t got = ::pread(fd.get(), text, sizeof text, 0);
  if (got <= 0)
    return std::nullopt;
  long pid = 0;
  const auto [end, error] = std::from_chars(text, text + got, pid);
  if (error != std::errc() || end == text || pid <= 0)
    return std::nullopt;
  return pid;
}

// Writes this process's id over the lock file's text, for a later start to name.
void write_pid(int fd) {
  const std::string text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0)
    (void)!::pwrite(fd, text.data(), text.size(), 0);
}

} // namespace

std::optional<FolderHolder> hold_data_folder(const std::filesystem::path& folder) {
  // Held until the process ends; a restart by exec closes it and the new image takes it again.
  static FileLock held;
  if (held.held())
    return std::nullopt;
  if (!paths::create_private_folder(folder))
    return std::nullopt;
  const auto file = folder / kLockFile;
  auto taken = FileLock::try_acquire(file);
  if (!taken)
    return std::nullopt;
  if (!*taken)
    return FolderHolder{folder, holder_pid(file)};
  held = std::move(**taken);
  write_pid(held.descriptor());
  return std::nullopt;
}

std::string folder_in_use_text(const FolderHolder& holder) {
  return fmt::format("morvane: the data folder {} is in use by another Morvane (process {})", holder.folder.string(),
                     holder.pid ? std::to_string(*holder.pid) : std::string("unknown"));
}

} // namespace morvane::app
