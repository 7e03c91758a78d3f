#pragma once

// The commands that start and extend agent runs, and the registry of running runs.
//
// Every run is registered under its assistant message id with its chat id (AppClient::runs) before its task can
// end, and removes only its own entry when it ends; a later run for the same message id cancels the earlier one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/run_context.hpp"
#include "agent/run_params.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "tree/tree_records.hpp"

namespace morvane::commands::agent {

// Spawns the run of `params` on a thread of its own and registers it. Always succeeds. The handle is for tests;
// the commands drop it.
TaskHandle start_workflow_task(orchestrator::RunServices services, AgentWorkflowParams params);

// The task body: the loop inside the chat's scope, a failed run reported (log, "error" status in the stored data,
// error event, toast), then the registry entry removed.
void run_workflow_scoped(orchestrator::RunServices& services, AgentWorkflowParams params,
                         const CancellationToken& token);

// Starts the run of an exchange the page stored (send, edit, retry). Refused with kRunGoingText, the exchange's answer
// stored as failed with it and then ended by the "error" event a failed run sends, while another run of the chat is
// going: a page shows the runs it knows of as going and
// sends nothing then, but another page sending at the same moment ran a second run in the chat. A run of the same
// answer is replaced instead.
Result<void> run_agent_workflow(orchestrator::RunServices services, AgentWorkflowParams params);

Result<void> run_agent_workflow(const shell::AppHandle& app, const std::string& window_label,
                                std::shared_ptr<providers::AppClient> app_client,
                                std::shared_ptr<tool_executor::ToolState> tool_state,
                                std::shared_ptr<live_tier::LiveTierState> live_tier, AgentWorkflowParams params);

// Grants the chat's running (or next) loop `count` more iterations, replacing a grant not yet taken.
Result<void> extend_agent_loops(const std::string& chat_id, std::uint32_t count,
                                const std::shared_ptr<tool_executor::ToolState>& state);

} // namespace morvane::commands::agent

namespace morvane::commands::agent::workflow_launcher {

// The refusal of a launch into a chat whose run is going (providers::RunningChats). The page knows the refusal by
// this text (RUN_GOING in ui/src/subagents/sub_agents.ts).
inline constexpr std::string_view kRunGoingText = "A run is already going in this chat.";

// Holds the chat for a command that starts a run of it, in `hold` until the command returns (see
// providers::RunningChats); refused with kRunGoingText while a run of the chat is going.
Result<void> hold_chat(const orchestrator::RunServices& services, const std::string& chat_id,
                       std::optional<providers::ChatHold>& hold);

// Creates the exchange's messages (and closes an earlier assistant message) and keeps the run's provider and model
// with the chat, then starts its run. Refused with kRunGoingText, before anything is stored, while a run of the chat is
// going: every page hears the event that asks for a sub-agent's run and launches it, and only the first launch may
// run.
Result<message_tree::SendMessageResult> launch_workflow(orchestrator::RunServices services,
                                                        LaunchWorkflowParams params);

Result<message_tree::SendMessageResult> launch_workflow(const shell::AppHandle& app, const std::string& window_label,
                                                        std::shared_ptr<providers::AppClient> app_client,
                                                        std::shared_ptr<tool_executor::ToolState> tool_state,
                                                        std::shared_ptr<live_tier::LiveTierState> live_tier,
                                                        LaunchWorkflowParams params);

} // namespace morvane::commands::agent::workflow_launcher
