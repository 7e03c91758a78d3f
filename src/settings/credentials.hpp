#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.hpp"
#include "settings/settings_dir.hpp"
#include "json/record.hpp"

namespace morvane::user_settings {

// The SSH secrets of one workspace.
struct WorkspaceCredentials {
  std::optional<std::string> passphrase;
  std::optional<std::string> password;

  static constexpr std::string_view json_name = "WorkspaceCredentials";
  static constexpr bool json_short_array_defaults = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("passphrase", &WorkspaceCredentials::passphrase),
                      field("password", &WorkspaceCredentials::password)};
  }
  friend bool operator==(const WorkspaceCredentials&, const WorkspaceCredentials&) = default;
};

// Everything kept in the encrypted "credentials.enc". Every key is written, absent optionals as null.
struct Credentials {
  // Provider catalog id -> API key, stored exactly as given.
  std::map<std::string, std::string> provider_api_keys;
  std::optional<std::string> weather_api_key;
  std::optional<std::string> user_email;
  // Carried through every rewrite unchanged; nothing in the core reads or sets its entries.
  std::map<std::string, WorkspaceCredentials> workspace_credentials;

  static constexpr std::string_view json_name = "Credentials";
  static constexpr bool json_short_array_defaults = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("provider_api_keys", &Credentials::provider_api_keys).defaulted(),
                      field("weather_api_key", &Credentials::weather_api_key),
                      field("user_email", &Credentials::user_email),
                      field("workspace_credentials", &Credentials::workspace_credentials).defaulted()};
  }
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

namespace credentials {

inline constexpr const char* kFileName = "credentials.enc";

// The stored record; the empty record when the file does not exist. A file that cannot be read, decrypted or parsed
// is an error for every operation below, and no setter ever overwrites it: only deleting the file clears it.
Result<Credentials> load(const AppData& app);

Result<std::optional<std::string>> get_provider_key(const AppData& app, const std::string& provider_id);
// True only for a stored, non-empty key.
Result<bool> has_provider_key(const AppData& app, const std::string& provider_id);
// An empty key removes the provider's entry.
Result<void> set_provider_key(const AppData& app, const std::string& provider_id, const std::string& key);

Result<std::optional<std::string>> get_weather_key(const AppData& app);
// An empty key clears it.
Result<void> set_weather_key(const AppData& app, const std::string& key);

Result<std::optional<std::string>> get_email(const AppData& app);
// An empty text clears it.
Result<void> set_email(const AppData& app, const std::string& email);

} // namespace credentials

} // namespace morvane::user_settings
