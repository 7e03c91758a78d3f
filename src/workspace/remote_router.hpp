#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "workspace/executor.hpp"
#include "workspace/remote_profile.hpp"

namespace morvane::shell {
class AppHandle;
} // namespace morvane::shell

namespace morvane::user_settings {
struct AppData;
} // namespace morvane::user_settings

namespace morvane::workspace_executor {
class ExecutorPool;
} // namespace morvane::workspace_executor

// Which executor serves a workspace path: the pooled SSH executor of a remote profile, or nothing (the caller's own
// local code then runs). Every call reads the stored profile afresh; only executors are cached, in the pool.

namespace morvane::commands::remote_router {

using workspace_executor::RemoteProfile;

// The connection fields of the profile whose path equals `path` (both trimmed of white space and trailing
// separators), of any type; nothing when no profile has that path.
Result<std::optional<RemoteProfile>> remote_profile_for_path(const user_settings::AppData& data, std::string_view path);
Result<std::optional<RemoteProfile>> remote_profile_for_id(const user_settings::AppData& data, std::int32_t id);

// The pooled, connected executor of the remote profile that owns `path`; null for a local profile or no profile.
// Fails with the profile store's error, "Remote profile missing host" / "... user", or the connection's error.
Result<std::shared_ptr<workspace_executor::WorkspaceExecutor>>
executor_for_path(const user_settings::AppData& data, workspace_executor::ExecutorPool& pool, std::string_view path,
                  const CancellationToken& token = never_cancelled());

// The same with the application's data folder and its `ExecutorPool`.
Result<std::optional<RemoteProfile>> remote_profile_for_path(const shell::AppHandle& app, std::string_view path);
Result<std::optional<RemoteProfile>> remote_profile_for_id(const shell::AppHandle& app, std::int32_t id);
Result<std::shared_ptr<workspace_executor::WorkspaceExecutor>>
executor_for_path(const shell::AppHandle& app, std::string_view path,
                  const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::remote_router
