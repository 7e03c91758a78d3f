/*
 * Joins the provider list with the stored credentials into one record per provider, telling
 * whether a key exists without passing the key on.
 */
#include "providers/provider_commands.hpp"

#include "providers/catalog.hpp"
#include "providers/service_tiers.hpp"
#include "settings/credentials.hpp"

namespace morvane::providers::commands {

Result<std::vector<ProviderInfo>> get_providers(const user_settings::AppData& app) {
  // One decryption for the whole list; a stored key counts only when it is not empty.
  const auto credentials = user_settings::credentials::load(app);
  // Captures the credentials by reference, so it must stay local; a failed load and an id without
  // an entry both count as no key.
  auto has_key = [&](const std::string& id) {
    if (!credentials)
      return false;
    const auto it = credentials->provider_api_keys.find(id);
    return it != credentials->provider_api_keys.end() && !it->second.empty();
  };
  std::vector<ProviderInfo> out;
  out.reserve(provider_list().size());
  for (const ProviderDef& provider : provider_list()) {
    ProviderInfo info;
    info.id = provider.id;
    info.display_name = provider.display_name;
    info.description = provider.description;
    info.icon = provider.icon;
    info.requires_api_key = provider.api_key_db_field.has_value();
    // The || skips the key lookup for a provider without a key field.
    info.has_api_key = !info.requires_api_key || has_key(provider.id);
    info.kind = std::string(kind_name(provider.kind));
    // Looks the provider up again by id.
    info.supported_service_tiers = get_service_tiers(provider.id);
    info.key_url = provider.key_url;
    info.popular = provider.popular;
    out.push_back(std::move(info));
  }
  return out;
}

} // namespace morvane::providers::commands
