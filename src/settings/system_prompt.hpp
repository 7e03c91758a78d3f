#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "settings/settings_dir.hpp"

namespace morvane::commands::skills::registry {
class SkillRegistry;
}

namespace morvane::commands::workspace_settings {

// The block describing a remote (SSH) workspace: what runs where, the platform tips for `os` ("windows", "linux",
// "macos", anything else), and the destructive-command warnings naming `user`. Always contains
// "REMOTE WORKSPACE (via SSH)".
std::string build_remote_workspace_prompt(const std::string& os, const std::string& working_dir,
                                          const std::string& user);

// The system prompt of a run that brings none: the profile's own prompt, the built-in instructions (the long
// planning set only for agent runs), the remote block of a remote profile and, for agent runs, the skills block
// ("## Agent Skills") with the catalogue of `skills` as it stands (null: no catalogue). Never fails: a profile that
// cannot be found counts as none.
std::string build_system_prompt_with_workspace(const user_settings::AppData& app,
                                               std::optional<std::int32_t> profile_id, bool agent,
                                               skills::registry::SkillRegistry* skills);

} // namespace morvane::commands::workspace_settings
