/*
 * Adapts the command table's calling convention to the functions that do the work on settings,
 * workspace profiles, skills, providers, agent runs and context windows. The handlers in the
 * unnamed namespace receive typed arguments, add what the service needs (the data folder, an HTTP
 * client, an event emitter) and hand its Result back. They keep no state of their own: shared
 * objects such as AppClient, ToolState and SkillRegistry come in as parameters or are looked up
 * through the app handle. The function at the end ties handlers to command names and argument
 * names, so a handler's signature and its row must change together.
 */
#include "agent/run_commands.hpp"
#include "agent/run_params.hpp"
#include "app/command_dsl.hpp"
#include "app/profile_services.hpp"
#include "app/table_parts.hpp"
#include "http/client.hpp"
#include "llm/context_window_state.hpp"
#include "llm/title_commands.hpp"
#include "providers/api_keys.hpp"
#include "providers/interactions.hpp"
#include "providers/model_cost.hpp"
#include "providers/model_lists.hpp"
#include "providers/provider_commands.hpp"
#include "providers/proxy_request.hpp"
#include "settings/profile_commands.hpp"
#include "settings/skills.hpp"
#include "settings/workspace_settings.hpp"

namespace morvane::app::table {

namespace {

using namespace dsl;
using AgentWorkflowParams = commands::agent::AgentWorkflowParams;
using LaunchWorkflowParams = commands::agent::workflow_launcher::LaunchWorkflowParams;
using ProxyRequest = commands::interactions::ProxyRequest;
using WorkspaceSettings = commands::workspace_settings::WorkspaceSettings;
using LiveTierState = commands::live_tier::LiveTierState;
using ProfileArgs = commands::semantic::ProfileArgs;
using SkillInfo = commands::skills::registry::SkillInfo;
using SkillRegistry = commands::skills::registry::SkillRegistry;
namespace profile = commands::semantic;
namespace skills = commands::skills;
namespace settings = commands::workspace_settings;
using Text = std::string;
using OptText = std::optional<std::string>;

// Settings live in the data folder of the running application.
user_settings::AppData app_data(const shell::AppHandle& app) {
  // Built anew on each call from the handle, so a handler needs no stored path and concurrent
  // calls share no AppData object.
  return user_settings::AppData{app.data_folder()};
}

// --- Chat titles --------------------------------------------------------------------------------------------------

http::Client& http_client(const std::shared_ptr<AppClient>& client) {
  // Prefers the client's own HTTP object and falls back to the process-wide one when that is
  // empty. The result is a plain reference and extends no lifetime, so the caller must hold its
  // shared_ptr until the service call has returned. `client` is dereferenced untested and must not
  // be null.
  return client->http ? *client->http : *http::shared_client();
}

// Both the model and the provider may be missing; they go on as empty optionals, and no default is
// filled in here.
Result<std::string> generate_chat_title(shell::AppHandle app, std::shared_ptr<AppClient> client, Text text,
                                        OptText chat_model, OptText chat_provider) {
  // The namespace must stay in the call, because the handler bears the same name as the function
  // it forwards to. The same holds for the other handlers named after their service function.
  return commands::title_generation::generate_chat_title(app_data(app), http_client(client), text, chat_model,
                                                         chat_provider);
}

// Provider comes before model here, and is required, whereas generate_chat_title takes the model
// first. The row below lists them in this same order.
Result<std::string> test_title_generation_connection(shell::AppHandle app, std::shared_ptr<AppClient> client,
                                                     Text provider, OptText model) {
  // `client` is a by-value parameter, so it keeps the object behind the HTTP reference alive until
  // this call returns.
  return commands::title_generation::test_title_generation_connection(app_data(app), http_client(client), provider,
                                                                      model);
}

// --- Settings, workspaces and skills ------------------------------------------------------------------------------

ProfileArgs profile_args(Text path, Text name, OptText system_prompt, OptText profile_type, OptText remote_host,
                         std::optional<std::uint16_t> remote_port, OptText remote_user, OptText remote_auth_method,
                         OptText remote_identity_file, OptText remote_working_dir,
                         std::optional<std::uint64_t> remote_max_channels) {
  // The values are matched to ProfileArgs by position. Many neighbours share the type OptText, so
  // swapping two, such as the user and the auth method, would still compile and store each under
  // the other's field. The port and the channel limit are optional numbers, cheap to copy, hence
  // no move.
  return ProfileArgs{std::move(path),
                     std::move(name),
                     std::move(system_prompt),
                     std::move(profile_type),
                     std::move(remote_host),
                     remote_port,
                     std::move(remote_user),
                     std::move(remote_auth_method),
                     std::move(remote_identity_file),
                     std::move(remote_working_dir),
                     remote_max_channels};
}

// The remote settings are separate optional arguments, not one object, so the caller may give any
// subset; no combination is checked here.
Result<std::int32_t> add_workspace_profile(shell::AppHandle app, Text path, Text name, OptText system_prompt,
                                           OptText profile_type, OptText remote_host,
                                           std::optional<std::uint16_t> remote_port, OptText remote_user,
                                           OptText remote_auth_method, OptText remote_identity_file,
                                           OptText remote_working_dir,
                                           std::optional<std::uint64_t> remote_max_channels) {
  // The parameters are moved from at this point and must not be read afterwards; the values now
  // live in `args`.
  auto args = profile_args(std::move(path), std::move(name), std::move(system_prompt), std::move(profile_type),
                           std::move(remote_host), remote_port, std::move(remote_user), std::move(remote_auth_method),
                           std::move(remote_identity_file), std::move(remote_working_dir), remote_max_channels);
  // Adding, updating and deleting a profile also need profile_services(app); reading the list does
  // with the data folder alone.
  return profile::add_workspace_profile(app_data(app), args, profile_services(app));
}

// The whole set of fields is passed, not a difference: an option the caller leaves out goes on as
// nullopt, since nothing here reads the stored profile to fill it in. The id comes first and
// travels outside ProfileArgs.
Result<void> update_workspace_profile(shell::AppHandle app, std::int32_t id, Text path, Text name,
                                      OptText system_prompt, OptText profile_type, OptText remote_host,
                                      std::optional<std::uint16_t> remote_port, OptText remote_user,
                                      OptText remote_auth_method, OptText remote_identity_file,
                                      OptText remote_working_dir, std::optional<std::uint64_t> remote_max_channels) {
  auto args = profile_args(std::move(path), std::move(name), std::move(system_prompt), std::move(profile_type),
                           std::move(remote_host), remote_port, std::move(remote_user), std::move(remote_auth_method),
                           std::move(remote_identity_file), std::move(remote_working_dir), remote_max_channels);
  return profile::update_workspace_profile(app_data(app), id, args, profile_services(app));
}

Result<void> delete_workspace_profile(shell::AppHandle app, std::int32_t id) {
  return profile::delete_workspace_profile(app_data(app), id, profile_services(app));
}

Result<std::vector<commands::semantic::WorkspaceProfile>> get_workspace_profiles(shell::AppHandle app) {
  return profile::get_workspace_profiles(app_data(app));
}

// An absent profile id is passed on as nullopt and is not turned into 0 or another id, so the
// service can tell "no profile named" from a real number.
Result<WorkspaceSettings> get_workspace_settings(shell::AppHandle app, std::optional<std::int32_t> profile_id) {
  return settings::get_workspace_settings(app_data(app), profile_id);
}

// Takes a complete WorkspaceSettings value, which is handed on as it is; no merge with the
// settings already stored takes place at this level.
Result<void> set_workspace_settings(shell::AppHandle app, std::optional<std::int32_t> profile_id,
                                    WorkspaceSettings value) {
  return settings::set_workspace_settings(app_data(app), profile_id, value);
}

Result<std::vector<SkillInfo>> list_skills(shell::AppHandle app, OptText workspace_path) {
  // The object returned by try_state is a temporary that lives until the end of this statement,
  // which covers the call. Keeping only the raw pointer in a variable and calling on the next line
  // would drop that hold. The two skill handlers below rely on the same thing.
  return skills::list_skills(app.try_state<SkillRegistry>().get(), std::move(workspace_path));
}

Result<std::vector<SkillInfo>> reload_skills(shell::AppHandle app, OptText workspace_path) {
  return skills::reload_skills(app.try_state<SkillRegistry>().get(), std::move(workspace_path));
}

Result<Text> activate_skill_command(shell::AppHandle app, Text name, OptText workspace_path) {
  return skills::activate_skill_command(app.try_state<SkillRegistry>().get(), name, std::move(workspace_path));
}

// --- Provider catalog and model access ------------------------------------------------------------------------------

Result<std::vector<providers::ProviderInfo>> get_providers(shell::AppHandle app) {
  return providers::commands::get_providers(app_data(app));
}

// The result has three outcomes: an error, success with a key, and success with nullopt. A caller
// must not treat a missing value as a failed call.
Result<OptText> get_provider_api_key(shell::AppHandle app, Text provider_id) {
  return api_keys::get_provider_api_key(app_data(app), provider_id);
}

Result<void> set_provider_api_key(shell::AppHandle app, Text provider_id, Text key) {
  // The lambda holds its own copy of the handle, so it stays usable if it outlives this function's
  // parameter. It is the same lambda that `emitter` builds, but that helper is declared further
  // down and cannot be named here.
  api_keys::EmitEvent emit = [app](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); };
  return api_keys::set_provider_api_key(app_data(app), emit, provider_id, key);
}

// The app handle is unnamed because the price needs nothing from the data folder. The token counts
// are doubles, matching Arg<double> in the row, and an absent cached count stays distinct from a
// count of 0.
Result<providers::CostBreakdown> get_model_cost(shell::AppHandle, Text model_id, double prompt_tokens,
                                                double candidate_tokens, std::optional<double> cached_tokens,
                                                OptText tier) {
  return providers::commands::get_model_cost(model_id, prompt_tokens, candidate_tokens, cached_tokens, std::move(tier));
}

Result<std::vector<providers::ModelInfo>> get_models(shell::AppHandle app, Text provider) {
  return providers::commands::get_models(app_data(app), provider);
}

Result<std::vector<providers::ModelInfo>> get_all_models(shell::AppHandle app) {
  return providers::commands::get_all_models(app_data(app));
}

// Events go to every window, as the shell's emit does.
api_keys::EmitEvent emitter(const shell::AppHandle& app) {
  // Captures the handle by copy, since `app` is only a reference to the caller's object and the
  // returned function may be kept after the caller ends.
  return [app](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); };
}

http::Client& shared_http(const providers::AppClient& client) {
  // Same choice as http_client, for callers that hold a reference to the AppClient; the returned
  // reference is again only good while that object lives.
  return client.http ? *client.http : *http::shared_client();
}

Result<commands::interactions::InteractionResponse>
cancel_interaction(shell::AppHandle app, std::shared_ptr<AppClient> client, Text interaction_id) {
  return commands::interactions::cancel_interaction(app_data(app), shared_http(*client), interaction_id);
}

Result<commands::interactions::InteractionResponse>
get_interaction_status(shell::AppHandle app, std::shared_ptr<AppClient> client, Text interaction_id) {
  return commands::interactions::get_interaction_status(app_data(app), shared_http(*client), interaction_id);
}

// Two ways lead back to the caller: `on_event` carries the text for this one call, while the
// emitter sends application events. The window parameter is unused, yet it must stay as long as
// the row lists WindowParam.
Result<void> proxy_request(shell::AppHandle app, CallingWindow, ProxyRequest req, shell::Channel on_event,
                           std::shared_ptr<AppClient> client) {
  // Wrapping the text in nlohmann::json makes it a JSON string and does not parse it: the text
  // {"a":1} arrives as a string of seven characters, not as an object. The result of each send is
  // returned, so the sender can see a failed delivery.
  commands::interactions::SendText send = [on_event](const std::string& text) {
    return on_event.send(nlohmann::json(text));
  };
  // Passes the whole AppClient, not just its HTTP object as the interaction handlers do.
  return commands::interactions::proxy_request(app_data(app), *client, emitter(app), send, std::move(req));
}

// Takes no app handle of its own; the calling window carries one, which is used for the events.
Result<void> abort_request(CallingWindow window, Text message_id, std::shared_ptr<AppClient> client,
                           std::shared_ptr<ToolState> tools) {
  // Hands over both the client and the tool calls under one message id. Nothing from this call is
  // reported back: the handler answers success in any case, so success does not prove that
  // something was running. `client`, `tools` and `tools->calls` must not be null.
  commands::interactions::abort_request(*client, *tools->calls, emitter(window.app), message_id);
  return {};
}

// --- Agent loop and workflows ------------------------------------------------------------------------------------

Result<void> run_agent_workflow(shell::AppHandle app, CallingWindow window, std::shared_ptr<AppClient> client,
                                std::shared_ptr<ToolState> tools, std::shared_ptr<LiveTierState> tier,
                                AgentWorkflowParams params) {
  // Only the window's label goes on, not the window itself. The shared pointers are moved, so this
  // handler keeps no share of the state once the call has begun.
  return commands::agent::run_agent_workflow(app, window.label, std::move(client), std::move(tools), std::move(tier),
                                             std::move(params));
}

// Needs the same state objects as run_agent_workflow, but answers with a SendMessageResult where
// that one yields no value.
Result<commands::message_tree::SendMessageResult>
launch_workflow(shell::AppHandle app, CallingWindow window, std::shared_ptr<AppClient> client,
                std::shared_ptr<ToolState> tools, std::shared_ptr<LiveTierState> tier, LaunchWorkflowParams params) {
  return commands::agent::workflow_launcher::launch_workflow(app, window.label, std::move(client), std::move(tools),
                                                             std::move(tier), std::move(params));
}

// Works from the chat id and the shared tool state alone, so its row has no AppParam. `count` is
// unsigned and cannot carry a negative number.
Result<void> extend_agent_loops(Text chat_id, std::uint32_t count, std::shared_ptr<ToolState> state) {
  return commands::agent::extend_agent_loops(chat_id, count, state);
}

// --- Context window -----------------------------------------------------------------------------------------------

Result<nlohmann::json> get_cw_state(shell::AppHandle, Text chat_id) {
  return commands::agent::context_window::get_cw_state(std::move(chat_id));
}

// `model` and `max_context_tokens` are independent options: either may be given without the other,
// and both reach the service unchanged.
Result<nlohmann::json> recalculate_cw_state(shell::AppHandle, Text chat_id, OptText model,
                                            std::optional<std::uint64_t> max_context_tokens) {
  return commands::agent::context_window::recalculate_cw_state(std::move(chat_id), std::move(model),
                                                               max_context_tokens);
}

} // namespace

// Appends to `rows` and leaves the entries already there. In each command<...> row the descriptors
// follow the handler's parameters in order: AppParam gives AppHandle, WindowParam CallingWindow,
// Arg<T> a T, Opt<T> a std::optional<T>, State<T> a std::shared_ptr<T>, and ChannelParam a
// Channel. The quoted argument names are the callers' camelCase keys, so renaming one changes the
// interface even though the C++ still compiles.
void add_settings_providers_agent(std::vector<CommandEntry>& rows) {
  // Settings, workspaces and skills
  rows.push_back(command<&activate_skill_command>("activate_skill_command", Mode::async, AppParam{},
                                                  Arg<std::string>{"name"}, Opt<std::string>{"workspacePath"}));
  // The integer types set the ranges: remotePort is 16 bits wide and so holds at most 65535, while
  // remoteMaxChannels has 64 bits. The string options in between look alike to the compiler, so
  // their order must be checked by eye against the handler.
  rows.push_back(command<&add_workspace_profile>(
      "add_workspace_profile", Mode::async, AppParam{}, Arg<std::string>{"path"}, Arg<std::string>{"name"},
      Opt<std::string>{"systemPrompt"}, Opt<std::string>{"profileType"}, Opt<std::string>{"remoteHost"},
      Opt<std::uint16_t>{"remotePort"}, Opt<std::string>{"remoteUser"}, Opt<std::string>{"remoteAuthMethod"},
      Opt<std::string>{"remoteIdentityFile"}, Opt<std::string>{"remoteWorkingDir"},
      Opt<std::uint64_t>{"remoteMaxChannels"}));
  rows.push_back(
      command<&delete_workspace_profile>("delete_workspace_profile", Mode::async, AppParam{}, Arg<std::int32_t>{"id"}));
  rows.push_back(command<&get_workspace_profiles>("get_workspace_profiles", Mode::async, AppParam{}));
  // The key is workspaceProfileId although the handler calls the parameter profile_id; position
  // links the two, not the name.
  rows.push_back(command<&get_workspace_settings>("get_workspace_settings", Mode::async, AppParam{},
                                                  Opt<std::int32_t>{"workspaceProfileId"}));
  rows.push_back(command<&list_skills>("list_skills", Mode::async, AppParam{}, Opt<std::string>{"workspacePath"}));
  rows.push_back(command<&reload_skills>("reload_skills", Mode::async, AppParam{}, Opt<std::string>{"workspacePath"}));
  rows.push_back(command<&set_workspace_settings>("set_workspace_settings", Mode::async, AppParam{},
                                                  Opt<std::int32_t>{"workspaceProfileId"},
                                                  Arg<WorkspaceSettings>{"settings"}));
  // Same list as add_workspace_profile with `id` put in after the app handle; a field added to one
  // row usually needs adding to the other, to both handlers and to profile_args.
  rows.push_back(command<&update_workspace_profile>(
      "update_workspace_profile", Mode::async, AppParam{}, Arg<std::int32_t>{"id"}, Arg<std::string>{"path"},
      Arg<std::string>{"name"}, Opt<std::string>{"systemPrompt"}, Opt<std::string>{"profileType"},
      Opt<std::string>{"remoteHost"}, Opt<std::uint16_t>{"remotePort"}, Opt<std::string>{"remoteUser"},
      Opt<std::string>{"remoteAuthMethod"}, Opt<std::string>{"remoteIdentityFile"},
      Opt<std::string>{"remoteWorkingDir"}, Opt<std::uint64_t>{"remoteMaxChannels"}));
  // Provider catalog and model access
  rows.push_back(command<&abort_request>("abort_request", Mode::async, WindowParam{}, Arg<std::string>{"messageId"},
                                         State<AppClient>{"appClient"}, State<ToolState>{"toolState"}));
  rows.push_back(command<&cancel_interaction>("cancel_interaction", Mode::async, AppParam{},
                                              State<AppClient>{"appClient"}, Arg<std::string>{"interactionId"}));
  rows.push_back(command<&get_all_models>("get_all_models", Mode::async, AppParam{}));
  rows.push_back(command<&get_interaction_status>("get_interaction_status", Mode::async, AppParam{},
                                                  State<AppClient>{"appClient"}, Arg<std::string>{"interactionId"}));
  rows.push_back(command<&get_model_cost>("get_model_cost", Mode::async, AppParam{}, Arg<std::string>{"modelId"},
                                          Arg<double>{"promptTokens"}, Arg<double>{"candidateTokens"},
                                          Opt<double>{"cachedTokens"}, Opt<std::string>{"tier"}));
  rows.push_back(command<&get_models>("get_models", Mode::async, AppParam{}, Arg<std::string>{"provider"}));
  rows.push_back(
      command<&get_provider_api_key>("get_provider_api_key", Mode::async, AppParam{}, Arg<std::string>{"providerId"}));
  rows.push_back(command<&get_providers>("get_providers", Mode::async, AppParam{}));
  // WindowParam fills the handler's unnamed second parameter; without it the later descriptors
  // would no longer line up with the signature.
  rows.push_back(command<&proxy_request>("proxy_request", Mode::async, AppParam{}, WindowParam{},
                                         Arg<ProxyRequest>{"req"}, ChannelParam{"onEvent"},
                                         State<AppClient>{"appClient"}));
  rows.push_back(command<&set_provider_api_key>("set_provider_api_key", Mode::async, AppParam{},
                                                Arg<std::string>{"providerId"}, Arg<std::string>{"key"}));
  // Request payloads and context window
  rows.push_back(command<&get_cw_state>("get_cw_state", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  // Agent loop and workflows
  rows.push_back(command<&extend_agent_loops>("extend_agent_loops", Mode::async, Arg<std::string>{"chatId"},
                                              Arg<std::uint32_t>{"count"}, State<ToolState>{"state"}));
  rows.push_back(command<&generate_chat_title>("generate_chat_title", Mode::async, AppParam{},
                                               State<AppClient>{"appClient"}, Arg<std::string>{"text"},
                                               Opt<std::string>{"chatModel"}, Opt<std::string>{"chatProvider"}));
  // `params` is a single object under one key, so new workflow options belong in
  // LaunchWorkflowParams and leave this row as it is. The same goes for run_agent_workflow.
  rows.push_back(command<&launch_workflow>("launch_workflow", Mode::async, AppParam{}, WindowParam{},
                                           State<AppClient>{"appClient"}, State<ToolState>{"toolState"},
                                           State<LiveTierState>{"liveTier"}, Arg<LaunchWorkflowParams>{"params"}));
  rows.push_back(command<&recalculate_cw_state>("recalculate_cw_state", Mode::async, AppParam{},
                                                Arg<std::string>{"chatId"}, Opt<std::string>{"model"},
                                                Opt<std::uint64_t>{"maxContextTokens"}));
  rows.push_back(command<&run_agent_workflow>("run_agent_workflow", Mode::async, AppParam{}, WindowParam{},
                                              State<AppClient>{"appClient"}, State<ToolState>{"toolState"},
                                              State<LiveTierState>{"liveTier"}, Arg<AgentWorkflowParams>{"params"}));
  rows.push_back(command<&test_title_generation_connection>("test_title_generation_connection", Mode::async, AppParam{},
                                                            State<AppClient>{"appClient"}, Arg<std::string>{"provider"},
                                                            Opt<std::string>{"model"}));
  // Tool executor
  rows.push_back(pending("call_mcp_tool", Mode::async, AppParam{}, Arg<std::string>{"name"},
                         Arg<nlohmann::json>{"args"}, Arg<std::string>{"workspacePath"},
                         Arg<std::int32_t>{"workspaceProfileId"}, Opt<std::string>{"chatId"},
                         State<ToolState>{"toolState"}));
}

} // namespace morvane::app::table
