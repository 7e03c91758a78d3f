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

// Stores a server's switch for one profile in "mcp_servers.json": the entry whose configuration has `server_id`
// gets `enabled` under the profile id's decimal text, the other keys and entries stay; the file is written back
// also when no entry has that id. Fails with the texts of reading or writing the file.
Result<void> set_mcp_profile_enabled(const user_settings::AppData& data, std::int32_t profile_id,
                                     const std::string& server_id, bool enabled);

} // namespace morvane::mcp
