#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morvane::workspace_executor {

// The connection fields of one workspace profile, as the routing reads them from the stored profile and the pool
// turns them into an executor.
struct RemoteProfile {
  std::int32_t id = 0;
  // The workspace folder (the root of a local executor).
  std::string path;
  // "remote" for an SSH workspace; anything else is local.
  std::string profile_type;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> auth_method;
  std::optional<std::string> identity_file;
  std::optional<std::string> working_dir;
  std::optional<std::uint64_t> max_channels;
};

} // namespace morvane::workspace_executor
