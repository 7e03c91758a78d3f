#pragma once

// The interface's named values, routed by key: "user_email" to the encrypted credential record, the preference keys
// to the preferences file (both kept by the settings subsystem, reached through `SettingsAccess`), every other key
// to the table `keyval` as compact JSON text. Also the last workspace used by a chat, and the cached table of
// exchange rates against the US dollar.
//
// Each command comes under its own name (a pooled connection, for the command table) and in `direct` (on the
// caller's connection).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace morvane::shell {
class AppHandle;
}

namespace morvane::commands::database {

using ::morvane::database::Connection;

// The operations of the settings subsystem these commands route to. Every member must be set.
struct SettingsAccess {
  // True exactly for the keys stored as preferences.
  std::function<bool(std::string_view key)> is_preference_key;
  // The stored value, nullopt when the key is not stored.
  std::function<Result<std::optional<nlohmann::json>>(const std::string& key)> get_preference;
  std::function<Result<void>(const std::string& key, const nlohmann::json& value)> set_preference;
  // Every stored preference as one object.
  std::function<Result<nlohmann::json>()> load_all_preferences;
  // The user's e-mail, nullopt when none is stored; setting the empty text clears it.
  std::function<Result<std::optional<std::string>>()> get_email;
  std::function<Result<void>(const std::string& email)> set_email;
};

// The key whose value is the user's e-mail.
inline constexpr std::string_view kUserEmailKey = "user_email";

namespace direct {

Result<void> set_db_key(Connection& connection, const SettingsAccess& settings, const std::string& key,
                        const nlohmann::json& value);
// The value stored under the key, or null. A `keyval` text that is not JSON is answered as a JSON string.
Result<nlohmann::json> get_db_key(Connection& connection, const SettingsAccess& settings, const std::string& key);
// The workspace profile of the most recently updated chat that names one, or null.
Result<nlohmann::json> get_last_used_workspace_id(Connection& connection);

// Replaces the cached rates with `rates` in one transaction: {"value": {<code>: {"rate", "name"|"alphaCode"}},
// "timestamp": <unix ms>}, or a bare map of entries (stamped with the current time). Codes are stored upper case,
// a rate text is parsed (0 when it is no number), a missing rate is 0. A rate that is not finite fails the whole
// save and keeps the cached table as it was. A `rates` that is not an object empties the table.
Result<void> save_exchange_rates(Connection& connection, const nlohmann::json& rates);
// {"timestamp", "value": {<lower-case code>: {"code", "rate", "name"?}}}, or null when nothing is cached.
Result<nlohmann::json> get_exchange_rates(Connection& connection);

} // namespace direct

Result<void> set_db_key(const shell::AppHandle& app, const SettingsAccess& settings, std::string key,
                        nlohmann::json value);
Result<nlohmann::json> get_db_key(const shell::AppHandle& app, const SettingsAccess& settings, std::string key);
Result<nlohmann::json> get_all_preferences(const shell::AppHandle& app, const SettingsAccess& settings);
Result<nlohmann::json> get_last_used_workspace_id(const shell::AppHandle& app);
Result<void> save_exchange_rates(const shell::AppHandle& app, nlohmann::json rates);
Result<nlohmann::json> get_exchange_rates(const shell::AppHandle& app);

} // namespace morvane::commands::database
