#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "workspace/executor.hpp"
#include "workspace/remote_profile.hpp"

namespace morvane::user_settings {
struct AppData;
} // namespace morvane::user_settings

namespace morvane::workspace_executor {

// One cached executor per workspace profile, so every tool call of an SSH workspace shares one connection.
// Application-wide state object. The map's mutex is held for single map operations only, never across a wait.
class ExecutorPool {
public:
  // An empty pool; starts the idle reaper, which walks the registry of remote executors every minute.
  ExecutorPool();
  // Stops the reaper (it would otherwise run for as long as the process).
  ~ExecutorPool();
  ExecutorPool(const ExecutorPool&) = delete;
  ExecutorPool& operator=(const ExecutorPool&) = delete;

  // The cached executor of the profile, else a new one, cached: a `LocalExecutor` on the profile's folder when its
  // type is not "remote"; otherwise a `RemoteExecutor` (port 22, method "key", the user's home folder on the server
  // and 10 channel permits unless the profile says otherwise), connected, its operating system probed and written to
  // the stored profile as "remoteOs", and registered for the idle reaper. A host whose shell prints text at start-up
  // is named in a warning line with that text, which every command's framing leaves out. A failed connection caches
  // nothing. No lock is held while connecting: two first uses at once both connect, and the later one stays cached.
  Result<std::shared_ptr<WorkspaceExecutor>> get_or_connect(const user_settings::AppData& data,
                                                            const RemoteProfile& profile,
                                                            const CancellationToken& token = never_cancelled());

  // The cached executor of a profile, or null. Never connects.
  std::shared_ptr<WorkspaceExecutor> get_cached(std::int32_t profile_id) const;
  // Caches `executor` for the profile; an executor cached before under that id is dropped without being closed.
  void insert(std::int32_t profile_id, std::shared_ptr<WorkspaceExecutor> executor);
  // Takes every cached executor out, leaving the pool empty.
  std::vector<std::shared_ptr<WorkspaceExecutor>> take_all();
  // Forgets the profile's cached executor (here and in the registry of remote executors) and closes it, waiting
  // for the close and ignoring its outcome, so the next use connects anew with the stored profile. A profile
  // without a cached executor changes nothing.
  void invalidate(std::int32_t profile_id, const CancellationToken& token = never_cancelled());

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::int32_t, std::shared_ptr<WorkspaceExecutor>> executors_;
  CancellationToken reaper_;
};

// The process-wide registry of live remote executors by profile id; the idle reaper walks it. Each entry is a
// second share of an executor the pool holds. The mutex is held for single map operations only.
class RemoteExecutors {
public:
  void insert(std::int32_t profile_id, std::shared_ptr<WorkspaceExecutor> executor);
  void remove(std::int32_t profile_id);
  void clear();
  std::vector<std::shared_ptr<WorkspaceExecutor>> snapshot() const;
  std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::int32_t, std::shared_ptr<WorkspaceExecutor>> executors_;
};

RemoteExecutors& remote_executors();

namespace pool {

// How long a remote executor may stay unused before the reaper ends its session, and how often it looks.
inline constexpr std::chrono::seconds kIdleLimit{600};
inline constexpr std::chrono::seconds kReaperTick{60};

// Takes every executor out of the pool, empties the registry of remote executors, then closes each executor
// taken out, one after the other, ignoring the outcomes. A cancelled `token` cuts the closing short: the
// executors not yet closed are dropped unclosed (their connections end with them).
void close_all(ExecutorPool& pool, const CancellationToken& token = never_cancelled());

// One pass of the idle reaper over the registry of remote executors.
void reap_idle(const CancellationToken& token = never_cancelled());

} // namespace pool

} // namespace morvane::workspace_executor
