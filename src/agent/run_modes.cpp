/*
 * Derives from a run's mode and phase the text sent as input and the phase event, which is skipped
 * when no phase results.
 */
#include "agent/run_modes.hpp"

namespace morvane::commands::agent::orchestrator {

std::string user_input_with_mode(const AgentWorkflowParams& params, const std::string& input) {
  // Reads the given phase, not run_phase(), so plan mode without a phase adds no notice.
  if (params.mode == "plan" && params.phase == "discovery")
    return std::string(kPlanModeNotice) + "\n\n" + input;
  return input;
}

std::optional<std::string> run_phase(const AgentWorkflowParams& params) {
  if (params.phase)
    return params.phase;
  if (params.mode == "plan")
    return std::string("discovery");
  return std::nullopt;
}

void emit_phase(RunServices& services, const RunPlan& plan, const RunHandles& handles) {
  if (auto phase = run_phase(plan.params))
    services.emitter.emit(response_handler::agent_event::Phase{handles.message_id, *phase});
}

} // namespace morvane::commands::agent::orchestrator
