#include "agent/run_commands.hpp"

#include "agent/provider_request.hpp"
#include "providers/app_client.hpp"

#include "tree/run_messages.hpp"
#include "tree/tree_records.hpp"

namespace morvane::commands::agent::workflow_launcher {

namespace {

using message_tree::SendMessageResult;

AgentWorkflowParams run_params_of(LaunchWorkflowParams&& launch, std::string message_id,
                                  std::optional<std::string> user_message_id) {
  AgentWorkflowParams params;
  params.chat_id = std::move(launch.chat_id);
  params.message_id = std::move(message_id);
  params.user_message_id = std::move(user_message_id);
  params.initial_input = std::move(launch.initial_input);
  params.model = std::move(launch.model);
  params.provider = std::move(launch.provider);
  params.mode = std::move(launch.mode);
  params.workspace_path = std::move(launch.workspace_path);
  params.workspace_profile_id = launch.workspace_profile_id;
  params.system_prompt = std::move(launch.system_prompt);
  params.thinking_level = launch.thinking_level;
  params.thinking_summaries = launch.thinking_summaries;
  params.max_output_tokens = launch.max_output_tokens;
  params.temperature = launch.temperature;
  params.stream = launch.stream;
  params.previous_interaction_id = std::move(launch.previous_interaction_id);
  params.service_tier = std::move(launch.service_tier);
  params.tools_schema = std::move(launch.tools_schema);
  params.attachments = std::move(launch.attachments);
  params.ollama_settings = std::move(launch.ollama_settings);
  params.openai_settings = std::move(launch.openai_settings);
  params.max_context_tokens = launch.max_context_tokens;
  params.parent_chat_id = std::move(launch.parent_chat_id);
  params.parent_current_leaf_id = std::move(launch.parent_current_leaf_id);
  return params;
}

// Whether the run's requests leave out the tier the launch names.
bool tier_dropped(const LaunchWorkflowParams& launch) {
  const auto& tier = launch.service_tier;
  if (!tier || tier->find_first_not_of(" \t\r\n") == std::string::npos || *tier == "default")
    return false;
  AgentWorkflowParams params;
  params.model = launch.model;
  params.provider = launch.provider;
  params.stream = launch.stream;
  return !orchestrator::sent_service_tier(params, tier);
}

} // namespace

Result<SendMessageResult> launch_workflow(orchestrator::RunServices services, LaunchWorkflowParams params) {
  std::optional<providers::ChatHold> hold;
  MORVANE_TRY(hold_chat(services, params.chat_id, hold));
  message_tree::NewLaunch launch;
  launch.chat_id = params.chat_id;
  launch.old_answer_id = params.old_ai_message_id;
  launch.old_interaction_id = params.old_interaction_id;
  launch.user_message = !params.skip_user_message;
  launch.text = params.text ? *params.text : params.initial_input;
  launch.attachments = params.attachments ? &*params.attachments : nullptr;
  launch.is_task_nag = params.is_task_nag;
  launch.model = params.model;
  // A tier the run will not ask for (its provider does not list it, its model is not served at it) is not the
  // message's: the cost is estimated at the price of the tier it names.
  if (params.service_tier && !tier_dropped(params))
    launch.service_tier = params.service_tier;
  launch.previous_interaction_id = params.previous_interaction_id;
  // Only the launch that runs says what the chat runs with, in the exchange's own transaction: a page that wrote the
  // chat's whole record for it raced the launch of another page, and put back the leaf from before that exchange.
  launch.provider = params.provider;
  auto launched = MORVANE_TRY(message_tree::store_launch(launch));
  if (services.app)
    launched.snapshot.emit(services.app);

  SendMessageResult result{launched.parent.value_or(""), launched.answer_id};
  (void)start_workflow_task(
      std::move(services), run_params_of(std::move(params), std::move(launched.answer_id), std::move(launched.parent)));
  return result;
}

Result<SendMessageResult> launch_workflow(const shell::AppHandle& app, const std::string& window_label,
                                          std::shared_ptr<providers::AppClient> app_client,
                                          std::shared_ptr<tool_executor::ToolState> tool_state,
                                          std::shared_ptr<live_tier::LiveTierState> live_tier,
                                          LaunchWorkflowParams params) {
  return launch_workflow(
      orchestrator::app_services(app, window_label, std::move(app_client), std::move(tool_state), std::move(live_tier)),
      std::move(params));
}

} // namespace morvane::commands::agent::workflow_launcher
