/*
 * Settles the keys, profile, generation settings, calibration ratio and cost label of a run. Key
 * lookups go through RunCredentials, which loads the store at the first lookup and answers later
 * ones from memory. The overloads taking AppData build a RunCredentials of their own, so each such
 * call loads separately; passing one object along shares the load. resolve_api_key gives the run's
 * own key, resolve_request_key may replace it for the requests, and api_key_missing then judges
 * the result.
 */
#include "agent/setup.hpp"

#include <cmath>

#include "settings/credentials.hpp"
#include "settings/workspace_profiles.hpp"
#include "settings/workspace_settings.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

using providers::ProviderKind;

} // namespace

Result<std::optional<std::string>> RunCredentials::provider_key(const std::string& provider_id) {
  // The whole Result is kept, a failure included: once a load has failed, every later lookup on
  // this object reports the same error without trying again.
  if (!loaded_)
    loaded_ = user_settings::credentials::load(app_);
  if (!*loaded_)
    return tl::unexpected((*loaded_).error());
  const auto& keys = (*loaded_)->provider_api_keys;
  auto found = keys.find(provider_id);
  // A provider without an entry is a success holding nothing, which lets callers tell it from a
  // store that could not be read.
  if (found == keys.end())
    return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

std::string stored_key_or_empty(RunCredentials& credentials, const std::string& provider_id) {
  auto key = credentials.provider_key(provider_id);
  // The first test covers a failed load, the second a missing entry. Both become an empty string,
  // so a caller that must report the failure has to use provider_key itself.
  if (!key || !*key)
    return {};
  return **key;
}

std::string stored_key_or_empty(const user_settings::AppData& app, const std::string& provider_id) {
  RunCredentials credentials(app);
  return stored_key_or_empty(credentials, provider_id);
}

RequestKey resolve_api_key(const user_settings::AppData& app, const AgentWorkflowParams& params) {
  RunCredentials credentials(app);
  return resolve_api_key(credentials, params);
}

RequestKey resolve_api_key(RunCredentials& credentials, const AgentWorkflowParams& params) {
  // An explicit provider is looked up by its id alone; the model name decides only when no
  // provider was given.
  const providers::ProviderDef* provider =
      params.provider ? providers::get_provider(*params.provider)
                      : providers::get_provider(providers::resolve_provider_id(params.model, std::nullopt));
  if (provider) {
    // A provider that takes no stored key leaves both members empty and returns before the
    // credential store is touched.
    if (!provider->api_key_db_field || provider->id.empty())
      return {};
    return {provider->id, stored_key_or_empty(credentials, provider->id)};
  }
  // The id is filled in even when no key is stored, so a filled id does not prove that a key was
  // found.
  if (!params.openai_settings)
    return {"gemini", stored_key_or_empty(credentials, "gemini")};
  const auto* fallback = providers::get_default_fallback_provider();
  if (!fallback)
    return {};
  return {fallback->id, stored_key_or_empty(credentials, fallback->id)};
}

Result<RequestKey> resolve_request_key(const user_settings::AppData& app, const AgentWorkflowParams& params,
                                       const RequestKey& run_key) {
  RunCredentials credentials(app);
  return resolve_request_key(credentials, params, run_key);
}

Result<RequestKey> resolve_request_key(RunCredentials& credentials, const AgentWorkflowParams& params,
                                       const RequestKey& run_key) {
  if (!params.provider)
    return run_key;
  const auto* provider = providers::get_provider(*params.provider);
  // Unknown, Gemini-kind and keyless providers keep the run's key, and the store is not consulted
  // for them.
  if (!provider || provider->kind == ProviderKind::Gemini || !provider->api_key_db_field)
    return run_key;
  auto key = credentials.provider_key(provider->id);
  if (!key)
    return fail("Failed to get API key: {}", key.error().message);
  // Having no stored key is not an error here: the request key then carries the provider's id with
  // an empty key.
  return RequestKey{provider->id, key->value_or("")};
}

bool api_key_missing(const AgentWorkflowParams& params, const RequestKey& request_key) {
  const auto* provider = request_provider(params);
  // An unknown provider is held to the Gemini rule. One of another kind passes even with an empty
  // key.
  const bool gemini_kind = !provider || provider->kind == ProviderKind::Gemini;
  return gemini_kind && request_key.key.empty();
}

std::string summarizer_key(const user_settings::AppData& app, const std::optional<std::string>& summarization_provider,
                           const std::string& run_provider_id) {
  RunCredentials credentials(app);
  return summarizer_key(credentials, summarization_provider, run_provider_id);
}

std::string summarizer_key(RunCredentials& credentials, const std::optional<std::string>& summarization_provider,
                           const std::string& run_provider_id) {
  // A chosen summariser provider that is unknown gives an empty key; it does not fall back to the
  // run's provider.
  const auto* provider = providers::get_provider(summarization_provider ? *summarization_provider : run_provider_id);
  if (!provider || !provider->api_key_db_field)
    return {};
  return stored_key_or_empty(credentials, provider->id);
}

std::optional<semantic::WorkspaceProfile> run_profile(const user_settings::AppData& app,
                                                      std::optional<std::int32_t> profile_id) {
  if (!profile_id)
    return std::nullopt;
  auto found = user_settings::workspace_profiles::find_profile(app, *profile_id);
  if (!found)
    return std::nullopt;
  return std::move(*found);
}

// Each member is tested separately, so a run given only a temperature keeps it and takes the rest
// from the settings.
void fill_from_settings(AgentWorkflowParams& params, const workspace_settings::WorkspaceSettings& settings) {
  if (!params.thinking_level)
    params.thinking_level = json::thinking_level_from(settings.thinking_level);
  if (!params.thinking_summaries)
    params.thinking_summaries = json::thinking_summaries_from(settings.thinking_summaries);
  if (!params.temperature)
    params.temperature = settings.temperature;
  if (!params.max_output_tokens)
    params.max_output_tokens = settings.max_output_tokens;
  if (!params.stream)
    params.stream = settings.stream;
  // An empty tier in the settings means none was set, so the member stays unset instead of holding
  // an empty string.
  if (!params.service_tier && !settings.service_tier.empty())
    params.service_tier = settings.service_tier;
}

void fill_local_settings(AgentWorkflowParams& params, const workspace_settings::WorkspaceSettings& settings) {
  // Local settings are taken whole or not at all: if the run brought its own, no single member is
  // filled in from the workspace.
  if (params.ollama_settings || !settings.ollama_settings)
    return;
  const auto& local = *settings.ollama_settings;
  // The values are passed by position, so their order here must follow that of
  // LocalProviderSettings.
  params.ollama_settings = LocalProviderSettings{local.base_url,    local.num_ctx, local.top_k,     local.top_p,
                                                 local.num_predict, local.num_gpu, local.keep_alive};
}

std::optional<double> starting_calibration_ratio(const std::optional<nlohmann::json>& stored_state,
                                                 std::optional<double> parameter) {
  std::optional<double> ratio = parameter;
  if (stored_state && stored_state->is_object()) {
    auto found = stored_state->find("calibrationRatio");
    // A stored number replaces the parameter before the range is checked. With 150 stored and a
    // parameter of 1.2 the result is none, not 1.2; with a stored string the 1.2 stays.
    if (found != stored_state->end() && found->is_number())
      ratio = found->get<double>();
  }
  // Both bounds are exclusive: 0 and 100 are refused, 99.5 is kept.
  if (ratio && std::isfinite(*ratio) && *ratio > 0 && *ratio < 100)
    return ratio;
  return std::nullopt;
}

CostLabel cost_label(const AgentWorkflowParams& params) {
  const auto* provider = providers::get_provider(providers::resolve_provider_id(
      params.model, params.provider ? std::optional<std::string_view>(*params.provider) : std::nullopt));
  // A model or provider the catalog does not know still gets a label, with energy billing off.
  if (!provider)
    return CostLabel{"sse_comment", false};
  return CostLabel{provider->id, provider->energy_billing};
}

} // namespace morvane::commands::agent::orchestrator
