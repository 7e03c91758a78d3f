/*
 * Starts a helper program in a process of its own, waits until it ends, and reports how it ended
 * and what it printed. A test makes a TempDir and passes its path to run_child, which points the
 * child's stdout and stderr at two files in that folder. Once the child is gone, read_file loads
 * both files, so the folder must exist until run_child returns.
 */
#include "logging/child_process.hpp"
#include "support/build_paths.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morvane::logging_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "morvane-logging-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the folder's real name once the call
  // succeeds.
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened gives an empty string, the same as an empty file.
  text << in.rdbuf();
  return text.str();
}

ChildResult run_child(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::filesystem::path& dir) {
  // Everything the child touches between fork and exec is prepared here: the test process has threads,
  // so the child may only make async-signal-safe calls.
  std::vector<std::string> argv_text{morvane::test_support::kLoggingChild};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in `argv_text`, so that vector must not change from here
  // until execve.
  for (auto& arg : argv_text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& entry : env_text)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string out_path = (dir / "child.out").string();
  std::string err_path = (dir / "child.err").string();
  std::string dir_text = dir.string();

  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir_text.c_str()) != 0)
      _exit(127);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      throw std::runtime_error("waitpid failed");
  }
  ChildResult result;
  // The field for the other kind of ending keeps its default: -1 for `exit_code`, 0 for
  // `term_signal`.
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    result.term_signal = WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

} // namespace morvane::logging_test
