#pragma once

// How the developer tools (linters, test runners, npm, lsof, kill) start their programs: through the workspace's
// executor, no shell, standard input empty; on this machine in a process group of their own that is ended with
// everything it started when the call is dropped or the time limit passes.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "workspace/workspace_programs.hpp"

namespace morvane::commands::system {

// A linter, test suite or install that has not ended by then is held open by something (a watcher, a leftover
// handle) and will not end by itself.
inline constexpr std::chrono::seconds kDevProgramTimeLimit{600};

// Runs `argv` in `folder` (resolved by `executor`; absent: no particular folder) to its end and collects both
// streams. A program that cannot be started fails with `start_failure` of the reason; the other failures are the
// executor's (`WorkspacePrograms::run_program`). Throws `Cancelled` when `token` is cancelled.
Result<workspace_executor::ProgramOutput>
run_dev_program(workspace_executor::WorkspacePrograms& executor, const std::vector<std::string>& argv,
                std::optional<std::string> folder, const std::function<std::string(const std::string&)>& start_failure,
                const CancellationToken& token, std::chrono::seconds limit = kDevProgramTimeLimit);

// `name` in the folder `folder` as the tools take it: absent or empty is the workspace folder itself.
std::string in_folder(const std::optional<std::string>& folder, std::string_view name);

// The folder a local tool works in: `given` when it is absolute, else `given` taken from `workspace` (the call's
// workspace folder), never from this process's own folder. Absent or empty means the workspace itself; with no
// workspace either, the text as given (or ".").
std::string local_folder(std::string_view workspace, const std::optional<std::string>& given);

} // namespace morvane::commands::system
