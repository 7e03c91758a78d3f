#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"

namespace morvane::workspace_executor {

// What every git run of this program sets: English messages (callers read git's words) and no credential prompt
// (an unanswered prompt would hang a call that has no time limit).
inline constexpr std::pair<std::string_view, std::string_view> kGitEnvironment[] = {
    {"LC_ALL", "C"},
    {"GIT_TERMINAL_PROMPT", "0"},
};

// Runs one program on this machine directly, without a shell, and answers its standard output or a readable
// error. A small builder: `ShellCommand("git").args({"status", "--porcelain"}).cwd(folder).output(token)`.
//
// Unlike a workspace executor's `exec`: no shell, no login profile, the program's own environment (plus what
// `env` sets), a failed exit status is an error, and the error is the program's own message. Standard input is
// /dev/null.
class ShellCommand {
public:
  // `program`: a path, or a name looked up on this process's search path.
  explicit ShellCommand(std::string program) : program_(std::move(program)) {}

  // Appends arguments in order; they reach the program unchanged.
  ShellCommand& args(std::initializer_list<std::string_view> more);
  ShellCommand& args(const std::vector<std::string>& more);
  // The working folder. One that is not an existing folder at the start is silently replaced by this process's
  // own folder.
  ShellCommand& cwd(std::string folder);
  // Sets one environment variable over the inherited environment.
  ShellCommand& env(std::string_view name, std::string_view value);
  template <std::size_t N> ShellCommand& env(const std::pair<std::string_view, std::string_view> (&pairs)[N]) {
    for (const auto& [name, value] : pairs)
      env(name, value);
    return *this;
  }

  // Runs the program to its end, without a time limit, and answers its standard output (invalid UTF-8 becomes
  // U+FFFD, nothing trimmed) when it exits with status 0. Otherwise the error is its standard error trimmed, else
  // its standard output trimmed, else "{program} {args} exited with status {status}"; a program that cannot be
  // started gives "Failed to spawn {}: {}. Is {} installed?". A cancelled `token` throws `Cancelled` and leaves
  // the program to finish on its own; it is still reaped.
  Result<std::string> output(const CancellationToken& token = never_cancelled()) const;

private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_;
  std::vector<std::pair<std::string, std::string>> env_;
};

} // namespace morvane::workspace_executor
