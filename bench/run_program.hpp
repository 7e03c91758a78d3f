#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace morvane::bench {

// Runs a program found on PATH and drains its standard output, so a benchmark can time a command-line peer doing
// the same work as the core; answers the number of bytes it wrote. A peer that cannot start or fails ends the
// benchmark: a figure measured against a failed run would mean nothing.
inline std::size_t run_program(std::vector<std::string> args) {
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s: %s\n", args[0].c_str(), what);
    std::exit(1);
  };
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0)
    fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0)
    fail("could not start");
  std::size_t total = 0;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    total += static_cast<std::size_t>(n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("failed");
  return total;
}

} // namespace morvane::bench
