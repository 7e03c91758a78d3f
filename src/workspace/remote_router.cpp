/*
 * Finds the stored workspace profile for a path or an id, reduces it to its connection fields and,
 * for a remote one, asks the pool for an executor. The overloads taking an AppHandle only supply
 * the data folder and the pool, then forward to those taking AppData, so the decisions are made in
 * one place. A failed lookup is passed on as an error, while an absent profile is a success
 * holding nothing.
 */
#include "workspace/remote_router.hpp"

#include "settings/workspace_profiles.hpp"
#include "shell/app_handle.hpp"
#include "workspace/pool.hpp"

namespace morvane::commands::remote_router {

namespace profiles = user_settings::workspace_profiles;

namespace {

// Nothing is checked here: a remote profile without a host still converts, and the error comes
// only when an executor is asked for. A field added to RemoteProfile must be copied here too, or
// it keeps its default.
RemoteProfile remote_profile_of(const profiles::WorkspaceProfile& profile) {
  RemoteProfile remote;
  remote.id = profile.id;
  remote.path = profile.path;
  remote.profile_type = profile.type;
  remote.host = profile.remote_host;
  remote.port = profile.remote_port;
  remote.user = profile.remote_user;
  remote.auth_method = profile.remote_auth_method;
  remote.identity_file = profile.remote_identity_file;
  remote.working_dir = profile.remote_working_dir;
  remote.max_channels = profile.remote_max_channels;
  return remote;
}

// Keeps three outcomes apart: the lookup's error, no profile, and a converted profile.
Result<std::optional<RemoteProfile>> to_remote(Result<std::optional<profiles::WorkspaceProfile>> found) {
  auto profile = MORVANE_TRY(std::move(found));
  if (!profile)
    return std::optional<RemoteProfile>();
  return std::optional<RemoteProfile>(remote_profile_of(*profile));
}

user_settings::AppData data_of(const shell::AppHandle& app) {
  return user_settings::AppData{app.data_folder()};
}

} // namespace

Result<std::optional<RemoteProfile>> remote_profile_for_path(const user_settings::AppData& data,
                                                             std::string_view path) {
  return to_remote(profiles::find_profile_by_path(data, path));
}

Result<std::optional<RemoteProfile>> remote_profile_for_id(const user_settings::AppData& data, std::int32_t id) {
  return to_remote(profiles::find_profile(data, id));
}

Result<std::shared_ptr<workspace_executor::WorkspaceExecutor>> executor_for_path(const user_settings::AppData& data,
                                                                                 workspace_executor::ExecutorPool& pool,
                                                                                 std::string_view path,
                                                                                 const CancellationToken& token) {
  auto profile = MORVANE_TRY(remote_profile_for_path(data, path));
  // The comparison is exact, so "Remote" counts as local just as "local" does. The null pointer is
  // a success that sends the caller to its own local code.
  if (!profile || profile->profile_type != "remote")
    return std::shared_ptr<workspace_executor::WorkspaceExecutor>();
  return pool.get_or_connect(data, *profile, token);
}

Result<std::optional<RemoteProfile>> remote_profile_for_path(const shell::AppHandle& app, std::string_view path) {
  return remote_profile_for_path(data_of(app), path);
}

Result<std::optional<RemoteProfile>> remote_profile_for_id(const shell::AppHandle& app, std::int32_t id) {
  return remote_profile_for_id(data_of(app), id);
}

Result<std::shared_ptr<workspace_executor::WorkspaceExecutor>>
executor_for_path(const shell::AppHandle& app, std::string_view path, const CancellationToken& token) {
  return executor_for_path(data_of(app), app.state<workspace_executor::ExecutorPool>(), path, token);
}

} // namespace morvane::commands::remote_router
