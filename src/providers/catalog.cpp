/*
 * Answers lookups over provider data that yaml_loader parses and builds. The provider list and the
 * override table each sit in a function-local static here, while the model registry is fetched
 * from yaml_loader on each lookup. Provider searches scan the list from the front, so catalog
 * order decides which match wins. Overrides go through a hash index that holds positions in an
 * ordered vector.
 */
#include "providers/catalog.hpp"

#include "providers/yaml_loader.hpp"

namespace morvane::providers {

std::string_view kind_name(ProviderKind kind) {
  switch (kind) {
  case ProviderKind::Gemini:
    return "gemini";
  case ProviderKind::OpenaiResponses:
    return "openai_responses";
  case ProviderKind::OpenaiCompat:
    break;
  }
  // OpenaiCompat breaks out to this return, so a value outside the enum gets a name too.
  return "openai_compat";
}

const ModelOverride* OverrideTable::find(std::string_view key) const {
  const auto it = index_.find(key);
  // The pointer leads into `entries_`, so a later insert that grows the vector invalidates it.
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void OverrideTable::insert(std::string key, ModelOverride value) {
  if (const auto it = index_.find(key); it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  // The index records the position the entry is about to take, so the size must be read before the
  // append. The key is copied here because the next line moves it away.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

void OverrideTable::reserve(std::size_t count) {
  entries_.reserve(count);
  index_.reserve(count);
}

const std::vector<ProviderDef>& provider_list() {
  static const std::vector<ProviderDef> providers = yaml_loader::build_provider_list(yaml_loader::load_providers());
  return providers;
}

const ProviderDef* get_provider(std::string_view id) {
  for (const ProviderDef& provider : provider_list()) {
    if (provider.id == id)
      return &provider;
  }
  return nullptr;
}

std::string_view resolve_provider_id(std::string_view model_id, std::optional<std::string_view> explicit_provider) {
  if (explicit_provider) {
    if (const ProviderDef* provider = get_provider(*explicit_provider))
      return provider->id;
  }
  for (const ProviderDef& provider : provider_list()) {
    // With id "openai" (6 characters), "openai/x" matches because character 6 is the slash, while
    // "openai-b/x" does not. The size test keeps that index in range.
    if (model_id.size() > provider.id.size() && model_id.starts_with(provider.id) &&
        model_id[provider.id.size()] == '/')
      return provider.id;
  }
  return "gemini";
}

const ProviderDef* first_fallback_provider(const std::vector<ProviderDef>& providers) {
  for (const ProviderDef& provider : providers) {
    if (provider.kind != ProviderKind::Gemini && provider.api_key_db_field && provider.default_model)
      return &provider;
  }
  return nullptr;
}

const ProviderDef* get_default_fallback_provider() {
  return first_fallback_provider(provider_list());
}

namespace registry {

const OverrideTable& load_overrides() {
  static const OverrideTable table = yaml_loader::build_overrides(yaml_loader::load_providers());
  return table;
}

const ModelOverride* get_override(std::string_view key) {
  return load_overrides().find(key);
}

} // namespace registry

namespace global_registry {

const RegistryModel* get_model_info(std::string_view model_id) {
  const RegistryMap& registry = yaml_loader::load_registry();
  const auto it = registry.find(model_id);
  return it == registry.end() ? nullptr : &it->second;
}

// A registered model whose length was left at its default answers 0; no value means the model is
// unknown.
std::optional<std::uint64_t> get_context_length(std::string_view model_id) {
  if (const RegistryModel* model = get_model_info(model_id))
    return model->context_length;
  return std::nullopt;
}

std::string_view strip_provider_prefix(std::string_view model_id) {
  const auto slash = model_id.find('/');
  // The result is a view into the caller's text and must not outlive it.
  return slash == std::string_view::npos ? model_id : model_id.substr(slash + 1);
}

} // namespace global_registry

} // namespace morvane::providers
