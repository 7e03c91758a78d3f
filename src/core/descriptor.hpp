#pragma once

#include <unistd.h>

#include <string_view>
#include <utility>

namespace morvane {

// Owns one file descriptor and closes it when dropped; `release` hands it on without closing it.
class Descriptor {
public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Descriptor dropped(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_ = -1;
};

// Descriptors kept free for the program's own files (the database and its journal, the settings, the log, the pipes
// of the programs it starts): a server refuses a new connection rather than take one of them, so that a peer that
// opens connections up to the limit on open files cannot make the program's own work fail.
inline constexpr long kReservedDescriptors = 64;

// Sends all of `data` on the socket `fd` (a peer gone gives false, never SIGPIPE); false when the socket fails.
bool send_all(int fd, std::string_view data);

// Whether more than kReservedDescriptors descriptors are free under the process's limit on open files.
bool descriptors_to_spare();

} // namespace morvane
