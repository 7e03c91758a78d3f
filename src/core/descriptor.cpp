#include "core/descriptor.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

namespace morvane {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool descriptors_to_spare() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return true;
  // The open descriptors are counted, not guessed from the lowest free number: a hole left by a closed one says
  // nothing of the numbers above it. The listing's own descriptor is one of them.
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr)
    return false;
  long open = 0;
  while (const dirent* entry = ::readdir(listing))
    open += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(listing);
  return static_cast<long>(limit.rlim_cur) - open > kReservedDescriptors;
}

} // namespace morvane
