#pragma once

#include <any>
#include <chrono>
#include <string>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "workspace/workspace_files.hpp"
#include "workspace/workspace_network.hpp"
#include "workspace/workspace_programs.hpp"

namespace morvane::workspace_executor {

// The one interface through which a tool touches a workspace: a folder on this machine or a folder on an SSH host.
//
// Executors are shared (`std::shared_ptr`) by the pool, the registry of remote executors and every caller, and
// any number of threads may call operations of one executor at once: an implementation guards its own state.
//
// Paths beginning with "/" are used unchanged; any other path, the empty one included, is relative to the
// executor's root (the local folder, or the remote working folder). Every failure is a sentence for the reader.
//
// The operations that wait take the caller's token: a cancelled token abandons the operation, which cleans up
// (a local command's whole process group is ended) and throws `Cancelled`. A caller that wants a time limit
// cancels its own token; `exec` takes none.
//
// Its operations come in three concerns, each an interface of its own that code needing only that concern takes:
// the files (`WorkspaceFiles`), the programs and the rules for commands run for the model (`WorkspacePrograms`), and
// the network (`WorkspaceNetwork`). What is left here is the executor itself: its name, its reach and its session.
class WorkspaceExecutor : public WorkspaceFiles, public WorkspacePrograms, public WorkspaceNetwork {
public:
  ~WorkspaceExecutor() override = default;

  // The executor as a type-erased pointer to its concrete type (`LocalExecutor*`, `RemoteExecutor*`), for the
  // callers that need the concrete executor; see `executor_cast`.
  virtual std::any as_any() = 0;
  // "local:{root}" or "ssh:{user}@{host}:{port}{working folder}".
  virtual std::string label() const = 0;
  virtual bool is_remote() const = 0;

  // Nothing when the workspace can be reached.
  virtual Result<void> ping(const CancellationToken& token) = 0;
  // Releases what the executor holds (an SSH session, port forwards); the executor stays usable and a remote
  // one connects again on its next operation. A close that waits on a peer gives up once `token` is cancelled.
  virtual Result<void> close(const CancellationToken& token) = 0;

  // Ends the connection of an executor unused for longer than `limit`; the executor stays usable and connects
  // again on its next operation. Executors without a connection have nothing to end.
  virtual void end_session_if_idle(std::chrono::seconds limit, const CancellationToken& token) {
    (void)limit;
    (void)token;
  }
};

// The concrete executor behind `executor`, or null when it is of another type.
template <class Concrete> Concrete* executor_cast(WorkspaceExecutor& executor) {
  std::any erased = executor.as_any();
  Concrete** concrete = std::any_cast<Concrete*>(&erased);
  return concrete == nullptr ? nullptr : *concrete;
}

} // namespace morvane::workspace_executor
