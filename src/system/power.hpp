#pragma once

// Keep-awake: while answers stream the interface asks for the machine not to sleep. A held `systemd-inhibit` child
// (idle and sleep inhibited for as long as it runs) carries the request; ending it releases the lock.

#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "workspace/child_process.hpp"

namespace morvane::commands::power {

// One child process, leader of its own group; dropping it ends the whole group and reaps the child.
class KillOnDropChild {
public:
  explicit KillOnDropChild(workspace_executor::ChildProcess child) : child_(std::move(child)) {}
  pid_t pid() const { return child_.pid(); }
  bool has_ended() const { return child_.has_ended(); }

private:
  workspace_executor::ChildProcess child_;
};

// Application-wide state object, empty at start and while sleep is allowed.
struct PowerState {
  std::mutex mutex;
  std::optional<KillOnDropChild> keep_awake;
};

// The program and arguments started to hold sleep off.
inline constexpr const char* kInhibitArgv[] = {
    "systemd-inhibit", "--what=idle:sleep", "--who=Morvane", "--why=An answer is streaming", "sleep", "infinity"};

// Starts the inhibitor unless one is running; one that has ended on its own is reaped and replaced. Fails with
// "Failed to start caffeinate: {}" and the system's error text, leaving the state empty.
Result<void> keep_awake_start(PowerState& state);

// Ends the held inhibitor, if any, and waits for it; repeated calls are harmless.
void keep_awake_stop(PowerState& state);

} // namespace morvane::commands::power
