#include "core/regular_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/descriptor.hpp"
#include "core/os_error.hpp"

namespace morvane::regular_file {

namespace {

tl::unexpected<Error> refused(const std::filesystem::path& path, std::string_view what) {
  return fail("{} {}", path.string(), what);
}

tl::unexpected<Error> os_failure(int error) {
  return fail_text(os_error_text(error));
}

// The kind checks every open shares, made on the descriptor itself.
Result<void> check_descriptor(const std::filesystem::path& path, int fd, struct stat& status) {
  if (::fstat(fd, &status) != 0)
    return os_failure(errno);
  // A folder keeps the system's own answer, as reading one would give it.
  if (S_ISDIR(status.st_mode))
    return os_failure(EISDIR);
  if (!S_ISREG(status.st_mode))
    return refused(path, "is not a regular file");
  struct statfs volume {};
  if (::fstatfs(fd, &volume) != 0)
    return os_failure(errno);
  if (volume.f_type == PROC_SUPER_MAGIC || volume.f_type == SYSFS_MAGIC)
    return refused(path, "is a file of the kernel's process and system information, not a regular file");
  // A regular file never blocks; reads and writes go on in the ordinary mode.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return {};
}

} // namespace

Result<void> check_kind(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return errno == ENOENT ? Result<void>{} : os_failure(errno);
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
    return refused(path, "is not a regular file");
  struct statfs volume {};
  if (::statfs(path.c_str(), &volume) == 0 && (volume.f_type == PROC_SUPER_MAGIC || volume.f_type == SYSFS_MAGIC))
    return refused(path, "is a file of the kernel's process and system information, not a regular file");
  return {};
}

Result<Descriptor> open_for_writing(const std::filesystem::path& path, int flags) {
  // Refused before the open where it can be: opening a device may act on it, and a FIFO with a reader opens.
  MORVANE_TRY(check_kind(path));
  // O_NONBLOCK: a FIFO swapped in after the check fails with ENXIO, or opens and is refused, instead of waiting.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags, 0666));
  if (file.get() < 0)
    return errno == ENXIO ? refused(path, "is not a regular file") : os_failure(errno);
  struct stat status {};
  MORVANE_TRY(check_descriptor(path, file.get(), status));
  return file;
}

std::string describe_limit(std::uint64_t limit) {
  if (limit % 1'000'000 == 0)
    return fmt::format("{} MB", limit / 1'000'000);
  return fmt::format("{} bytes", limit);
}

Result<void> read_chunks(const std::filesystem::path& path, std::uint64_t limit,
                         const std::function<void(std::string_view)>& each) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; the descriptor is then refused.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0)
    return os_failure(errno);
  struct stat status {};
  MORVANE_TRY(check_descriptor(path, file.get(), status));
  if (static_cast<std::uint64_t>(status.st_size) > limit)
    return refused(path, "is larger than the limit of " + describe_limit(limit));

  char buffer[64 * 1024];
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return os_failure(errno);
    }
    if (got == 0)
      return {};
    total += static_cast<std::uint64_t>(got);
    // The file may have grown since it was looked at.
    if (total > limit)
      return refused(path, "is larger than the limit of " + describe_limit(limit));
    each(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
}

Result<std::string> read(const std::filesystem::path& path, std::uint64_t limit) {
  std::string bytes;
  MORVANE_TRY(read_chunks(path, limit, [&](std::string_view piece) { bytes.append(piece); }));
  return bytes;
}

} // namespace morvane::regular_file
