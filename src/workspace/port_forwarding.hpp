#pragma once

// Local port forwards of SSH workspaces: 127.0.0.1:<local port> carried over the workspace's SSH connection to
// "localhost":<remote port> on the server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::user_settings {
struct AppData;
} // namespace morvane::user_settings

namespace morvane::workspace_executor {
class ExecutorPool;
} // namespace morvane::workspace_executor

namespace morvane::commands::port_forwarding {

struct ForwardedPortInfo {
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  std::string status = "active";

  static constexpr std::string_view json_name = "ForwardedPortInfo";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("remote_port", &ForwardedPortInfo::remote_port),
                      field("local_port", &ForwardedPortInfo::local_port), field("status", &ForwardedPortInfo::status)};
  }
};

// Each finds the workspace's pooled executor first (connecting it when it is not pooled yet): "Not a remote
// workspace" when the path's profile is not remote or there is none.
Result<std::uint16_t> forward_port(const user_settings::AppData& data, workspace_executor::ExecutorPool& pool,
                                   std::string_view workspace_path, std::uint16_t remote_port,
                                   std::optional<std::uint16_t> local_port);
Result<void> unforward_port(const user_settings::AppData& data, workspace_executor::ExecutorPool& pool,
                            std::string_view workspace_path, std::uint16_t remote_port);
Result<std::vector<ForwardedPortInfo>> list_forwarded_ports(const user_settings::AppData& data,
                                                            workspace_executor::ExecutorPool& pool,
                                                            std::string_view workspace_path);

} // namespace morvane::commands::port_forwarding
