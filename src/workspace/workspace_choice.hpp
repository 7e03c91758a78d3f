#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "workspace/executor.hpp"

namespace morvane::workspace_executor {

// The executor of one run's workspace, chosen on its first use and kept for the rest of the run: the pooled SSH
// executor when the folder is a remote profile's, else a `LocalExecutor` on the folder. The stored profiles are
// read for the choice only, not again for every tool call. A failed choice (the profile store unreadable, the
// connection refused) is not kept: the next call tries again.
class WorkspaceChoice {
public:
  WorkspaceChoice(shell::AppHandle app, std::string folder) : app_(std::move(app)), folder_(std::move(folder)) {}
  // A choice already made: a caller that holds its workspace's executor (never null) hands it to the tools.
  explicit WorkspaceChoice(std::shared_ptr<WorkspaceExecutor> chosen) : chosen_(std::move(chosen)) {}

  // Never null on success. Fails with the routing's error unchanged.
  Result<std::shared_ptr<WorkspaceExecutor>> executor(const CancellationToken& token);

private:
  const shell::AppHandle app_;
  const std::string folder_;
  std::mutex mutex_; // guards chosen_ only; never held while choosing
  std::shared_ptr<WorkspaceExecutor> chosen_;
};

} // namespace morvane::workspace_executor
