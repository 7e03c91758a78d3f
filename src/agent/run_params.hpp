#pragma once

// The records that start a run of the agent loop: `run_agent_workflow` (the interface created the exchange's
// messages) and `launch_workflow` (the core creates them), with the two small settings records they carry.
// Unlike most interface records these use snake-case keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/record.hpp"
#include "json/thinking.hpp"

namespace morvane::commands::agent {

// The local model server's settings; the interface leaves out every setting that is not set.
struct LocalProviderSettings {
  std::optional<std::string> base_url;
  std::optional<std::uint32_t> num_ctx;
  std::optional<std::uint32_t> top_k;
  std::optional<double> top_p;
  std::optional<std::uint32_t> num_predict;
  std::optional<std::uint32_t> num_gpu;
  // The server's duration text, such as "5m".
  std::optional<std::string> keep_alive;

  static constexpr std::string_view json_name = "LocalProviderSettings";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("base_url", &LocalProviderSettings::base_url),
        field("num_ctx", &LocalProviderSettings::num_ctx),
        field("top_k", &LocalProviderSettings::top_k),
        field("top_p", &LocalProviderSettings::top_p),
        field("num_predict", &LocalProviderSettings::num_predict),
        field("num_gpu", &LocalProviderSettings::num_gpu),
        field("keep_alive", &LocalProviderSettings::keep_alive),
    };
  }
};

// An explicit key and base address of an OpenAI-compatible endpoint. Holds a secret: never render it in logs.
struct OpenAISettings {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;

  static constexpr std::string_view json_name = "OpenAISettings";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("api_key", &OpenAISettings::api_key),
        field("base_url", &OpenAISettings::base_url),
    };
  }
};

// Everything one run needs. Where thinking, temperature, output limit, service tier or local settings are absent,
// the run takes them from the workspace settings of `workspace_profile_id`.
struct AgentWorkflowParams {
  std::string chat_id;
  // The AI placeholder message that receives the run's output; the run's abort handle is kept under this id.
  std::string message_id;
  std::optional<std::string> user_message_id;
  std::string initial_input;
  // Models of the local server carry the prefix "ollama/".
  std::string model;
  std::optional<std::string> provider;
  // "regular", "single", "plan" or "autopilot" from the interface.
  std::string mode;
  std::optional<std::string> workspace_path;
  std::optional<std::int32_t> workspace_profile_id;
  std::optional<std::string> system_prompt;
  std::optional<morvane::json::ThinkingLevel> thinking_level;
  std::optional<morvane::json::ThinkingSummaries> thinking_summaries;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<double> temperature;
  std::optional<bool> stream;
  std::optional<std::string> previous_interaction_id;
  std::optional<std::string> service_tier;
  // Required, but null is a value here.
  nlohmann::json tools_schema;
  std::optional<std::vector<nlohmann::json>> attachments;
  std::optional<std::string> phase;
  std::optional<std::vector<nlohmann::json>> active_path;
  std::optional<LocalProviderSettings> ollama_settings;
  std::optional<OpenAISettings> openai_settings;
  std::optional<std::uint64_t> max_context_tokens;
  std::optional<double> calibration_ratio;
  std::optional<std::string> parent_chat_id;
  std::optional<std::string> parent_current_leaf_id;

  static constexpr std::string_view json_name = "AgentWorkflowParams";
  static auto json_fields() {
    using morvane::json::field;
    using P = AgentWorkflowParams;
    return std::tuple{
        field("chat_id", &P::chat_id),
        field("message_id", &P::message_id),
        field("user_message_id", &P::user_message_id),
        field("initial_input", &P::initial_input),
        field("model", &P::model),
        field("provider", &P::provider),
        field("mode", &P::mode),
        field("workspace_path", &P::workspace_path),
        field("workspace_profile_id", &P::workspace_profile_id),
        field("system_prompt", &P::system_prompt),
        field("thinking_level", &P::thinking_level),
        field("thinking_summaries", &P::thinking_summaries),
        field("max_output_tokens", &P::max_output_tokens),
        field("temperature", &P::temperature),
        field("stream", &P::stream),
        field("previous_interaction_id", &P::previous_interaction_id),
        field("service_tier", &P::service_tier),
        field("tools_schema", &P::tools_schema),
        field("attachments", &P::attachments),
        field("phase", &P::phase),
        field("active_path", &P::active_path),
        field("ollama_settings", &P::ollama_settings),
        field("openai_settings", &P::openai_settings),
        field("max_context_tokens", &P::max_context_tokens),
        field("calibration_ratio", &P::calibration_ratio),
        field("parent_chat_id", &P::parent_chat_id),
        field("parent_current_leaf_id", &P::parent_current_leaf_id),
    };
  }
};

} // namespace morvane::commands::agent

namespace morvane::commands::agent::workflow_launcher {

// A run started from the interface's task reminders and sub-agent launches: the core first creates the exchange's
// messages from the extra fields, then runs as for an AgentWorkflowParams built from the rest.
struct LaunchWorkflowParams {
  std::string chat_id;
  std::optional<std::string> text;
  // Stored with the created user message under "uiFiles".
  std::optional<std::vector<nlohmann::json>> attachments;
  // True: no user message; the new AI message goes below the chat's current leaf.
  bool skip_user_message = false;
  // True: the created user message carries "isTaskNag": true.
  bool is_task_nag = false;
  // An earlier AI message closed ("status": "complete") before the new exchange.
  std::optional<std::string> old_ai_message_id;
  std::optional<std::string> old_interaction_id;
  std::string initial_input;
  std::string mode;
  std::string model;
  std::optional<std::string> provider;
  std::optional<std::string> workspace_path;
  std::optional<std::int32_t> workspace_profile_id;
  std::optional<std::string> system_prompt;
  std::optional<morvane::json::ThinkingLevel> thinking_level;
  std::optional<morvane::json::ThinkingSummaries> thinking_summaries;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<double> temperature;
  std::optional<bool> stream;
  std::optional<std::string> service_tier;
  nlohmann::json tools_schema;
  std::optional<std::string> previous_interaction_id;
  std::optional<std::string> parent_chat_id;
  std::optional<std::string> parent_current_leaf_id;
  std::optional<LocalProviderSettings> ollama_settings;
  std::optional<OpenAISettings> openai_settings;
  std::optional<std::uint64_t> max_context_tokens;

  static constexpr std::string_view json_name = "LaunchWorkflowParams";
  static auto json_fields() {
    using morvane::json::field;
    using P = LaunchWorkflowParams;
    return std::tuple{
        field("chat_id", &P::chat_id),
        field("text", &P::text),
        field("attachments", &P::attachments),
        field("skip_user_message", &P::skip_user_message).defaulted(),
        field("is_task_nag", &P::is_task_nag).defaulted(),
        field("old_ai_message_id", &P::old_ai_message_id),
        field("old_interaction_id", &P::old_interaction_id),
        field("initial_input", &P::initial_input),
        field("mode", &P::mode),
        field("model", &P::model),
        field("provider", &P::provider),
        field("workspace_path", &P::workspace_path),
        field("workspace_profile_id", &P::workspace_profile_id),
        field("system_prompt", &P::system_prompt),
        field("thinking_level", &P::thinking_level),
        field("thinking_summaries", &P::thinking_summaries),
        field("max_output_tokens", &P::max_output_tokens),
        field("temperature", &P::temperature),
        field("stream", &P::stream),
        field("service_tier", &P::service_tier),
        field("tools_schema", &P::tools_schema),
        field("previous_interaction_id", &P::previous_interaction_id),
        field("parent_chat_id", &P::parent_chat_id),
        field("parent_current_leaf_id", &P::parent_current_leaf_id),
        field("ollama_settings", &P::ollama_settings),
        field("openai_settings", &P::openai_settings),
        field("max_context_tokens", &P::max_context_tokens),
    };
  }
};

} // namespace morvane::commands::agent::workflow_launcher

// The readers are compiled once, in agent/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
extern template Result<commands::agent::AgentWorkflowParams>
read_value<commands::agent::AgentWorkflowParams>(const nlohmann::json&);
extern template Result<commands::agent::workflow_launcher::LaunchWorkflowParams>
read_value<commands::agent::workflow_launcher::LaunchWorkflowParams>(const nlohmann::json&);
} // namespace morvane::json
