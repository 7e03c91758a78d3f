#pragma once

// The built-in provider catalog as the rest of the core reads it: the providers in catalog order, the global model
// registry by bare model id, and the per-provider model overrides by "<provider id>/<model id>".
//
// Every store is built from the embedded documents on the first call that needs it (concurrent first callers wait
// for one build) and then lives, unchanged, until the process ends: the references handed out stay valid and are
// read without locks. A document that does not parse is logged once and left out; nothing here ever fails.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "providers/model_records.hpp"

namespace morvane::providers {

// The request dialect a provider speaks: the Gemini Interactions API, an OpenAI-compatible chat-completions endpoint,
// or the OpenAI Responses API.
enum class ProviderKind : std::uint8_t { Gemini, OpenaiCompat, OpenaiResponses };

// "gemini", "openai_compat", "openai_responses".
std::string_view kind_name(ProviderKind kind);

// One provider of the catalog.
struct ProviderDef {
  std::string id;
  std::string display_name;
  std::string description;
  std::string icon;
  ProviderKind kind = ProviderKind::OpenaiCompat;
  // Use base_url() of "providers/endpoints.hpp" to reach the provider: it honours the environment's override.
  std::optional<std::string> base_url;
  // Present when the provider needs an API key. Keys are stored under `id`, never under this name, so two providers
  // naming the same field still keep separate keys.
  std::optional<std::string> api_key_db_field;
  std::optional<std::string> models_endpoint;
  std::optional<std::string> default_model;
  std::vector<std::string> supported_service_tiers;
  // How the provider reports a request's cost in its stream; not interpreted here.
  std::string cost_format;
  bool energy_billing = false;
  // Sent with every chat request; "{chat_id}" in a value stands for the chat's id. Pair order carries no meaning.
  std::vector<std::pair<std::string, std::string>> custom_headers;
  // Where a new user gets a key (empty when the catalog names no page), and whether the provider is listed first.
  std::string key_url;
  bool popular = false;
};

// A model's provider-independent properties, from the global registry.
struct RegistryModel {
  std::string display_name;
  std::string description;
  std::uint64_t context_length = 0;
  std::optional<std::uint64_t> max_output_tokens;
  ThinkingMode thinking = ThinkingMode::None;
  std::vector<ThinkingLevel> thinking_levels;
  bool tools = true;
  bool streaming = true;
  bool system_role = true;
  bool reasoning = false;
  bool reasoning_effort = false;
  bool vision = false;
  bool json_mode = false;
  double temperature_min = 0.0;
  double temperature_max = 2.0;
};

// The capability flags of a catalog entry: the plain ones always hold a value; the optional ones distinguish "not
// said" from false.
using OverrideFlags = CapabilityFlags<bool, std::optional<bool>>;

// A provider's corrections and prices for one of its models.
struct ModelOverride : OverrideFlags {
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<ModelPricing> pricing;
  PricingSource pricing_source = PricingSource::Estimated;
  std::optional<ThinkingMode> thinking;
  // Absent when the document lists no levels; present and possibly empty when it lists only unknown ones.
  std::optional<std::vector<ThinkingLevel>> thinking_levels;
  bool is_chat = true;
  std::optional<std::uint64_t> max_context_length;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> max_images;
};

namespace detail {
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
} // namespace detail

// Bare model id -> registry entry.
using RegistryMap = std::unordered_map<std::string, RegistryModel, detail::TextHash, std::equal_to<>>;

// The per-provider overrides under "<provider id>/<model id>", matched by exact bytes only. Walking it visits the
// entries in catalog order (documents in order, models in document order); a repeated key keeps the place of its
// first entry and the value of its last.
class OverrideTable {
public:
  using Entry = std::pair<std::string, ModelOverride>;

  const ModelOverride* find(std::string_view key) const;
  // Inserts, or replaces the value stored under an existing key.
  void insert(std::string key, ModelOverride value);
  void reserve(std::size_t count);

  std::size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, detail::TextHash, std::equal_to<>> index_;
};

// The catalog's providers in catalog order.
const std::vector<ProviderDef>& provider_list();

// The provider whose id equals `id` exactly (case-sensitive), or null.
const ProviderDef* get_provider(std::string_view id);

// The catalog id of a model's provider: the explicit provider when the catalog holds it, else the first provider (in
// catalog order) whose id and a slash begin `model_id`, else "gemini". The text lives as long as the process.
std::string_view resolve_provider_id(std::string_view model_id, std::optional<std::string_view> explicit_provider);

// The provider used in place of one the catalog does not hold: the first, in catalog order, that is not of the
// Gemini kind and has both a key field and a default model; null when none qualifies.
const ProviderDef* get_default_fallback_provider();
// The same choice over any provider list.
const ProviderDef* first_fallback_provider(const std::vector<ProviderDef>& providers);

namespace registry {
// The override table, built on first use.
const OverrideTable& load_overrides();
// The override stored under exactly `key`, or null.
const ModelOverride* get_override(std::string_view key);
} // namespace registry

namespace global_registry {
// The registry entry of exactly `model_id`, or null.
const RegistryModel* get_model_info(std::string_view model_id);
// The registry entry's context length, or none.
std::optional<std::uint64_t> get_context_length(std::string_view model_id);
// The part after the first slash ("a/b/c" -> "b/c", "x/" -> ""), or the whole id when it holds none.
std::string_view strip_provider_prefix(std::string_view model_id);
} // namespace global_registry

} // namespace morvane::providers
