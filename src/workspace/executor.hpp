#pragma once

#include <chrono>

#include "core/cancellation.hpp"
#include "core/error.hpp"

namespace morvane::workspace_executor {

// The way every tool reaches a workspace: a local folder or a folder on an SSH host. Only the part that the pool
// and the shutdown path need is declared so far; the command runners join it with the executors themselves.
class WorkspaceExecutor {
public:
  virtual ~WorkspaceExecutor() = default;

  // Closes the executor's connections (an SSH workspace's session). The caller ignores the outcome; a close
  // that waits on a peer must give up once `token` is cancelled.
  virtual Result<void> close(const CancellationToken& token) = 0;

  // Ends the connection of an executor unused for longer than `limit`; the executor stays usable and connects
  // again on its next operation. Executors without a connection have nothing to end.
  virtual void end_session_if_idle(std::chrono::seconds limit, const CancellationToken& token) {
    (void)limit;
    (void)token;
  }
};

} // namespace morvane::workspace_executor
