#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace morvane::shell {

namespace {

// Descriptors the old run opened without close-on-exec (sockets, database files) must not reach the new
// run: a listening socket kept open would hold its port against the new process.
void close_descriptors_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
    return;
  for (int fd = 3; fd < 65536; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

} // namespace

Error restart_process(std::optional<int> keep_fd) {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (cmdline.empty())
    return Error("cannot read the arguments of this process from /proc/self/cmdline");
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos)
      end = cmdline.size();
    arguments.emplace_back(cmdline, start, end - start);
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  close_descriptors_on_exec();
  if (keep_fd)
    ::fcntl(*keep_fd, F_SETFD, 0);
  ::execv("/proc/self/exe", argv.data());
  return Error(fmt::format("cannot start the program again: {}", std::strerror(errno)));
}

} // namespace morvane::shell
