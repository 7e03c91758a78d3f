#pragma once

// The system prompt and the tool list a run sends, settled once during its set-up.

#include <string>

#include "agent/run_context.hpp"
#include "settings/workspace_profile.hpp"

namespace morvane::commands::workspace_settings {
struct WorkspaceSettings;
}

namespace morvane::commands::agent::orchestrator {

inline constexpr std::string_view kSkillsMarker = "## Agent Skills";
inline constexpr std::string_view kRemoteMarker = "REMOTE WORKSPACE (via SSH)";
inline constexpr std::string_view kDefaultSystemInstruction = "You are a helpful coding assistant.";

// The prompt from the interface completed with the skills block (agent modes) and the remote-workspace block, or
// the workspace's built prompt when the interface sent none. `profile` is the run's profile as set-up read it
// (run_profile).
void apply_system_prompt(RunServices& services, AgentWorkflowParams& params,
                         const std::optional<semantic::WorkspaceProfile>& profile);

// The interface's tool list (with the skill tools for agent modes), or, when it sent none, the built-in catalogue
// with the MCP tools, the Gemini provider tools and the skill tools. A plain chat keeps two harmless tools only.
void apply_tool_list(RunServices& services, AgentWorkflowParams& params,
                     const workspace_settings::WorkspaceSettings& settings);

// What every request carries as its system instruction: the prompt (or a default), and for agent modes with tools
// a reminder to call tools in structured form.
std::string system_instruction(const AgentWorkflowParams& params);

} // namespace morvane::commands::agent::orchestrator
