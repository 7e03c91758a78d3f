#pragma once

// How the developer tools (linters, test runners, npm, lsof, kill) start their programs on this machine: no shell,
// standard input /dev/null, a process group of their own that is ended with everything it started when the call
// is dropped or the time limit passes.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"

namespace morvane::commands::system {

// A linter, test suite or install that has not ended by then is held open by something (a watcher, a leftover
// handle) and will not end by itself.
inline constexpr std::chrono::seconds kDevProgramTimeLimit{600};

struct ProgramOutput {
  // Both streams decoded as UTF-8, invalid sequences replaced.
  std::string out;
  std::string err;
  int wait_status = 0;
};

// Runs `argv` in `folder` to its end and collects both streams. A program that cannot be started (missing, not
// executable, the folder missing) fails with `start_failure` of the system's error text; one still running after
// `limit` is ended with its whole process group and fails with "{argv} was stopped after {} seconds without
// finishing". Throws `Cancelled` when `token` is cancelled, after ending the group.
Result<ProgramOutput> run_dev_program(const std::vector<std::string>& argv, const std::string& folder,
                                      const std::function<std::string(const std::string&)>& start_failure,
                                      const CancellationToken& token,
                                      std::chrono::seconds limit = kDevProgramTimeLimit);

// The folder a local tool works in: `given` when it is absolute, else `given` taken from `workspace` (the call's
// workspace folder), never from this process's own folder. Absent or empty means the workspace itself; with no
// workspace either, the text as given (or ".").
std::string local_folder(std::string_view workspace, const std::optional<std::string>& given);

} // namespace morvane::commands::system
