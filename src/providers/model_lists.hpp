#pragma once

// The providers' live model lists, merged with the global registry and the catalog's overrides into the ModelInfo
// records the interface and the agent loop read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "providers/catalog.hpp"
#include "providers/model_records.hpp"
#include "settings/settings_dir.hpp"
#include "json/numbers.hpp"

namespace morvane::providers {

namespace registry {
// Copies an override's capability settings: its thinking mode and levels when stated, its catalog-only features
// (search, caching, ...) always, and the flags a live list also reports (tools, vision, ...) only when stated.
void apply_override_capabilities(ModelCapabilities& capabilities, const ModelOverride& model_override);
} // namespace registry

namespace commands {

// The number readers the usage and price code shares (they live with the JSON engine, below storage).
using morvane::json::as_f64_or_string;
using morvane::json::first_json_number;

// One entry of a provider's live list, in the provider's words.
struct FetchedModel {
  // Never empty; for the Gemini API without its "models/" prefix.
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_output_tokens;
  // Per dialect: the local server's {"capabilities", "has_tools", "has_thinking", "has_vision"}; the Gemini entry as
  // received; for OpenAI-compatible lists the capability booleans, "pricing" (per million, null when unknown),
  // "max_images", "deprecated" and "deprecated_message".
  nlohmann::json attributes;
  bool thinking = false;
  bool caching = false;
  bool is_chat = false;
};

// How many pages of the Gemini model list are read at most.
inline constexpr int kMaxGeminiPages = 50;

// Asks `provider` for its live list in its dialect: the Gemini API (kind gemini), an OpenAI-compatible list (a keyed
// provider of another kind; `key` present and not empty), or the local Ollama server (an unkeyed one). Each fetch
// has its own HTTP client: 5 seconds per request for the local server, 10 for the others. The local server being
// down or answering an error status gives an empty list. Failures: "Gemini API key required", "Gemini API error:
// {status}", "API error: {status}", "No base URL for provider", the HTTP client's text, the JSON reader's text.
Result<std::vector<FetchedModel>> fetch_models(const ProviderDef& provider, const std::optional<std::string>& key,
                                               const CancellationToken& token = never_cancelled());

// One ModelInfo per fetched entry, in order: the provider's words, then the registry's where they are silent, then
// the catalog override of "<provider>/<id>", then free or estimated prices when none are known.
std::vector<ModelInfo> merge_models(const ProviderDef& provider, std::vector<FetchedModel> fetched);

// A model known from the catalog alone, `key` being "<provider>/<model id>".
ModelInfo model_from_override(const ProviderDef& provider, std::string_view key, const ModelOverride& model_override);

// Every catalog model of `provider`, in the override table's order.
std::vector<ModelInfo> get_static_only_models(const ProviderDef& provider);

// Command get_models: the provider's merged live list followed by its catalog models the list lacks; the result
// also replaces the provider's entries in the model cache. A keyed provider without a stored key answers its catalog
// models only, sends nothing and leaves the cache alone. A failed fetch counts as an empty list.
// Failures: "Unknown provider: {}", "Failed to get API key: {}".
Result<std::vector<ModelInfo>> get_models(const user_settings::AppData& app, std::string_view provider_id,
                                          const CancellationToken& token = never_cancelled());

// As get_models for one provider record, never failing (an unreadable key counts as none) and leaving the cache.
std::vector<ModelInfo> get_models_for_provider(const user_settings::AppData& app, const ProviderDef& provider,
                                               const CancellationToken& token = never_cancelled());

// Command get_all_models: every provider's list, asked of all providers at once, concatenated in catalog order.
std::vector<ModelInfo> get_all_models(const user_settings::AppData& app,
                                      const CancellationToken& token = never_cancelled());

// The same over any provider list (the catalog's in the command).
std::vector<ModelInfo> get_all_models(const user_settings::AppData& app, const std::vector<ProviderDef>& providers,
                                      const CancellationToken& token = never_cancelled());

} // namespace commands
} // namespace morvane::providers
