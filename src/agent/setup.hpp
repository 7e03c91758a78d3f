#pragma once

// The provider, keys and settings of one agent run, settled before its first request.
//
// A stored provider key leaves the machine only towards the base URL of the provider it was stored for (the
// catalog's, or its MORVANE_BASE_URL_<ID> replacement). An address the interface supplies (OpenAI-compatible
// settings, a local server address) is sent only the key supplied with it, or none.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/provider_request.hpp"
#include "agent/run_params.hpp"
#include "core/error.hpp"
#include "providers/catalog.hpp"
#include "settings/credentials.hpp"
#include "settings/settings_dir.hpp"
#include "settings/workspace_profile.hpp"

namespace morvane::commands::workspace_settings {
struct WorkspaceSettings;
}

namespace morvane::commands::agent::orchestrator {

// The credential store as one run reads it: read and decrypted at the first key asked for, then kept for the run's
// other lookups, so that setting a run up reads the file once (a key stored meanwhile is the next run's).
class RunCredentials {
public:
  explicit RunCredentials(const user_settings::AppData& app) : app_(app) {}
  // The stored key of `provider_id` (none when none is stored), or the store's failure to be read.
  Result<std::optional<std::string>> provider_key(const std::string& provider_id);

private:
  const user_settings::AppData& app_;
  std::optional<Result<user_settings::Credentials>> loaded_;
};

// The stored key of `provider_id`; empty when none is stored or the store cannot be read.
std::string stored_key_or_empty(const user_settings::AppData& app, const std::string& provider_id);
std::string stored_key_or_empty(RunCredentials& credentials, const std::string& provider_id);

// The key the run's window and summariser know as the run's own: the key of the provider chosen (or named by the
// model), with the provider id it was looked up for; both empty when no lookup took place. An unknown explicit
// provider falls back to the stored key of "gemini", or with OpenAI-compatible settings to the default fallback
// provider's (the request building sends a key only to the provider it belongs to).
RequestKey resolve_api_key(const user_settings::AppData& app, const AgentWorkflowParams& params);
RequestKey resolve_api_key(RunCredentials& credentials, const AgentWorkflowParams& params);

// The key the run's requests carry (see RequestKey): the run's own key, except for an explicitly chosen keyed
// OpenAI-kind provider, whose stored key is looked up once more. Fails only with "Failed to get API key: {}" when the
// credential store cannot be read for such a provider.
Result<RequestKey> resolve_request_key(const user_settings::AppData& app, const AgentWorkflowParams& params,
                                       const RequestKey& run_key);
Result<RequestKey> resolve_request_key(RunCredentials& credentials, const AgentWorkflowParams& params,
                                       const RequestKey& run_key);

// The check before the first request: a provider of kind gemini (or one the catalog does not know) without a key.
bool api_key_missing(const AgentWorkflowParams& params, const RequestKey& request_key);

// The summariser's provider key: the stored key of the chosen summariser provider (the run's provider when none is
// chosen), never another provider's.
std::string summarizer_key(const user_settings::AppData& app, const std::optional<std::string>& summarization_provider,
                           const std::string& run_provider_id);
std::string summarizer_key(RunCredentials& credentials, const std::optional<std::string>& summarization_provider,
                           const std::string& run_provider_id);

// The run's workspace profile, read once for its set-up: the system prompt, its remote block and nothing else of the
// set-up read it again. None when the run names no profile or it cannot be found or read: the run then goes on as
// one without a profile.
std::optional<semantic::WorkspaceProfile> run_profile(const user_settings::AppData& app,
                                                      std::optional<std::int32_t> profile_id);

// Fills every generation member the run was not given from the workspace settings; given members stay.
void fill_from_settings(AgentWorkflowParams& params, const workspace_settings::WorkspaceSettings& settings);
// The local server's settings, filled after the system prompt.
void fill_local_settings(AgentWorkflowParams& params, const workspace_settings::WorkspaceSettings& settings);

// The calibration ratio a run starts with: the stored one when it is a number, else the parameter's; applied only
// when finite and within (0, 100).
std::optional<double> starting_calibration_ratio(const std::optional<nlohmann::json>& stored_state,
                                                 std::optional<double> parameter);

// The label handed to the per-response cost extraction.
struct CostLabel {
  std::string provider;
  bool energy_billing = false;
};
CostLabel cost_label(const AgentWorkflowParams& params);

} // namespace morvane::commands::agent::orchestrator
