#include "core/regular_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/magic.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/descriptor.hpp"
#include "core/os_error.hpp"

namespace morvane::regular_file {

namespace {

tl::unexpected<Error> refused(std::string_view path, std::string_view what) {
  return fail("{} {}", path, what);
}

tl::unexpected<Error> os_failure(int error) {
  return fail_text(os_error_text(error));
}

// The kind checks every open shares, made on the descriptor itself.
Result<void> check_descriptor(std::string_view path, int fd, struct stat& status) {
  if (::fstat(fd, &status) != 0)
    return os_failure(errno);
  // A folder keeps the system's own answer, as reading one would give it.
  if (S_ISDIR(status.st_mode))
    return os_failure(EISDIR);
  if (!S_ISREG(status.st_mode))
    return refused(path, "is not a regular file");
  // The kernel's process and system files lie on file systems without a device (an anonymous device number, major
  // 0); a file on a block device is never one of them, and is not asked about (a file search opens thousands).
  if (::major(status.st_dev) == 0) {
    struct statfs volume {};
    if (::fstatfs(fd, &volume) != 0)
      return os_failure(errno);
    if (volume.f_type == PROC_SUPER_MAGIC || volume.f_type == SYSFS_MAGIC)
      return refused(path, "is a file of the kernel's process and system information, not a regular file");
  }
  return {};
}

// One read of at most `size` bytes, going on after interruptions. The descriptor was opened without waiting (a FIFO
// swapped in would block the open), a mode a regular file on a local file system ignores; a file system that
// honours it (one served over the network or by a program) is put in the ordinary mode at its first refusal.
ssize_t read_some(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, into, size);
    if (got >= 0)
      return got;
    const int error = errno;
    if (error == EINTR)
      continue;
    if (error != EAGAIN && error != EWOULDBLOCK)
      return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || !(flags & O_NONBLOCK) || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      errno = error;
      return -1;
    }
  }
}

// Opens `path` for reading after the checks, refusing a file larger than `limit`; `status` describes it as opened.
Result<Descriptor> open_for_reading(const std::string& path, std::uint64_t limit, struct stat& status) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; the descriptor is then refused.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0)
    return os_failure(errno);
  MORVANE_TRY(check_descriptor(path, file.get(), status));
  if (static_cast<std::uint64_t>(status.st_size) > limit)
    return refused(path, "is larger than the limit of " + describe_limit(limit));
  return file;
}

// Reads on to the end in pieces handed to `each`, `total` bytes read already; past `limit` in all the file is
// refused (it may have grown since it was looked at).
Result<void> read_rest(const std::string& path, int fd, std::uint64_t limit, std::uint64_t total,
                       const std::function<Result<void>(std::string_view)>& each) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read_some(fd, buffer, sizeof buffer);
    if (got < 0)
      return os_failure(errno);
    if (got == 0)
      return {};
    total += static_cast<std::uint64_t>(got);
    if (total > limit)
      return refused(path, "is larger than the limit of " + describe_limit(limit));
    MORVANE_TRY(each(std::string_view(buffer, static_cast<std::size_t>(got))));
  }
}

// The process's file-creation mask, read without changing it (umask() would race with other threads).
mode_t creation_mask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 022;
}

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved)
    return std::nullopt;
  return std::string(resolved.get());
}

Result<void> write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  auto file = MORVANE_TRY(open_for_writing(path, O_TRUNC));
  MORVANE_TRY(write_all(file.get(), bytes));
  if (::close(file.release()) != 0)
    return os_failure(errno);
  return {};
}

} // namespace

Result<void> check_kind(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return errno == ENOENT ? Result<void>{} : os_failure(errno);
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
    return refused(path.native(), "is not a regular file");
  struct statfs volume {};
  if (::statfs(path.c_str(), &volume) == 0 && (volume.f_type == PROC_SUPER_MAGIC || volume.f_type == SYSFS_MAGIC))
    return refused(path.native(), "is a file of the kernel's process and system information, not a regular file");
  return {};
}

Result<Descriptor> open_for_writing(const std::filesystem::path& path, int flags) {
  // Refused before the open where it can be: opening a device may act on it, and a FIFO with a reader opens.
  MORVANE_TRY(check_kind(path));
  // O_NONBLOCK: a FIFO swapped in after the check fails with ENXIO, or opens and is refused, instead of waiting.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags, 0666));
  if (file.get() < 0)
    return errno == ENXIO ? refused(path.native(), "is not a regular file") : os_failure(errno);
  struct stat status {};
  MORVANE_TRY(check_descriptor(path.native(), file.get(), status));
  // A regular file never blocks; the caller's writes go on in the ordinary mode.
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR)
        continue;
      return os_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

Result<void> replace(const std::filesystem::path& path, std::string_view bytes) {
  return replace(path, bytes, [](const std::string&) -> Result<void> { return {}; });
}

Result<void> replace(const std::filesystem::path& path, std::string_view bytes,
                     const std::function<Result<void>(const std::string& target)>& still_as_read) {
  const auto in_place = [&](const std::filesystem::path& target, std::string_view content) -> Result<void> {
    MORVANE_TRY(still_as_read(target.string()));
    return write_in_place(target, content);
  };
  MORVANE_TRY(check_kind(path));
  std::string target = path.string();
  struct stat link_info {};
  if (::lstat(target.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
    // Write through the link; a dangling link is followed by open(), which creates its target.
    const auto resolved = real_path(target);
    if (!resolved)
      return in_place(path, bytes);
    target = *resolved;
  }
  struct stat info {};
  const bool exists = ::stat(target.c_str(), &info) == 0;
  if (exists && (!S_ISREG(info.st_mode) || info.st_nlink > 1))
    return in_place(target, bytes);

  std::string trimmed = target;
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  const std::string folder = slash == std::string::npos ? "./" : trimmed.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  std::string temporary = fmt::format("{}.{}.XXXXXX", folder, name);
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0)
    return in_place(target, bytes);

  // Every failure from here on takes the temporary file away and leaves the target as it was.
  const auto abandon = [&](int error) {
    ::unlink(temporary.c_str());
    return os_failure(error);
  };
  if (auto wrote = write_all(fd, bytes); !wrote) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return wrote;
  }
  const mode_t mode = exists ? (info.st_mode & 07777) : (0666 & ~creation_mask());
  if (::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    return abandon(error);
  }
  // Keep the owner where we may (root writing another user's file); elsewhere this fails harmlessly.
  if (exists && (info.st_uid != ::geteuid() || info.st_gid != ::getegid()))
    (void)!::fchown(fd, info.st_uid, info.st_gid);
  if (::close(fd) != 0)
    return abandon(errno);
  if (auto unchanged = still_as_read(target); !unchanged) {
    ::unlink(temporary.c_str());
    return unchanged;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return abandon(errno);
  return {};
}

std::string describe_limit(std::uint64_t limit) {
  if (limit % 1'000'000 == 0)
    return fmt::format("{} MB", limit / 1'000'000);
  return fmt::format("{} bytes", limit);
}

Result<void> read_chunks(const std::string& path, std::uint64_t limit,
                         const std::function<void(std::string_view)>& each) {
  struct stat status {};
  const Descriptor file = MORVANE_TRY(open_for_reading(path, limit, status));
  return read_rest(path, file.get(), limit, 0, [&](std::string_view piece) -> Result<void> {
    each(piece);
    return {};
  });
}

Result<Descriptor> open_checked(const std::string& path, std::uint64_t limit, struct stat& status) {
  auto file = MORVANE_TRY(open_for_reading(path, limit, status));
  // A regular file now: its reads may wait, as every reader of it expects.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return os_failure(errno);
  return file;
}

Result<void> read_from(const std::string& path, int fd, std::uint64_t limit,
                       const std::function<Result<void>(std::string_view)>& each) {
  return read_rest(path, fd, limit, 0, each);
}

Result<void> read_into(const std::string& path, std::uint64_t limit, std::string& bytes) {
  struct stat status {};
  const Descriptor file = MORVANE_TRY(open_for_reading(path, limit, status));
  // Read into the text itself at the size the file had when opened, then on to the end.
  bytes.clear();
  bytes.resize(static_cast<std::size_t>(status.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = read_some(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0)
      return os_failure(errno);
    if (got == 0) {
      bytes.resize(filled);
      return {};
    }
    filled += static_cast<std::size_t>(got);
  }
  return read_rest(path, file.get(), limit, filled, [&](std::string_view piece) -> Result<void> {
    bytes.append(piece);
    return {};
  });
}

Result<std::string> read(const std::string& path, std::uint64_t limit) {
  std::string bytes;
  MORVANE_TRY(read_into(path, limit, bytes));
  return bytes;
}

} // namespace morvane::regular_file
