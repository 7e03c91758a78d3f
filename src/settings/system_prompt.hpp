#pragma once

#include <optional>
#include <string>

#include "settings/workspace_profile.hpp"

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
// ("## Agent Skills") with the catalogue of `skills` as it stands (null: no catalogue). The profile is the one the
// run read for its set-up (none: the run has none, or it could not be found).
std::string build_system_prompt_with_workspace(const std::optional<semantic::WorkspaceProfile>& profile, bool agent,
                                               skills::registry::SkillRegistry* skills);

} // namespace morvane::commands::workspace_settings
