/*
 * Puts a catalog check in front of the credential store, so reading and writing refuse the same
 * provider ids before the store is touched. The Gemini lookup is built on the general read.
 */
#include "providers/api_keys.hpp"

#include <nlohmann/json.hpp>

#include "providers/catalog.hpp"
#include "settings/credentials.hpp"

namespace morvane::api_keys {

namespace {

// The provider's id when it exists and needs a key.
Result<std::string> keyed_provider(std::string_view provider_id) {
  const providers::ProviderDef* provider = providers::get_provider(provider_id);
  if (provider == nullptr)
    return fail("Unknown provider: {}", provider_id);
  if (!provider->api_key_db_field)
    return fail("Provider '{}' does not use an API key", provider_id);
  // The catalog's own id is handed on, and it is what the store and the event then use.
  return provider->id;
}

} // namespace

Result<std::optional<std::string>> get_provider_api_key(const user_settings::AppData& app,
                                                        std::string_view provider_id) {
  auto id = MORVANE_TRY(keyed_provider(provider_id));
  return user_settings::credentials::get_provider_key(app, id);
}

Result<void> set_provider_api_key(const user_settings::AppData& app, const EmitEvent& emit,
                                  std::string_view provider_id, const std::string& key) {
  auto id = MORVANE_TRY(keyed_provider(provider_id));
  if (auto stored = user_settings::credentials::set_provider_key(app, id, key); !stored)
    return stored;
  // An empty std::function would throw when called, so a caller without windows to tell may pass
  // none.
  if (emit)
    emit(kKeyChangedEvent, nlohmann::json(id));
  return {};
}

Result<std::string> get_gemini_api_key(const user_settings::AppData& app) {
  auto key = get_provider_api_key(app, "gemini");
  // Two cases meet here: the read failed, or it succeeded and found no key.
  if (!key || !*key)
    return fail_text("API Key not found");
  return std::move(**key);
}

} // namespace morvane::api_keys
