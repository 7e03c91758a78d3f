#pragma once

#include <string_view>

namespace morvane::commands::mcp_client::manager {

// The log target of the manager's lines.
inline constexpr std::string_view kManagerTarget = "app_lib::commands::mcp_client::manager";
// The log target of the commands, the start-up and the health monitor.
inline constexpr std::string_view kCommandsTarget = "app_lib::commands::mcp_client::commands";

} // namespace morvane::commands::mcp_client::manager
