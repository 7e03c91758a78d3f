#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/support/piped_program.hpp"

namespace morvane::bench {

// Runs a program found on PATH and drains its standard output, so a benchmark can time a command-line peer doing
// the same work as the core; answers the number of bytes it wrote. A peer that cannot start or fails ends the
// benchmark: a figure measured against a failed run would mean nothing. With `usage`, the peer's own CPU time and
// the like are written there.
inline std::size_t run_program(std::vector<std::string> args, rusage* usage = nullptr) {
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s: %s\n", args[0].c_str(), what);
    std::exit(1);
  };
  auto started = test_support::start_piped(args, false);
  if (started.pid < 0)
    fail("could not start");
  ::close(started.in);
  std::size_t total = 0;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(started.out, buffer, sizeof buffer)) > 0;)
    total += static_cast<std::size_t>(n);
  ::close(started.out);
  int status = 0;
  ::wait4(started.pid, &status, 0, usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("failed");
  return total;
}

// A `sqlite3` shell kept running on one database, fed SQL on a pipe: the floor for an in-process call on a warm
// connection, which a whole `sqlite3` process (its start, its opening of the file) would flatter. `run` answers the
// bytes the SQL wrote. A shell that cannot start or ends ends the benchmark.
class ShellSession {
public:
  explicit ShellSession(const std::string& database, std::vector<std::string> options = {"-json"}) {
    std::vector<std::string> args{"sqlite3"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(database);
    auto started = test_support::start_piped(args, false);
    if (started.pid < 0)
      fail("could not start");
    pid_ = started.pid;
    to_ = started.in;
    from_ = started.out;
  }
  ~ShellSession() {
    ::close(to_);
    char buffer[1 << 12];
    while (::read(from_, buffer, sizeof buffer) > 0) {
    }
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  std::size_t run(const std::string& sql) {
    const std::string text = sql + "\n.print " + kEnd + "\n";
    for (std::size_t sent = 0; sent < text.size();) {
      ssize_t n = ::write(to_, text.data() + sent, text.size() - sent);
      if (n <= 0)
        fail("ended");
      sent += static_cast<std::size_t>(n);
    }
    // The end marker is the last line of the output; only the tail of what was read is looked at.
    const std::string marker = std::string(kEnd) + "\n";
    std::size_t total = 0;
    std::string tail;
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0)
        fail("ended");
      total += static_cast<std::size_t>(n);
      tail.append(buffer, static_cast<std::size_t>(n));
      if (tail.size() > marker.size())
        tail.erase(0, tail.size() - marker.size());
      if (tail == marker)
        return total - marker.size();
    }
  }

private:
  static constexpr const char* kEnd = "@@morvane-bench-end@@";

  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "sqlite3 shell: %s\n", what);
    std::exit(1);
  }

  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
};

} // namespace morvane::bench
