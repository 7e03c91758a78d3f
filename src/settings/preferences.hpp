#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "settings/settings_dir.hpp"

// The interface's preferences: one JSON object in "preferences.json", key -> any JSON value.

namespace morvane::user_settings::preferences {

inline constexpr const char* kFileName = "preferences.json";

// True for exactly the 31 keys the key-value commands route here, compared byte for byte.
bool is_preference_key(std::string_view key);

// Every stored preference. A missing file gives the empty map; a file that cannot be read or parsed is logged
// ("preferences.json is corrupt, starting fresh: {}") and also gives the empty map.
std::map<std::string, nlohmann::json> load_all(const AppData& app);

// A copy of the value under the key; nullopt when it is not stored. A stored null is a present null.
std::optional<nlohmann::json> get_value(const AppData& app, const std::string& key);

// Sets one key (the key list is the caller's business) and rewrites the file, serialised with every other setter.
// A file that no longer parses is first kept aside under a time-stamped name, so its values are not lost; a file
// that cannot be read at all fails the call and is left alone.
// Errors: "Failed to read {}: {}", "Failed to write {}: {}", "Failed to move {} aside: {}".
Result<void> set_value(const AppData& app, const std::string& key, const nlohmann::json& value);

// All stored preferences as one JSON object.
Result<nlohmann::json> load_all_json(const AppData& app);

} // namespace morvane::user_settings::preferences
