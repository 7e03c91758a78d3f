#pragma once

// Exclusive locks between processes, held on a lock file with flock(2). The kernel lets go of a lock when the last
// descriptor of its holder closes, so a process that dies, however it dies, never leaves one behind. The descriptor
// is closed on exec and not inherited by the programs the process starts, which therefore hold nothing.

#include <filesystem>
#include <optional>

#include "core/descriptor.hpp"
#include "core/error.hpp"

namespace morvane {

class FileLock {
public:
  FileLock() = default;

  // Waits until `path` (made with mode 0600 when missing) is locked by this holder. Fails naming the file when it
  // cannot be opened or locked.
  static Result<FileLock> acquire(const std::filesystem::path& path);
  // Locks `path` when no other holder has it; nullopt when another does.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

  bool held() const { return fd_.get() >= 0; }
  // The lock file's descriptor, for what the holder writes into it.
  int descriptor() const { return fd_.get(); }

private:
  explicit FileLock(Descriptor fd) : fd_(std::move(fd)) {}
  Descriptor fd_;
};

} // namespace morvane
