/*
 * Works out the address for a provider by looking up an environment variable derived from its id
 * on each call and falling back to the catalog's URL or a built-in origin.
 */
#include "providers/endpoints.hpp"

#include <cstdlib>

#include "providers/catalog.hpp"

namespace morvane::providers {

namespace {

std::optional<std::string> from_environment(std::string_view provider_id) {
  const char* value = std::getenv(base_url_variable(provider_id).c_str());
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  return std::string(value);
}

} // namespace

std::string base_url_variable(std::string_view provider_id) {
  std::string name = "MORVANE_BASE_URL_";
  name.reserve(name.size() + provider_id.size());
  for (const char c : provider_id) {
    // Plain ASCII ranges keep the result independent of the locale. Ids such as "a-b" and "a_b"
    // map to the same variable.
    if (c >= 'a' && c <= 'z')
      name += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      name += c;
    else
      name += '_';
  }
  return name;
}

std::optional<std::string> base_url(const ProviderDef& provider) {
  // Checked before the environment, so a variable cannot give an address to a provider that has
  // none in the catalog.
  if (!provider.base_url)
    return std::nullopt;
  if (auto replaced = from_environment(provider.id))
    return replaced;
  return provider.base_url;
}

std::string gemini_origin() {
  return from_environment("gemini").value_or(std::string(kGeminiOrigin));
}

std::string ollama_origin() {
  return from_environment("ollama").value_or(std::string(kOllamaOrigin));
}

} // namespace morvane::providers
