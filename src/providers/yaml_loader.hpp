#pragma once

// The catalog's YAML documents: their records as written, the strict reader, the conversions to the runtime records
// of "providers/catalog.hpp", and the builders of the catalog stores.
//
// Reading rules shared by every record: keys match exactly; a key the record does not define is skipped with its
// value; a defined key given twice fails with "duplicate field `{}`", a required one missing with "missing field
// `{}`"; a value of the wrong YAML type fails with "invalid type: {found}, expected {wanted}". Failure texts carry
// the path inside the document when nested ("models[3].pricing: ...") and end with " at line L column C".
// Vocabulary values (kind, thinking, levels, pricing source, billing) never fail: unknown ones take a fallback.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "providers/catalog.hpp"
#include "providers/catalog_documents.hpp"

namespace morvane::providers::yaml_loader {

// A provider's price block, per million tokens.
struct PricingYaml {
  double input_per_million = 0;
  double output_per_million = 0;
  double cached_input_per_million = 0;
  std::optional<double> cached_output_per_million;
  std::string currency;
  std::optional<double> long_context_input_per_million;
  std::optional<double> long_context_output_per_million;
  std::optional<double> long_context_cached_input_per_million;
  std::optional<std::uint64_t> long_context_threshold;
};

// One element of a provider document's `models`.
struct ProviderModelOverrideYaml : OverrideFlags {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<PricingYaml> pricing;
  std::optional<std::string> pricing_source;
  bool is_chat = true;
  std::optional<std::string> thinking;
  std::vector<std::string> thinking_levels;
  std::optional<std::uint64_t> max_context_length;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> max_images;
};

// One provider document.
struct ProviderYaml {
  std::string id;
  std::string display_name;
  std::string description;
  std::string icon;
  std::string kind;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key_db_field;
  std::optional<std::string> models_endpoint;
  std::optional<std::string> default_model;
  std::vector<std::string> supported_service_tiers;
  std::string cost_format;
  std::string cost_billing;
  // In document order; a header named twice keeps its later value.
  std::vector<std::pair<std::string, std::string>> custom_headers;
  std::optional<std::string> key_url;
  bool popular = false;
  std::vector<ProviderModelOverrideYaml> models;
};

// One entry of a registry document.
struct ModelEntryYaml {
  std::string id;
  std::string display_name;
  std::uint64_t context_length = 0;
  std::optional<std::uint64_t> max_output_tokens;
  std::string thinking;
  std::vector<std::string> thinking_levels;
  bool tools = true;
  bool streaming = true;
  bool system_role = true;
  bool reasoning = false;
  bool reasoning_effort = false;
  bool vision = false;
  bool json_mode = false;
  double temperature_min = 0.0;
  double temperature_max = 2.0;
  std::string description;
};

// One registry document.
struct ModelRegistryYaml {
  std::vector<ModelEntryYaml> models;
};

// "USD", the currency of a price block that names none.
std::string default_currency();

// Lower-cased first; "basic" and "full" are recognised, everything else is none.
ThinkingMode parse_thinking_mode(std::string_view text);
// Lower-cased first; "minimal", "low", "medium", "high" and "max" are recognised, everything else gives none.
std::optional<ThinkingLevel> parse_thinking_level(std::string_view text);

Result<ProviderYaml> read_provider_document(std::string_view text);
Result<ModelRegistryYaml> read_registry_document(std::string_view text);

ProviderDef provider_from_yaml(const ProviderYaml& document);
ModelOverride override_from_yaml(const ProviderModelOverrideYaml& entry);
RegistryModel registry_model_from_yaml(const ModelEntryYaml& entry);

// Builders over any document set, in order. A document that fails is logged at error level and left out.
std::vector<ProviderYaml> parse_provider_documents(std::span<const CatalogDocument> documents);
RegistryMap build_registry(std::span<const CatalogDocument> documents);
std::vector<ProviderDef> build_provider_list(const std::vector<ProviderYaml>& documents);
OverrideTable build_overrides(const std::vector<ProviderYaml>& documents);

// The built-in provider documents that parsed, in catalog order; built on first use.
const std::vector<ProviderYaml>& load_providers();
// The built-in global registry; built on first use.
const RegistryMap& load_registry();

} // namespace morvane::providers::yaml_loader
