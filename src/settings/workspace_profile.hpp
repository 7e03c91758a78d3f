#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::semantic {

// "local": the type of a profile that names none.
std::string default_profile_type();

// One workspace: a folder on this machine, or a folder on an SSH host. Every key is written, absent optionals as
// null, in this order; `profile.json` holds the indented form, command answers the compact one.
struct WorkspaceProfile {
  // 0: not stored yet (the store assigns one). Also the name of the profile's folder.
  std::int32_t id = 0;
  // Stored normalised (normalize_path).
  std::string path;
  std::optional<std::string> system_prompt;
  std::string name;
  // "remote" is an SSH workspace; any other value is a local folder.
  std::string type = default_profile_type();
  std::optional<std::string> remote_host;
  std::optional<std::uint16_t> remote_port;
  std::optional<std::string> remote_user;
  std::optional<std::string> remote_auth_method;
  std::optional<std::string> remote_identity_file;
  std::optional<std::string> remote_key_fingerprint;
  std::optional<std::string> remote_working_dir;
  std::optional<std::string> remote_os;
  std::optional<std::uint64_t> remote_max_channels;
  std::optional<std::string> connection_status;

  static constexpr std::string_view json_name = "WorkspaceProfile";
  static constexpr bool json_short_array_defaults = true;
  static auto json_fields() {
    using morvane::json::field;
    using P = WorkspaceProfile;
    return std::tuple{field("id", &P::id),
                      field("path", &P::path),
                      field("systemPrompt", &P::system_prompt),
                      field("name", &P::name),
                      field("type", &P::type).defaulted(),
                      field("remoteHost", &P::remote_host),
                      field("remotePort", &P::remote_port),
                      field("remoteUser", &P::remote_user),
                      field("remoteAuthMethod", &P::remote_auth_method),
                      field("remoteIdentityFile", &P::remote_identity_file),
                      field("remoteKeyFingerprint", &P::remote_key_fingerprint),
                      field("remoteWorkingDir", &P::remote_working_dir),
                      field("remoteOs", &P::remote_os),
                      field("remoteMaxChannels", &P::remote_max_channels),
                      field("connectionStatus", &P::connection_status)};
  }
  friend bool operator==(const WorkspaceProfile&, const WorkspaceProfile&) = default;
};

// Trims white space at both ends, then drops every trailing '/' and '\'. The root folder becomes the empty text.
std::string normalize_path(std::string_view path);

// Refuses folders too broad to be a workspace: the root, system folders, the home folder, the folder holding all
// home folders, and anything less than two folders deep; each as given, after lexical normalisation ("..", ".")
// and after links are resolved. A relative path or one holding a NUL is refused too.
Result<void> validate_workspace_path(std::string_view path);

} // namespace morvane::commands::semantic
