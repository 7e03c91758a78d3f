#pragma once

// What a run's mode changes at set-up beyond the prompt and tools: the plan-mode notice in front of the user's
// input during discovery, and the phase event.

#include <string>

#include "agent/run_context.hpp"

namespace morvane::commands::agent::orchestrator {

inline constexpr std::string_view kPlanModeNotice =
    "[CRITICAL SYSTEM NOTIFICATION (Invisible to User)]: You are in PLAN MODE. Your sole mission is to find and read "
    "related files to understand the request. You are STRICTLY FORBIDDEN from attempting to modify any files in this "
    "DISCOVERY phase. Once you have a clear understanding, provide a final summary of your findings as a normal text "
    "response to trigger the Triage UI.";

// The input with the plan-mode notice in front when the mode is "plan" and the phase "discovery".
std::string user_input_with_mode(const AgentWorkflowParams& params, const std::string& input);

// The phase the interface is told: the given phase, else "discovery" for plan mode, else none.
std::optional<std::string> run_phase(const AgentWorkflowParams& params);

void emit_phase(RunServices& services, const RunPlan& plan, const RunHandles& handles);

} // namespace morvane::commands::agent::orchestrator
