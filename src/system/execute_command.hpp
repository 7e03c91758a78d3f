#pragma once

// The command tool: one shell command line for the model in the current workspace, on this machine inside the
// workspace folder or on the SSH host of a remote workspace, with live "cmd-output" events, a time limit,
// cancellation through the running-tool map, and an audit row for every remote run.

#include <memory>
#include <string>
#include <string_view>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "providers/app_client.hpp"
#include "system/command_stream.hpp"
#include "system/system_tool_args.hpp"

namespace morvane::shell {
class AppHandle;
} // namespace morvane::shell

namespace morvane::workspace_executor {
class WorkspacePrograms;
} // namespace morvane::workspace_executor

namespace morvane::commands::system {

// The folders a recursive grep leaves out, in brace-expansion form.
inline constexpr std::string_view kGrepExcludedFolders =
    "{.git,node_modules,dist,build,target,.next,.cache,vendor,bin,obj,out}";

// The line that runs for `command`: a recursive grep (a line starting with "grep " or holding "| grep ", with
// "-r" or "-R", without "--exclude-dir") gets "--exclude-dir={folders} " after every "grep ".
std::string rewrite_recursive_grep(std::string_view command);

// Runs `args.command` through `executor`, the caller's choice for the workspace (a folder of this machine or an SSH
// host), which holds the command to the workspace, gives its default time limit and keeps its audit: the output as a
// success text, or the failure text (refusals,
// failures, the time-out and a cancellation by the user are all texts). Output streams as "cmd-output" events under
// the call id ("unknown" without one). While it runs, its task is registered in `running_tools` under the call id
// when there is one, so `abort_tool` stops it; the entry the call itself had there is released, not cancelled, and
// the task also ends with `token`. Throws `Cancelled` when `token` is cancelled.
Result<std::string> execute_command(const ExecuteCommandArgs& args,
                                    std::shared_ptr<workspace_executor::WorkspacePrograms> executor,
                                    const shell::AppHandle& app, providers::AbortHandles& running_tools,
                                    const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
