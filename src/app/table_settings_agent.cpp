#include "agent/run_params.hpp"
#include "app/command_dsl.hpp"
#include "app/table_parts.hpp"
#include "providers/proxy_request.hpp"
#include "settings/workspace_settings.hpp"

namespace morvane::app::table {

namespace {

using namespace dsl;
using AgentWorkflowParams = commands::agent::AgentWorkflowParams;
using LaunchWorkflowParams = commands::agent::workflow_launcher::LaunchWorkflowParams;
using ProxyRequest = commands::interactions::ProxyRequest;
using WorkspaceSettings = commands::workspace_settings::WorkspaceSettings;
using LiveTierState = commands::live_tier::LiveTierState;

} // namespace

void add_settings_providers_agent(std::vector<CommandEntry>& rows) {
  // Settings, workspaces and skills
  rows.push_back(pending("activate_skill_command", Mode::async, AppParam{}, Arg<std::string>{"name"},
                         Opt<std::string>{"workspacePath"}));
  rows.push_back(pending("add_workspace_profile", Mode::async, AppParam{}, Arg<std::string>{"path"},
                         Arg<std::string>{"name"}, Opt<std::string>{"systemPrompt"}, Opt<std::string>{"profileType"},
                         Opt<std::string>{"remoteHost"}, Opt<std::uint16_t>{"remotePort"},
                         Opt<std::string>{"remoteUser"}, Opt<std::string>{"remoteAuthMethod"},
                         Opt<std::string>{"remoteIdentityFile"}, Opt<std::string>{"remoteWorkingDir"},
                         Opt<std::uint64_t>{"remoteMaxChannels"}));
  rows.push_back(pending("delete_workspace_profile", Mode::async, AppParam{}, Arg<std::int32_t>{"id"}));
  rows.push_back(pending("get_workspace_profiles", Mode::async, AppParam{}));
  rows.push_back(pending("get_workspace_settings", Mode::async, AppParam{}, Opt<std::int32_t>{"workspaceProfileId"}));
  rows.push_back(pending("list_skills", Mode::async, AppParam{}, Opt<std::string>{"workspacePath"}));
  rows.push_back(pending("reload_skills", Mode::async, AppParam{}, Opt<std::string>{"workspacePath"}));
  rows.push_back(pending("set_workspace_settings", Mode::async, AppParam{}, Opt<std::int32_t>{"workspaceProfileId"},
                         Arg<WorkspaceSettings>{"settings"}));
  rows.push_back(pending("update_workspace_profile", Mode::async, AppParam{}, Arg<std::int32_t>{"id"},
                         Arg<std::string>{"path"}, Arg<std::string>{"name"}, Opt<std::string>{"systemPrompt"},
                         Opt<std::string>{"profileType"}, Opt<std::string>{"remoteHost"},
                         Opt<std::uint16_t>{"remotePort"}, Opt<std::string>{"remoteUser"},
                         Opt<std::string>{"remoteAuthMethod"}, Opt<std::string>{"remoteIdentityFile"},
                         Opt<std::string>{"remoteWorkingDir"}, Opt<std::uint64_t>{"remoteMaxChannels"}));
  // Provider catalog and model access
  rows.push_back(pending("abort_request", Mode::async, WindowParam{}, Arg<std::string>{"messageId"},
                         State<AppClient>{"appClient"}, State<ToolState>{"toolState"}));
  rows.push_back(pending("cancel_interaction", Mode::async, AppParam{}, State<AppClient>{"appClient"},
                         Arg<std::string>{"interactionId"}));
  rows.push_back(pending("get_all_models", Mode::async, AppParam{}));
  rows.push_back(pending("get_interaction_status", Mode::async, AppParam{}, State<AppClient>{"appClient"},
                         Arg<std::string>{"interactionId"}));
  rows.push_back(pending("get_model_cost", Mode::async, AppParam{}, Arg<std::string>{"modelId"},
                         Arg<double>{"promptTokens"}, Arg<double>{"candidateTokens"}, Opt<double>{"cachedTokens"},
                         Opt<std::string>{"tier"}));
  rows.push_back(pending("get_models", Mode::async, AppParam{}, Arg<std::string>{"provider"}));
  rows.push_back(pending("get_provider_api_key", Mode::async, AppParam{}, Arg<std::string>{"providerId"}));
  rows.push_back(pending("get_providers", Mode::async, AppParam{}));
  rows.push_back(pending("proxy_request", Mode::async, AppParam{}, WindowParam{}, Arg<ProxyRequest>{"req"},
                         ChannelParam{"onEvent"}, State<AppClient>{"appClient"}));
  rows.push_back(pending("set_provider_api_key", Mode::async, AppParam{}, Arg<std::string>{"providerId"},
                         Arg<std::string>{"key"}));
  // Request payloads and context window
  rows.push_back(pending("get_cw_state", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  // Agent loop and workflows
  rows.push_back(pending("extend_agent_loops", Mode::async, Arg<std::string>{"chatId"}, Arg<std::uint32_t>{"count"},
                         State<ToolState>{"state"}));
  rows.push_back(pending("generate_chat_title", Mode::async, AppParam{}, State<AppClient>{"appClient"},
                         Arg<std::string>{"text"}, Opt<std::string>{"chatModel"}, Opt<std::string>{"chatProvider"}));
  rows.push_back(pending("launch_workflow", Mode::async, AppParam{}, WindowParam{}, State<AppClient>{"appClient"},
                         State<ToolState>{"toolState"}, State<LiveTierState>{"liveTier"},
                         Arg<LaunchWorkflowParams>{"params"}));
  rows.push_back(pending("recalculate_cw_state", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                         Opt<std::string>{"model"}, Opt<std::uint64_t>{"maxContextTokens"}));
  rows.push_back(pending("run_agent_workflow", Mode::async, AppParam{}, WindowParam{}, State<AppClient>{"appClient"},
                         State<ToolState>{"toolState"}, State<LiveTierState>{"liveTier"},
                         Arg<AgentWorkflowParams>{"params"}));
  rows.push_back(pending("test_title_generation_connection", Mode::async, AppParam{}, State<AppClient>{"appClient"},
                         Arg<std::string>{"provider"}, Opt<std::string>{"model"}));
  // Tool executor
  rows.push_back(pending("call_mcp_tool", Mode::async, AppParam{}, Arg<std::string>{"name"},
                         Arg<nlohmann::json>{"args"}, Arg<std::string>{"workspacePath"},
                         Arg<std::int32_t>{"workspaceProfileId"}, Opt<std::string>{"chatId"},
                         State<ToolState>{"toolState"}));
}

} // namespace morvane::app::table
