#include "workspace/workspace_choice.hpp"

#include "workspace/local_executor.hpp"
#include "workspace/remote_router.hpp"

namespace morvane::workspace_executor {

Result<std::shared_ptr<WorkspaceExecutor>> WorkspaceChoice::executor(const CancellationToken& token) {
  {
    std::lock_guard lock(mutex_);
    if (chosen_)
      return chosen_;
  }
  auto remote = MORVANE_TRY(commands::remote_router::executor_for_path(app_, folder_, token));
  std::shared_ptr<WorkspaceExecutor> choice =
      remote ? std::move(remote) : std::shared_ptr<WorkspaceExecutor>(std::make_shared<LocalExecutor>(folder_));
  // Two first calls at once may both choose; both choices are the same pooled executor or equal local ones, and
  // the first one kept serves the run from then on.
  std::lock_guard lock(mutex_);
  if (!chosen_)
    chosen_ = std::move(choice);
  return chosen_;
}

} // namespace morvane::workspace_executor
