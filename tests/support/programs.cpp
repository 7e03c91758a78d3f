/*
 * Runs a child process to its end while one thread moves bytes through its three pipes.
 * start_piped() supplies the pid and pipe ends. A poll loop then feeds input and collects output
 * until all three are closed, and the child is reaped for its exit status.
 */
#include "support/programs.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/piped_program.hpp"

namespace morvane::test_support {

ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input) {
  ProgramResult result;
  PipedProgram started = start_piped(argv, true);
  if (started.pid < 0)
    return result;
  // Input, output and errors are served together, so a program that answers before it has read all its input
  // cannot block on a full pipe.
  ::fcntl(started.in, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  int in_fd = started.in;
  // Closing at once gives the child end of file; one that reads standard input would otherwise
  // wait for ever.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int fds[2] = {started.out, started.err};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
    pollfd polls[3];
    int count = 0;
    // poll() ignores negative descriptors and reports 0 for them, so closed pipes keep their slot
    // and index 2 stays the input.
    for (int fd : fds)
      polls[count++] = pollfd{fd, POLLIN, 0};
    polls[count++] = pollfd{in_fd, POLLOUT, 0};
    if (::poll(polls, count, -1) < 0 && errno != EINTR)
      break;
    if (in_fd >= 0 && (polls[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0)
        written += static_cast<std::size_t>(n);
      // An error other than a full pipe drops the rest of the input, so that the loop can end.
      if (n < 0 && errno != EAGAIN)
        written = input.size();
      if (written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

} // namespace morvane::test_support
