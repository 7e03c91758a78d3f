/*
 * Carries out the add, update, delete and list commands for workspace profiles. Those that change
 * something take the command lock first, then check the arguments, then change the profile store,
 * and only after that reach out through the services to executors and MCP switches. Listing takes
 * no command lock and reads the store directly.
 */
#include "settings/profile_commands.hpp"

#include <mutex>

#include "settings/workspace_profiles.hpp"

namespace morvane::commands::semantic {

namespace profiles = user_settings::workspace_profiles;

namespace {
// Held across a whole command, so that two adds of one path cannot both store it and index and MCP changes do not
// interleave. Taken before any lock of the profile store.
Result<user_settings::detail::SettingsLock> command_lock(const user_settings::AppData& app) {
  auto dir = MORVANE_TRY(profiles::profiles_dir(app));
  // The lock has a path of its own inside the profiles folder, so holding it does not hold the
  // locks that the store takes on its own paths during the command.
  return user_settings::detail::SettingsLock(app, dir / ".profile-commands");
}

std::string type_of(const ProfileArgs& args) {
  return args.profile_type.value_or(default_profile_type());
}

// The remote folder every path of an SSH workspace is confined to: an empty one would confine nothing (paths would
// start at the server's root) and a relative one would be joined to itself.
Result<void> check_remote_folder(const ProfileArgs& args) {
  // An empty text fails the same test as a relative one such as "srv/app", since neither starts
  // with a slash.
  if (type_of(args) == "remote" && args.remote_working_dir && !args.remote_working_dir->starts_with("/"))
    return fail_text("The working folder must be an absolute path.");
  return {};
}

// Overwrites only what the arguments carry. The id and the fields learned from the connection are
// left alone, which update_workspace_profile relies on.
void apply(WorkspaceProfile& profile, const ProfileArgs& args, std::string normalized) {
  profile.path = std::move(normalized);
  profile.name = args.name;
  profile.system_prompt = args.system_prompt;
  profile.type = type_of(args);
  profile.remote_host = args.remote_host;
  profile.remote_port = args.remote_port;
  profile.remote_user = args.remote_user;
  profile.remote_auth_method = args.remote_auth_method;
  profile.remote_identity_file = args.remote_identity_file;
  profile.remote_working_dir = args.remote_working_dir;
  profile.remote_max_channels = args.remote_max_channels;
}

// Sets `switch_for(server)` for every configured server whose `applies(server)` holds.
template <class Applies, class Switch>
Result<void> set_mcp_switches(const ProfileCommandServices& services, std::int32_t id, Applies applies,
                              Switch switch_for) {
  // Both functions are needed, one to list the servers and one to record the switch; if either is
  // empty there is nothing to do and that counts as success.
  if (!services.load_mcp_servers || !services.set_mcp_profile_enabled)
    return {};
  auto servers = MORVANE_TRY(services.load_mcp_servers());
  for (const auto& server : servers) {
    if (!applies(server))
      continue;
    // Stops at the first failure; switches already recorded for earlier servers stay recorded.
    if (auto set = services.set_mcp_profile_enabled(id, server.id, switch_for(server)); !set)
      return set;
  }
  return {};
}
} // namespace

Result<std::int32_t> add_workspace_profile(const user_settings::AppData& app, const ProfileArgs& args,
                                           const ProfileCommandServices& services) {
  auto lock = MORVANE_TRY(command_lock(app));
  const std::string normalized = normalize_path(args.path);
  const std::string type = type_of(args);
  // The path check applies to local profiles only. It runs before the lookup, so adding a known
  // path again still fails if the path no longer passes.
  if (type == "local")
    MORVANE_TRY(validate_workspace_path(normalized));
  MORVANE_TRY(check_remote_folder(args));
  auto existing = MORVANE_TRY(profiles::find_profile_by_path(app, normalized));
  if (existing)
    return (existing)->id;

  WorkspaceProfile profile;
  apply(profile, args, normalized);
  auto id = profiles::insert_profile(app, profile);
  if (!id)
    return id;
  const bool remote = type == "remote";
  // For a remote profile, a child-process server that is globally on is recorded as off, while a
  // network server that is on stays on. For a local profile each server simply gets its global
  // switch.
  MORVANE_TRY(set_mcp_switches(
      services, *id, [](const McpServerSwitch&) { return true; },
      [&](const McpServerSwitch& server) { return remote && server.is_child_process ? false : server.enabled; }));
  return *id;
}

Result<void> update_workspace_profile(const user_settings::AppData& app, std::int32_t id, const ProfileArgs& args,
                                      const ProfileCommandServices& services) {
  auto lock = MORVANE_TRY(command_lock(app));
  const std::string normalized = normalize_path(args.path);
  const std::string type = type_of(args);
  if (type == "local")
    if (auto valid = validate_workspace_path(normalized); !valid)
      return valid;
  if (auto valid = check_remote_folder(args); !valid)
    return valid;
  auto stored = MORVANE_TRY(profiles::find_profile(app, id));
  if (!stored)
    return fail("Workspace profile {} not found", id);
  // Starts from the stored profile, not a blank one, so that fields apply does not touch survive
  // the update.
  WorkspaceProfile profile = std::move(*stored);
  apply(profile, args, normalized);
  if (auto updated = profiles::update_profile(app, profile); !updated)
    return updated;
  // Dropped only after the new settings are stored, so that an executor created afterwards can
  // start from them.
  if (services.invalidate_executor)
    services.invalidate_executor(id);
  if (type != "remote")
    return {};
  // Only child-process servers are touched; the profile's choices for other servers are kept.
  // Changing the profile back to local does not turn these switches on again.
  return set_mcp_switches(
      services, id, [](const McpServerSwitch& server) { return server.is_child_process; },
      [](const McpServerSwitch&) { return false; });
}

Result<void> delete_workspace_profile(const user_settings::AppData& app, std::int32_t id,
                                      const ProfileCommandServices& services) {
  auto lock = MORVANE_TRY(command_lock(app));
  // A failed removal returns before the executor is dropped, so a profile that is still stored
  // keeps its connection.
  if (auto removed = profiles::remove_profile(app, id); !removed)
    return removed;
  if (services.invalidate_executor)
    services.invalidate_executor(id);
  return {};
}

Result<std::vector<WorkspaceProfile>> get_workspace_profiles(const user_settings::AppData& app) {
  return profiles::load_all_profiles(app);
}

} // namespace morvane::commands::semantic
