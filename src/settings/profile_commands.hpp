#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "settings/settings_dir.hpp"
#include "settings/workspace_profile.hpp"
#include "json/record.hpp"

// Handlers of the commands add_workspace_profile, update_workspace_profile, delete_workspace_profile and
// get_workspace_profiles. The commands of one settings folder run one at a time.

namespace morvane::commands::semantic {

// The arguments shared by add_workspace_profile and update_workspace_profile (update also takes `id`).
struct ProfileArgs {
  std::string path;
  std::string name;
  std::optional<std::string> system_prompt;
  std::optional<std::string> profile_type;
  std::optional<std::string> remote_host;
  std::optional<std::uint16_t> remote_port;
  std::optional<std::string> remote_user;
  std::optional<std::string> remote_auth_method;
  std::optional<std::string> remote_identity_file;
  std::optional<std::string> remote_working_dir;
  std::optional<std::uint64_t> remote_max_channels;

  static constexpr std::string_view json_name = "ProfileArgs";
  static auto json_fields() {
    using morvane::json::field;
    using A = ProfileArgs;
    return std::tuple{field("path", &A::path),
                      field("name", &A::name),
                      field("systemPrompt", &A::system_prompt),
                      field("profileType", &A::profile_type),
                      field("remoteHost", &A::remote_host),
                      field("remotePort", &A::remote_port),
                      field("remoteUser", &A::remote_user),
                      field("remoteAuthMethod", &A::remote_auth_method),
                      field("remoteIdentityFile", &A::remote_identity_file),
                      field("remoteWorkingDir", &A::remote_working_dir),
                      field("remoteMaxChannels", &A::remote_max_channels)};
  }
};

// One configured MCP server as the profile commands see it.
struct McpServerSwitch {
  std::string id;
  // A child process on this machine (as opposed to a network server); a remote workspace cannot use it.
  bool is_child_process = false;
  // The server's global on/off switch.
  bool enabled = false;
};

// What the commands need of the executor pool and the MCP server list, which live in higher folders. An empty
// function stands for a service that is not there (no executor to drop, no MCP servers).
struct ProfileCommandServices {
  // Closes and forgets the cached executor of a profile; returns when it is done.
  std::function<void(std::int32_t profile_id)> invalidate_executor;
  // The configured MCP servers, in list order.
  std::function<Result<std::vector<McpServerSwitch>>()> load_mcp_servers;
  // Records a server's switch for one profile.
  std::function<Result<void>(std::int32_t profile_id, const std::string& server_id, bool enabled)>
      set_mcp_profile_enabled;
};

// Stores a new profile and answers its id; a profile with the same normalised path answers that profile's id and
// changes nothing. Local profiles must pass validate_workspace_path. The new profile's MCP switches follow the
// servers' global switches, with child-process servers off for a remote profile.
Result<std::int32_t> add_workspace_profile(const user_settings::AppData& app, const ProfileArgs& args,
                                           const ProfileCommandServices& services);

// Replaces the profile's user-given fields (an omitted optional clears the stored value; an omitted type makes it
// local); remoteKeyFingerprint, remoteOs and connectionStatus are kept. Error: "Workspace profile {} not found".
Result<void> update_workspace_profile(const user_settings::AppData& app, std::int32_t id, const ProfileArgs& args,
                                      const ProfileCommandServices& services);

Result<void> delete_workspace_profile(const user_settings::AppData& app, std::int32_t id,
                                      const ProfileCommandServices& services);

Result<std::vector<WorkspaceProfile>> get_workspace_profiles(const user_settings::AppData& app);

} // namespace morvane::commands::semantic
