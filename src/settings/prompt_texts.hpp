#pragma once

#include <string>
#include <string_view>

// The built-in instruction texts of the system prompt.

namespace morvane::commands::workspace_settings::prompt_texts {

// The rule that makes the model trust the given current time, naming `year`.
std::string time_rule(int year);

extern const std::string_view kPlanningInstructions;
extern const std::string_view kSubAgentAwareness;
extern const std::string_view kTokenEfficiency;
extern const std::string_view kPythonProcedure;
extern const std::string_view kSkillsBlock;
// Holds "{os}" and "{working_dir}".
extern const std::string_view kRemoteWorkspace;
extern const std::string_view kTipsMacos;
extern const std::string_view kTipsLinux;
extern const std::string_view kTipsWindows;
extern const std::string_view kTipsUnknown;
// Holds one "{}" for the SSH user.
extern const std::string_view kDestructiveWarnings;

} // namespace morvane::commands::workspace_settings::prompt_texts
