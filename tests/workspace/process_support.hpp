#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "core/cancellation.hpp"
#include "core/runtime.hpp"

namespace morvane::workspace_executor::testing {

// A token cancelled after `limit`, so that a test whose child never ends fails instead of hanging the suite.
inline CancellationToken watchdog(std::chrono::seconds limit) {
  CancellationToken token;
  (void)Runtime::global().run_after(limit, [token] { token.cancel(); });
  return token;
}

// While alive, this process's standard input is the read end of a pipe whose write end stays open: a child that
// inherited it would wait for input forever.
class OpenPipeAsStdin {
public:
  OpenPipeAsStdin() {
    saved_ = ::dup(STDIN_FILENO);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      ::dup2(fds[0], STDIN_FILENO);
      ::close(fds[0]);
      writer_ = fds[1];
    }
  }
  ~OpenPipeAsStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(writer_);
  }
  OpenPipeAsStdin(const OpenPipeAsStdin&) = delete;
  OpenPipeAsStdin& operator=(const OpenPipeAsStdin&) = delete;

private:
  int saved_ = -1;
  int writer_ = -1;
};

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0 when no such process exists.
char process_state(int pid);

} // namespace morvane::workspace_executor::testing
