#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "settings/profile_commands.hpp"
#include "settings/settings_dir.hpp"
#include "shell/app_handle.hpp"

namespace morvane::mcp {

// What the workspace-profile commands need of the folders above settings: the executor pool of the running
// application and the MCP server list of its data folder.
commands::semantic::ProfileCommandServices profile_services(const shell::AppHandle& app);

} // namespace morvane::mcp
