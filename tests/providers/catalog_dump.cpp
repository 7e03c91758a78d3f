// Writes the embedded catalog texts and what the loader made of them as one JSON object on standard output, for
// catalog_check.py to compare with an independent reading of the same texts.

#include <iostream>

#include <nlohmann/json.hpp>

#include "providers/catalog.hpp"
#include "providers/yaml_loader.hpp"

namespace {

using nlohmann::json;
using namespace morvane::providers;

// Gathers the embedded texts, the providers, the overrides and the registry into one JSON value in
// main, with a converter for each type, and prints it in one go. Absent optionals are written as
// null and not left out, which keeps "not stated" apart from zero, false and empty. Enumerations
// are written by name, so the reader needs none of the numeric values. Sequence matters only for
// the overrides, whose order is written as a separate array because a JSON object here sorts its
// keys.
template <class T> json optional(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Starts from an explicit array, so an empty list comes out as [] and not as null. For an override
// the two mean different things.
json levels(const std::vector<ThinkingLevel>& values) {
  json out = json::array();
  for (ThinkingLevel level : values)
    out.push_back(json_enum(ThinkingLevel{}).name_of(level));
  return out;
}

std::string thinking_name(ThinkingMode mode) {
  return std::string(json_enum(ThinkingMode{}).name_of(mode));
}

// Passes on the texts as embedded in the program, so the other reader can work from the same input
// as the loader.
json documents(std::span<const CatalogDocument> set) {
  json out = json::array();
  for (const CatalogDocument& document : set)
    out.push_back({{"name", document.name}, {"text", document.text}});
  return out;
}

json provider(const ProviderDef& p) {
  // Created as an object so that a provider without headers gives {} and not null.
  json headers = json::object();
  for (const auto& [name, value] : p.custom_headers)
    headers[name] = value;
  // Each element is a pair that begins with a string, which is what makes nlohmann::json build an
  // object from the list and not an array. An element of another shape would turn the whole result
  // into an array.
  return {{"id", p.id},
          {"display_name", p.display_name},
          {"description", p.description},
          {"icon", p.icon},
          {"kind", kind_name(p.kind)},
          {"base_url", optional(p.base_url)},
          {"api_key_db_field", optional(p.api_key_db_field)},
          {"models_endpoint", optional(p.models_endpoint)},
          {"default_model", optional(p.default_model)},
          {"supported_service_tiers", p.supported_service_tiers},
          {"cost_format", p.cost_format},
          {"energy_billing", p.energy_billing},
          {"custom_headers", headers},
          {"key_url", p.key_url},
          {"popular", p.popular}};
}

json pricing(const std::optional<ModelPricing>& p) {
  // An override without prices gives null as a whole. A free one gives an object with zeros, so
  // the two stay distinct in the output.
  if (!p)
    return nullptr;
  return {{"input_per_million", p->input_per_million},
          {"output_per_million", p->output_per_million},
          {"cached_input_per_million", p->cached_input_per_million},
          {"cached_output_per_million", optional(p->cached_output_per_million)},
          {"currency", p->currency},
          {"long_context_input_per_million", optional(p->long_context_input_per_million)},
          {"long_context_output_per_million", optional(p->long_context_output_per_million)},
          {"long_context_cached_input_per_million", optional(p->long_context_cached_input_per_million)},
          {"long_context_threshold", optional(p->long_context_threshold)}};
}

// The thinking mode and levels do not go through optional(), because they have to be turned into
// names first. Their null case is therefore written out by hand: absent levels give null, an empty
// list gives [].
json override_entry(const ModelOverride& o) {
  return {{"display_name", optional(o.display_name)},
          {"description", optional(o.description)},
          {"pricing", pricing(o.pricing)},
          {"pricing_source", json_enum(PricingSource{}).name_of(o.pricing_source)},
          {"thinking", o.thinking ? json(thinking_name(*o.thinking)) : json(nullptr)},
          {"thinking_levels", o.thinking_levels ? levels(*o.thinking_levels) : json(nullptr)},
          {"search", o.search},
          {"caching", o.caching},
          {"structured", o.structured},
          {"tiers", o.tiers},
          {"code_execution", o.code_execution},
          {"url_context", o.url_context},
          {"google_maps", o.google_maps},
          {"computer_use", o.computer_use},
          {"image_generation", o.image_generation},
          {"audio_output", o.audio_output},
          {"tools", optional(o.tools)},
          {"vision", optional(o.vision)},
          {"streaming", optional(o.streaming)},
          {"system_role", optional(o.system_role)},
          {"reasoning", optional(o.reasoning)},
          {"reasoning_effort", optional(o.reasoning_effort)},
          {"json_mode", optional(o.json_mode)},
          {"developer_role", optional(o.developer_role)},
          {"is_chat", o.is_chat},
          {"max_context_length", optional(o.max_context_length)},
          {"max_output_tokens", optional(o.max_output_tokens)},
          {"max_images", optional(o.max_images)}};
}

// Thinking and its levels are plain fields here, so a mode name and an array are written for each
// entry and null does not occur for them.
json registry_entry(const RegistryModel& m) {
  return {{"display_name", m.display_name},
          {"description", m.description},
          {"context_length", m.context_length},
          {"max_output_tokens", optional(m.max_output_tokens)},
          {"thinking", thinking_name(m.thinking)},
          {"thinking_levels", levels(m.thinking_levels)},
          {"tools", m.tools},
          {"streaming", m.streaming},
          {"system_role", m.system_role},
          {"reasoning", m.reasoning},
          {"reasoning_effort", m.reasoning_effort},
          {"vision", m.vision},
          {"json_mode", m.json_mode},
          {"temperature_min", m.temperature_min},
          {"temperature_max", m.temperature_max}};
}

} // namespace

int main() {
  json out;
  out["documents"] = {{"providers", documents(builtin_provider_documents())},
                      {"registry", documents(builtin_registry_documents())}};
  out["providers"] = json::array();
  for (const ProviderDef& p : provider_list())
    out["providers"].push_back(provider(p));
  // Set before the loop so that an empty table would still be written as {}. A default json value
  // is null. The same is done for the array and for the registry.
  out["overrides"] = json::object();
  out["override_order"] = json::array();
  for (const auto& [key, entry] : registry::load_overrides()) {
    out["overrides"][key] = override_entry(entry);
    // The object filled on the line before keeps its keys sorted, so the order in which the loader
    // holds the overrides would be lost without this list.
    out["override_order"].push_back(key);
  }
  out["registry"] = json::object();
  for (const auto& [id, entry] : yaml_loader::load_registry())
    out["registry"][id] = registry_entry(entry);
  // Written as one line after everything is built. With its default settings dump() throws on text
  // that is not valid UTF-8, in which case no partial object has been printed.
  std::cout << out.dump() << "\n";
  return 0;
}
