#pragma once

// Starting a program with its standard streams on pipes of this process: the one way the tests' program runner and
// the benchmarks' command-line peers start a program. Header-only, so a benchmark built without the tests uses it too.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace morvane::test_support {

// A started program and this process's ends of its pipes; -1 for a stream left to the caller's own.
struct PipedProgram {
  pid_t pid = -1; // -1 when it could not be started
  int in = -1;    // writes to its standard input
  int out = -1;   // reads its standard output
  int err = -1;   // reads its standard error, when asked for
};

// Starts `argv` (argv[0] looked up on PATH) without a shell, its standard input and output on pipes, its standard
// error too when `with_errors`. Every pipe end is closed on exec, so no other program started meanwhile keeps one
// open past this program's end.
inline PipedProgram start_piped(const std::vector<std::string>& argv, bool with_errors) {
  PipedProgram started;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0)
        ::close(fd);
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || (with_errors && ::pipe2(err, O_CLOEXEC) != 0)) {
    close_all();
    return started;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (with_errors)
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close_all();
    return started;
  }
  for (int fd : {in[0], out[1], err[1]})
    if (fd >= 0)
      ::close(fd);
  started = PipedProgram{pid, in[1], out[0], err[0]};
  return started;
}

} // namespace morvane::test_support
