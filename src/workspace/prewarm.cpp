// The early connect of a remote profile's executor, asked for by the interface when a chat on it is loaded.

#include "logging/log.hpp"
#include "settings/workspace_profiles.hpp"
#include "workspace/pool.hpp"
#include "workspace/remote_executor.hpp"
#include "workspace/remote_router.hpp"
#include "workspace/ssh_discovery.hpp"

namespace morvane::commands::ssh_discovery {

Result<PrewarmResult> prewarm_remote_executor(const user_settings::AppData& data,
                                              workspace_executor::ExecutorPool& pool, std::int32_t profile_id) {
  if (pool.get_cached(profile_id)) {
    // The cached executor is not examined: it reconnects by itself on its next operation.
    std::optional<std::string> os;
    if (auto stored = user_settings::workspace_profiles::find_profile(data, profile_id); stored && *stored)
      os = (*stored)->remote_os;
    return PrewarmResult{true, true, os, "Already connected"};
  }
  auto profile = MORVANE_TRY(remote_router::remote_profile_for_id(data, profile_id));
  if (!profile)
    return PrewarmResult{false, false, std::nullopt, "Workspace profile not found"};
  if (profile->profile_type != "remote")
    return PrewarmResult{false, false, std::nullopt, "Not a remote profile"};
  auto executor = pool.get_or_connect(data, *profile);
  if (!executor) {
    logger::warn("app_lib::commands::ssh_discovery", "[prewarm] Failed to connect to remote profile {}: {}", profile_id,
                 executor.error().message);
    return PrewarmResult{false, false, std::nullopt, executor.error().message};
  }
  std::optional<std::string> os;
  if (auto* remote = workspace_executor::executor_cast<workspace_executor::RemoteExecutor>(**executor))
    os = remote->detected_os();
  return PrewarmResult{true, false, os, "Connected and ready"};
}

} // namespace morvane::commands::ssh_discovery
