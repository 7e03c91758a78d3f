/*
 * Settles what a run tells the model before it starts: the system prompt and the tool list, both
 * written back into the AgentWorkflowParams passed in. apply_system_prompt completes a prompt that
 * was sent or builds one, and apply_tool_list does the same for the tool schema.
 * system_instruction reads both results, so it gives the full text only after the other two have
 * run. The mode string splits the paths: "regular" is a plain chat, any other value counts as an
 * agent mode.
 */
#include "agent/system_prompt_tools.hpp"

#include <cmath>

#include "agent/log_target.hpp"
#include "agent/tool_catalogue.hpp"
#include "logging/log.hpp"
#include "mcp/client_state.hpp"
#include "mcp/servers_file.hpp"
#include "settings/skills.hpp"
#include "settings/system_prompt.hpp"
#include "settings/workspace_settings.hpp"
#include "skills/tool_definitions.hpp"
#include "system/connectivity.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

// The heading in this text is what kSkillsMarker matches. Change both together, or a prompt that
// already holds the block would get it a second time.
constexpr std::string_view kSkillsBlock =
    "\n## Agent Skills\nThe following skills (if any are listed in <available_skills>) provide specialized "
    "instructions for specific tasks.\nWhen a task matches a skill's description, you MUST call the `activate_skill` "
    "tool with the skill's `name` before proceeding with that workflow.\nDo NOT guess skill contents \xE2\x80\x94 "
    "load them via `activate_skill`.\nYou may call `list_skills` to refresh the catalog.\nWhen a skill references "
    "relative paths (scripts/, references/, assets/), resolve them against the skill directory returned in the "
    "activation result and use absolute paths in tool calls.\nRe-activate a skill if its instructions were lost "
    "after context compression.\n";

constexpr std::string_view kToolNudge =
    "\n\nCRITICAL: You have tools available. When you need to use one or more tools, you MUST emit structured "
    "function_call responses (with \"name\" and \"arguments\" fields in the tool_calls array). You MAY emit multiple "
    "function_call objects in a single response when actions are independent (no data dependency between them). Do "
    "NOT write tool calls as text (e.g., do NOT write \"[Using tools: read_file...]\"). Tool calls MUST be structured "
    "JSON function_call objects, not plain text.";

using skills::registry::SkillRegistry;

// Skill definitions pass through the same conversion as catalogue entries, so one without a string
// "name" is dropped here too.
void append_skill_tools(nlohmann::json& list) {
  for (const auto& tool : ::morvane::skills::tool_definitions())
    if (auto converted = to_function_shape(tool))
      list.push_back(std::move(*converted));
}

// JSON has no NaN or infinity, so such a value becomes an explicit null, while 48.5 stays a
// number.
nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nullptr;
}

// The tools of the connected MCP servers the run's workspace profile has switched on (every enabled server when
// the run has no profile). A server list that cannot be read leaves the profile's switches unknown, so the run is
// offered no MCP tools rather than tools of servers the profile may have switched off.
std::vector<mcp_client::manager::RemoteToolSchema> mcp_tools(RunServices& services, const AgentWorkflowParams& params) {
  auto state = services.app.try_state<mcp_client::McpClientState>();
  auto connectivity = services.app.try_state<connectivity::ConnectivityState>();
  if (!state || !state->manager || !connectivity)
    return {};
  // No set and an empty set mean different things: without a profile no filter is handed on, while
  // a profile with nothing switched on hands on an empty set.
  std::optional<std::set<std::string>> enabled;
  if (params.workspace_profile_id) {
    auto switches = user_settings::mcp_servers::get_profile_enabled_map(services.data, *params.workspace_profile_id);
    if (!switches) {
      logger::warn(kOrchestratorLogTarget, "[WorkspaceSettings] Failed to get profile MCP server enabled state: {}",
                   switches.error().message);
      return {};
    }
    // The set must exist before the ids are collected, so that a profile with no enabled server
    // still filters.
    enabled.emplace();
    user_settings::mcp_servers::collect_enabled_ids(*switches, *enabled);
  }
  return state->manager->get_all_remote_tools(connectivity->is_online(), enabled);
}

} // namespace

void apply_system_prompt(RunServices& services, AgentWorkflowParams& params,
                         const std::optional<semantic::WorkspaceProfile>& profile) {
  // Stays null when the run has no app or the app holds no registry; the steps below then skip the
  // reload and the skill listing.
  auto registry = services.app ? services.app.try_state<SkillRegistry>() : nullptr;
  if (params.mode != "regular") {
    // Reloaded for the run's workspace before the registry is read below. The result is discarded,
    // so a failed reload does not stop the set-up.
    if (registry)
      (void)skills::reload_skills(registry.get(), params.workspace_path);
    if (!params.system_prompt) {
      params.system_prompt = workspace_settings::build_system_prompt_with_workspace(profile, true, registry.get());
    } else if (params.system_prompt->find(kSkillsMarker) == std::string::npos) {
      *params.system_prompt += kSkillsBlock;
      // The catalogue follows the block that refers to it. When listing fails or gives nothing,
      // the block stands alone, which its wording "if any are listed" allows for.
      if (registry) {
        auto listed = skills::list_skills(registry.get(), std::nullopt);
        if (listed) {
          std::string catalogue = skills::registry::format_skills_catalog_xml(std::move(*listed));
          if (!catalogue.empty())
            *params.system_prompt += "\n" + catalogue + "\n";
        }
      }
    }
  } else if (!params.system_prompt) {
    params.system_prompt = workspace_settings::build_system_prompt_with_workspace(profile, false, nullptr);
  }
  // From here on the mode no longer matters: a plain chat on a remote profile gets the remote
  // block as well.
  if (!profile || profile->type != "remote")
    return;
  // Keeps the block from appearing twice, whether the marker came with the sent prompt or from the
  // prompt built above.
  if (params.system_prompt && params.system_prompt->find(kRemoteMarker) != std::string::npos)
    return;
  const auto& remote = *profile;
  // Fields the profile leaves unset are described as system "unknown", directory "/root" and user
  // "root".
  std::string block = workspace_settings::build_remote_workspace_prompt(remote.remote_os.value_or("unknown"),
                                                                        remote.remote_working_dir.value_or("/root"),
                                                                        remote.remote_user.value_or("root"));
  params.system_prompt = params.system_prompt.value_or("") + "\n\n" + block;
}

void apply_tool_list(RunServices& services, AgentWorkflowParams& params,
                     const workspace_settings::WorkspaceSettings& settings) {
  const bool agent_mode = params.mode != "regular";
  // A non-empty list that was sent wins over assembly. A null or an empty array falls through and
  // is treated as no list.
  if (params.tools_schema.is_array() && !params.tools_schema.empty()) {
    if (!agent_mode)
      return;
    // One entry named "activate_skill" is taken as proof that the skill tools are already in the
    // list, so they are not added again.
    for (const auto& tool : params.tools_schema)
      if (tool.is_object() && tool.contains("name") && tool["name"] == "activate_skill")
        return;
    append_skill_tools(params.tools_schema);
    return;
  }
  // Without these two states nothing is assembled, not even the built-in tools, and tools_schema
  // keeps the value it came with.
  if (!services.app || !services.app.try_state<mcp_client::McpClientState>() ||
      !services.app.try_state<connectivity::ConnectivityState>())
    return;
  nlohmann::json list = nlohmann::json::array();
  // A prefix test: "gemini/x" matches, "other/gemini/x" does not. These entries are pushed
  // directly because they have no "name", and to_function_shape would drop them. They are offered
  // in every mode.
  if (params.model.rfind("gemini/", 0) == 0) {
    const auto& config = settings.tools_config;
    if (!config.google_search.search_types.empty())
      list.push_back({{"type", "google_search"}, {"search_types", config.google_search.search_types}});
    if (config.code_execution)
      list.push_back({{"type", "code_execution"}});
    if (config.url_context)
      list.push_back({{"type", "url_context"}});
    if (config.google_maps.enabled) {
      nlohmann::json maps{{"type", "google_maps"}};
      // Coordinates are sent only with the override; otherwise the entry holds its type alone.
      if (config.google_maps.use_override) {
        maps["latitude"] = finite_or_null(config.google_maps.latitude);
        maps["longitude"] = finite_or_null(config.google_maps.longitude);
      }
      list.push_back(std::move(maps));
    }
  }
  // A plain chat is offered only the few tools whose rows say so: each tool is looked at where it lies, so the
  // catalogue is not copied whole for every run to keep two of its entries.
  const auto offer = [&](const nlohmann::json& tool) {
    if (!agent_mode) {
      // A value that is not an object counts as having no name. The string check has to come
      // before get_ref, which throws on another type.
      const auto name = tool.is_object() ? tool.find("name") : tool.end();
      if (name == tool.end() || !name->is_string() ||
          !services.tools->find_tool(name->get_ref<const std::string&>()).traits.offered_outside_agent_mode)
        return;
    }
    if (auto converted = to_function_shape(tool))
      list.push_back(std::move(*converted));
  };
  // Held in a local that is not const, so the loop below can move the names, descriptions and
  // schemas out. In a plain chat these tools pass the same trait test as the built-in ones.
  auto remote = mcp_tools(services, params);
  for (const auto& tool : builtin_tool_catalogue())
    offer(tool);
  for (auto& tool : remote)
    offer({{"name", std::move(tool.name)},
           {"description", std::move(tool.description)},
           {"inputSchema", std::move(tool.input_schema)}});
  if (agent_mode)
    append_skill_tools(list);
  // An empty result leaves tools_schema untouched instead of replacing it with an empty array.
  if (!list.empty())
    params.tools_schema = std::move(list);
}

std::string system_instruction(const AgentWorkflowParams& params) {
  // The default stands in only for a missing prompt; one that is present but empty is kept. The
  // reminder goes into this copy and not into params, so repeated calls do not pile it up.
  std::string instruction = params.system_prompt.value_or(std::string(kDefaultSystemInstruction));
  if (params.mode != "regular" && params.tools_schema.is_array() && !params.tools_schema.empty())
    instruction += kToolNudge;
  return instruction;
}

} // namespace morvane::commands::agent::orchestrator
