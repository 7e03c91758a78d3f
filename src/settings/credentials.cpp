/*
 * Keeps the user's keys and e-mail address as one encrypted record. Each getter loads and decrypts
 * the whole record and picks a field out of it, so nothing is cached between calls. Each setter
 * goes through change, which holds the file's lock while it loads, edits and rewrites the record.
 */
#include "settings/credentials.hpp"

#include <functional>
#include <mutex>

#include "settings/store.hpp"

namespace morvane::user_settings::credentials {

namespace {
// Load, change one field, write back: serialised per file so that concurrent setters keep each other's changes.
Result<void> change(const AppData& app, const std::function<void(Credentials&)>& apply) {
  auto path = MORVANE_TRY(get_settings_path(app, kFileName));
  const detail::SettingsLock guard(app, path);
  // A failed load returns here, before the write, so the stored file keeps its bytes.
  auto record = MORVANE_TRY(load(app));
  apply(record);
  return store::write_encrypted_file(app, kFileName, record);
}

void set_or_clear(std::optional<std::string>& slot, const std::string& value) {
  if (value.empty())
    slot.reset();
  else
    slot = value;
}
} // namespace

Result<Credentials> load(const AppData& app) {
  auto stored = MORVANE_TRY(store::read_encrypted_file(app, kFileName));
  // A missing file arrives as an absent optional, so the first setter starts from an empty record
  // and creates the file.
  return stored.value_or(Credentials{});
}

Result<std::optional<std::string>> get_provider_key(const AppData& app, const std::string& provider_id) {
  auto record = MORVANE_TRY(load(app));
  auto found = record.provider_api_keys.find(provider_id);
  if (found == record.provider_api_keys.end())
    return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

Result<bool> has_provider_key(const AppData& app, const std::string& provider_id) {
  auto key = MORVANE_TRY(get_provider_key(app, provider_id));
  // Both tests are needed: set_provider_key never stores an empty key, but an entry read from the
  // file may hold one, and get_provider_key returns it as present.
  return key.has_value() && !(key)->empty();
}

Result<void> set_provider_key(const AppData& app, const std::string& provider_id, const std::string& key) {
  return change(app, [&](Credentials& record) {
    if (key.empty())
      record.provider_api_keys.erase(provider_id);
    else
      record.provider_api_keys[provider_id] = key;
  });
}

Result<std::optional<std::string>> get_weather_key(const AppData& app) {
  auto record = MORVANE_TRY(load(app));
  return record.weather_api_key;
}

Result<void> set_weather_key(const AppData& app, const std::string& key) {
  return change(app, [&](Credentials& record) { set_or_clear(record.weather_api_key, key); });
}

Result<std::optional<std::string>> get_email(const AppData& app) {
  auto record = MORVANE_TRY(load(app));
  return record.user_email;
}

Result<void> set_email(const AppData& app, const std::string& email) {
  return change(app, [&](Credentials& record) { set_or_clear(record.user_email, email); });
}

} // namespace morvane::user_settings::credentials
