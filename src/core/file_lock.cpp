/*
 * Opens a lock file, locks it with flock and moves the descriptor into the FileLock, whose
 * lifetime is then the lock's. Each call opens the file anew, so two holders exclude each other
 * even within one process. On failure the local Descriptor closes the file on return.
 */
#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "core/os_error.hpp"

namespace morvane {

namespace {

Result<Descriptor> open_lock_file(const std::filesystem::path& path) {
  // With O_NOFOLLOW a symbolic link as the last part of `path` fails the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return fail("Failed to open the lock file {}: {}", path.string(), os_error_text(errno));
  return Descriptor(fd);
}

// flock with LOCK_EX and `flags`; 0 or the errno of the failure.
int lock_exclusive(int fd, int flags) {
  while (::flock(fd, LOCK_EX | flags) != 0) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

} // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  Descriptor fd = MORVANE_TRY(open_lock_file(path));
  if (const int error = lock_exclusive(fd.get(), 0))
    return fail("Failed to lock {}: {}", path.string(), os_error_text(error));
  return FileLock(std::move(fd));
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  Descriptor fd = MORVANE_TRY(open_lock_file(path));
  const int error = lock_exclusive(fd.get(), LOCK_NB);
  // Tested before other errors, because a lock held elsewhere is an answer here and not a failure.
  if (error == EWOULDBLOCK)
    return std::optional<FileLock>();
  if (error)
    return fail("Failed to lock {}: {}", path.string(), os_error_text(error));
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

} // namespace morvane
