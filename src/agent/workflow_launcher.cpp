#include "agent/run_commands.hpp"

#include "agent/provider_request.hpp"

#include "core/time.hpp"
#include "storage/database.hpp"
#include "storage/pool.hpp"
#include "storage/run_rows.hpp"
#include "tree/message_tree.hpp"
#include "tree/tree_records.hpp"

namespace morvane::commands::agent::workflow_launcher {

namespace {

using message_tree::SendMessageResult;
namespace run_rows = ::morvane::database::run_rows;

// Closes the earlier assistant message: status "complete" and, when given, its interaction id (also the chat's).
Result<void> close_old_message(::morvane::database::Connection& db, const LaunchWorkflowParams& params) {
  auto text = run_rows::message_data(db, *params.old_ai_message_id, params.chat_id);
  if (!text)
    return fail("Failed to query old message: {}", text.error().message);
  auto data = nlohmann::json::parse(*text, nullptr, false);
  if (!data.is_object())
    return fail("Failed to parse old message data: {}", data.is_discarded() ? "invalid JSON" : "not an object");
  data["status"] = "complete";
  if (params.old_interaction_id)
    data["interactionId"] = *params.old_interaction_id;
  if (auto updated = run_rows::set_message_data(db, *params.old_ai_message_id, params.chat_id, data.dump()); !updated)
    return fail("Failed to update old message: {}", updated.error().message);
  if (params.old_interaction_id)
    if (auto updated = run_rows::set_chat_interaction_id(db, params.chat_id, *params.old_interaction_id); !updated)
      return fail("Failed to update lastInteractionId: {}", updated.error().message);
  return {};
}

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
  auto connection = MORVANE_TRY(::morvane::database::get_connection());
  auto& db = *connection;
  const std::int64_t now = time::unix_millis();
  if (params.old_ai_message_id)
    MORVANE_TRY(close_old_message(db, params));
  auto leaf = MORVANE_TRY(message_tree::read_current_leaf(db, params.chat_id));

  std::optional<std::string> parent = leaf;
  if (!params.skip_user_message) {
    std::string user_id = message_tree::generate_user_msg_id();
    const std::int64_t users = message_tree::count_user_messages(db, params.chat_id);
    nlohmann::json data{{"text", params.text.value_or(params.initial_input)}, {"step", users + 1}};
    if (params.attachments)
      data["uiFiles"] = *params.attachments;
    if (params.is_task_nag)
      data["isTaskNag"] = true;
    MORVANE_TRY(message_tree::insert_message(db, {.chat_id = params.chat_id,
                                                  .id = user_id,
                                                  .role = "user",
                                                  .parent_id = parent,
                                                  .timestamp = now,
                                                  .status = "complete",
                                                  .data = data}));
    parent = user_id;
  }
  std::string ai_id = message_tree::generate_ai_msg_id();
  nlohmann::json data{{"text", ""},
                      {"status", "processing"},
                      {"step", message_tree::count_user_messages(db, params.chat_id)},
                      {"logs", nlohmann::json::array()},
                      {"model", params.model}};
  // A tier the run will not ask for (its provider does not list it, its model is not served at it) is not the
  // message's: the cost is estimated at the price of the tier it names.
  if (params.service_tier && !tier_dropped(params))
    data["serviceTier"] = *params.service_tier;
  if (params.previous_interaction_id) {
    data["previousInteractionId"] = *params.previous_interaction_id;
    data["previous_interaction_id"] = *params.previous_interaction_id;
  }
  MORVANE_TRY(message_tree::insert_message(db, {.chat_id = params.chat_id,
                                                .id = ai_id,
                                                .role = "model",
                                                .parent_id = parent,
                                                .timestamp = now + 1,
                                                .status = "processing",
                                                .model = params.model,
                                                .data = data}));
  MORVANE_TRY(message_tree::update_chat_leaf(db, params.chat_id, ai_id));
  if (auto updated = run_rows::set_chat_updated_at(db, params.chat_id, now); !updated)
    return fail("Failed to update chat updatedAt: {}", updated.error().message);
  auto snapshot = MORVANE_TRY(message_tree::TreeSnapshot::from_db(db, params.chat_id));
  if (services.app)
    snapshot.emit(services.app);

  SendMessageResult result{parent.value_or(""), ai_id};
  (void)start_workflow_task(std::move(services), run_params_of(std::move(params), ai_id, parent));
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
