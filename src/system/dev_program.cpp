/*
 * Runs a developer program through the executor, and joins folder names as plain text without
 * touching the file system.
 */
#include "system/dev_program.hpp"

namespace morvane::commands::system {

Result<workspace_executor::ProgramOutput>
run_dev_program(workspace_executor::WorkspacePrograms& executor, const std::vector<std::string>& argv,
                std::optional<std::string> folder, const std::function<std::string(const std::string&)>& start_failure,
                const CancellationToken& token, std::chrono::seconds limit) {
  auto run = executor.run_program(argv, std::move(folder), limit, token);
  // Only a failure to start is reworded; any other error keeps its kind and message.
  if (!run && run.error().is(ErrorKind::not_started))
    return fail_text(start_failure(run.error().message));
  return run;
}

std::string in_folder(const std::optional<std::string>& folder, std::string_view name) {
  if (!folder || folder->empty())
    return std::string(name);
  return *folder + (folder->ends_with('/') ? "" : "/") + std::string(name);
}

std::string local_folder(std::string_view workspace, const std::optional<std::string>& given) {
  // Past this line a non-empty `given` is relative and there is a workspace to put it under.
  if (given && !given->empty() && (given->front() == '/' || workspace.empty()))
    return *given;
  if (workspace.empty())
    return ".";
  if (!given || given->empty())
    return std::string(workspace);
  std::string folder(workspace);
  // Both "/w" and "/w/" with "src" give "/w/src".
  if (folder.back() != '/')
    folder += '/';
  return folder + *given;
}

} // namespace morvane::commands::system
