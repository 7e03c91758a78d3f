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

} // namespace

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
  if (::fstat(file.get(), &status) != 0)
    return os_failure(errno);
  if (!S_ISREG(status.st_mode))
    return refused(path, "is not a regular file");
  struct statfs volume {};
  if (::fstatfs(file.get(), &volume) != 0)
    return os_failure(errno);
  if (volume.f_type == PROC_SUPER_MAGIC || volume.f_type == SYSFS_MAGIC)
    return refused(path, "is a file of the kernel's process and system information, not a regular file");
  if (static_cast<std::uint64_t>(status.st_size) > limit)
    return refused(path, "is larger than the limit of " + describe_limit(limit));
  // A regular file never blocks; reads go on in the ordinary mode.
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);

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
  auto done = read_chunks(path, limit, [&](std::string_view piece) { bytes.append(piece); });
  if (!done)
    return tl::unexpected(done.error());
  return bytes;
}

} // namespace morvane::regular_file
