#pragma once

// Reading and setting the API keys of the catalog's providers. Keys live in the encrypted credential record under
// the provider's catalog id. No key ever appears in a log line, an error text or an event.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "settings/settings_dir.hpp"

namespace morvane::api_keys {

// Sends an event to every window (the shell's AppHandle::emit).
using EmitEvent = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// Emitted after a provider's key was stored or removed; the payload is the provider id as a JSON string.
inline constexpr std::string_view kKeyChangedEvent = "provider-api-key-changed";

// Command get_provider_api_key (providerId): the stored key, or none. Fails with "Unknown provider: {}" for an id the
// catalog does not hold, "Provider '{}' does not use an API key" for one without a key field, or the credential
// store's own text when the credential file cannot be read.
Result<std::optional<std::string>> get_provider_api_key(const user_settings::AppData& app,
                                                        std::string_view provider_id);

// Command set_provider_api_key (providerId, key): stores the key exactly as given (an empty key removes it), then
// emits kKeyChangedEvent. The catalog checks and failures are those of reading; a failed store emits nothing.
Result<void> set_provider_api_key(const user_settings::AppData& app, const EmitEvent& emit,
                                  std::string_view provider_id, const std::string& key);

// The Gemini key for the Interactions, file and attachment requests; every other outcome is "API Key not found".
// It travels in the kGeminiKeyHeader header of those requests ("providers/endpoints.hpp"), never in a URL.
Result<std::string> get_gemini_api_key(const user_settings::AppData& app);

} // namespace morvane::api_keys
