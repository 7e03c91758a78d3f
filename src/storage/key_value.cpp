/*
 * Keeps named values and a cached table of exchange rates, each reachable through a pooled wrapper
 * or directly on a given connection. A key is first offered to the settings callbacks, and only
 * one they do not claim reaches the `keyval` table. Wrappers and direct functions both do this
 * routing, so either entry treats a key alike. Rates are replaced as a whole set under one time
 * stamp and read back as one object.
 */
#include "storage/key_value.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/time.hpp"
#include "storage/json_values.hpp"
#include "storage/pooled.hpp"

namespace morvane::commands::database {

using json = nlohmann::json;
using ::morvane::database::Transaction;
using ::morvane::database::detail::as_int64;
using ::morvane::database::detail::compact;
using ::morvane::database::detail::with_pooled_connection;

namespace {

// Full Unicode case mappings, independent of the user's locale ("ß" becomes "SS").
std::string to_upper(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// A decimal floating-point text filling the whole text ("1.5", "-2e3", ".5", "inf", "NaN"); nullopt for anything
// else, surrounding spaces included. Beyond the range of a double: infinity, or 0 for a tiny magnitude.
std::optional<double> parse_rate_text(std::string_view text) {
  // The sign is taken off by hand because `std::from_chars` does not accept a leading plus.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A second sign must be refused here, or "+-5" would pass its "-5" on to `std::from_chars` and
  // be read as a number.
  if (text.empty() || text[0] == '+' || text[0] == '-')
    return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Parsing stops at the first character that does not fit, so "1.5x" ends before the x and is
  // rejected. Text with no number at all stops at its start and is rejected here too.
  if (end != text.data() + text.size())
    return std::nullopt;
  // On a range error `value` is left unset and the direction is not reported, so the exponent's
  // sign decides: "1e-400" gives 0 and "1e400" gives infinity.
  if (error == std::errc::result_out_of_range) {
    auto exponent = text.find_first_of("eE");
    bool tiny = exponent != std::string_view::npos && exponent + 1 < text.size() && text[exponent + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// An entry that is not an object, or a rate of another type, counts as 0. The texts "inf" and
// "NaN" do parse, and `save_exchange_rates` stops on them.
double rate_of(const json& entry) {
  auto rate = ::morvane::database::detail::find_key(entry, "rate");
  if (!rate)
    return 0;
  if (rate->is_number())
    return rate->get<double>();
  if (rate->is_string())
    return parse_rate_text(rate->get_ref<const std::string&>()).value_or(0);
  return 0;
}

std::optional<std::string> name_of(const json& entry) {
  // `name` wins over `alphaCode`, but a `name` that is not a string falls through to the second
  // key.
  for (const char* key : {"name", "alphaCode"}) {
    auto value = ::morvane::database::detail::find_key(entry, key);
    if (value && value->is_string())
      return value->get<std::string>();
  }
  return std::nullopt;
}

// The e-mail and the preferences live in the settings folder; nullopt for a key of `keyval`.
std::optional<Result<void>> set_in_settings(const SettingsAccess& settings, const std::string& key, const json& value) {
  if (key == kUserEmailKey) {
    // Null becomes the empty text, which clears the stored e-mail. A value that is neither null
    // nor text is saved as its JSON text, so 42 becomes "42".
    std::string email = value.is_null() ? std::string() : value.is_string() ? value.get<std::string>() : compact(value);
    return settings.set_email(email);
  }
  if (settings.is_preference_key(key))
    return settings.set_preference(key, value);
  // The outer optional says whether the key was claimed, the inner result how it went. A failed
  // settings write is therefore still returned as claimed, and the value never ends up in
  // `keyval`.
  return std::nullopt;
}

std::optional<Result<json>> get_from_settings(const SettingsAccess& settings, const std::string& key) {
  if (key == kUserEmailKey) {
    auto email = settings.get_email();
    if (!email)
      return Result<json>(tl::unexpected(email.error()));
    // The first dereference opens the result, the second the optional inside it; a missing e-mail
    // is answered as null, not as an error.
    return Result<json>(*email ? json(**email) : json(nullptr));
  }
  if (settings.is_preference_key(key)) {
    auto value = settings.get_preference(key);
    if (!value)
      return Result<json>(tl::unexpected(value.error()));
    return Result<json>(*value ? std::move(**value) : json(nullptr));
  }
  return std::nullopt;
}

} // namespace

namespace direct {

Result<void> set_db_key(Connection& connection, const SettingsAccess& settings, const std::string& key,
                        const json& value) {
  if (auto routed = set_in_settings(settings, key, value))
    return std::move(*routed);
  // A JSON null is stored as the text "null" and does not delete the row. Replacing the old value
  // relies on `key` being unique in the table.
  return connection.execute("INSERT OR REPLACE INTO keyval (key, value) VALUES (?, ?)", key, compact(value));
}

Result<json> get_db_key(Connection& connection, const SettingsAccess& settings, const std::string& key) {
  if (auto routed = get_from_settings(settings, key))
    return std::move(*routed);
  auto row = MORVANE_TRY(connection.first_row("SELECT value FROM keyval WHERE key = ?", key));
  if (!row.found)
    return json(nullptr);
  auto text = MORVANE_TRY(row.statement.get_text(0));
  // Exceptions are switched off, so bad text gives a discarded value to test for. A stored `12`
  // comes back as a number, while a stored `hello` comes back as the string "hello".
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded())
    return json(std::move(text));
  return parsed;
}

Result<json> get_last_used_workspace_id(Connection& connection) {
  // Chats without a workspace are filtered out in the query, so a newer one cannot hide an older
  // chat that has one.
  auto row =
      MORVANE_TRY(connection.first_row("SELECT workspaceProfileId FROM chats WHERE workspaceProfileId IS NOT NULL "
                                       "ORDER BY updatedAt DESC LIMIT 1"));
  if (!row.found)
    return json(nullptr);
  auto text = MORVANE_TRY(row.statement.get_text(0));
  return json(std::move(text));
}

Result<void> save_exchange_rates(Connection& connection, const json& rates) {
  // The delete and the inserts belong together: each return before `commit` gives up both, and the
  // previous rates remain.
  auto transaction = MORVANE_TRY(Transaction::begin(connection));
  if (auto emptied = connection.execute("DELETE FROM exchange_rates"); !emptied)
    return emptied;
  if (rates.is_object()) {
    // Assumes the bare form, where the object itself maps codes to entries; {"eur": {"rate": 0.9}}
    // has no "value" object and is used as it stands.
    const json* map = &rates;
    std::int64_t stamp = 0;
    auto value = rates.find("value");
    if (value != rates.end() && value->is_object()) {
      map = &*value;
      auto given = rates.find("timestamp");
      std::optional<std::int64_t> integer = given != rates.end() ? as_int64(*given) : std::nullopt;
      // A timestamp that is missing, a text or a fraction such as 1.5 is replaced by the current
      // time.
      stamp = integer ? *integer : time::unix_millis();
    } else {
      stamp = time::unix_millis();
    }
    // Keys in ascending byte order (the order of a JSON object here): of two keys that give the same code, the
    // later one's row stays.
    for (const auto& [key, entry] : map->items()) {
      std::string code = to_upper(key);
      double rate = rate_of(entry);
      // Checked before the insert, so the error can name the code and show the rate as it was
      // given.
      if (!std::isfinite(rate)) {
        auto given = ::morvane::database::detail::find_key(entry, "rate");
        return fail("Exchange rate for {} is not a finite number: {}", code, given ? compact(*given) : "null");
      }
      // "USD" sorts before "usd" and both give the code USD, so the row of "usd" is the one that
      // remains.
      if (auto inserted = connection.execute(
              "INSERT OR REPLACE INTO exchange_rates (currency_code, rate, name, fetched_at) VALUES (?, ?, ?, ?)", code,
              rate, name_of(entry), stamp);
          !inserted) {
        return inserted;
      }
    }
  }
  return transaction.commit();
}

Result<json> get_exchange_rates(Connection& connection) {
  auto statement = MORVANE_TRY(connection.prepare(
      "SELECT currency_code, rate, name, fetched_at FROM exchange_rates ORDER BY currency_code ASC"));
  json value = json::object();
  std::optional<std::int64_t> stamp;
  while (true) {
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      break;
    auto code = MORVANE_TRY(statement.get_text(0));
    auto rate = MORVANE_TRY(statement.get_double(1));
    auto name = MORVANE_TRY(statement.get_optional_text(2));
    auto fetched_at = MORVANE_TRY(statement.get_int64(3));
    // The first row's stamp stands for the whole table, because a save writes the same stamp to
    // each row.
    if (!stamp)
      stamp = fetched_at;
    // JSON has no way to write infinity or NaN, so such a stored rate is answered as null.
    json entry = {{"code", code}, {"rate", std::isfinite(rate) ? json(rate) : json(nullptr)}};
    if (name)
      entry["name"] = std::move(*name);
    // The key is lower case while `code` keeps the stored form: EUR is found under "eur" with the
    // code "EUR".
    value[to_lower(code)] = std::move(entry);
  }
  // `stamp` also tells whether there was a row at all, so an empty table gives null and not an
  // empty object.
  if (!stamp)
    return json(nullptr);
  return json{{"timestamp", *stamp}, {"value", std::move(value)}};
}

} // namespace direct

Result<void> set_db_key(const shell::AppHandle&, const SettingsAccess& settings, std::string key, json value) {
  // Routing before asking the pool lets settings keys work without a database connection.
  if (auto routed = set_in_settings(settings, key, value))
    return std::move(*routed);
  return with_pooled_connection(
      [&](Connection& connection) { return direct::set_db_key(connection, settings, key, value); });
}

Result<json> get_db_key(const shell::AppHandle&, const SettingsAccess& settings, std::string key) {
  if (auto routed = get_from_settings(settings, key))
    return std::move(*routed);
  return with_pooled_connection([&](Connection& connection) { return direct::get_db_key(connection, settings, key); });
}

Result<json> get_all_preferences(const shell::AppHandle&, const SettingsAccess& settings) {
  // Only preferences are answered here; neither the e-mail nor the `keyval` rows are added.
  return settings.load_all_preferences();
}

Result<json> get_last_used_workspace_id(const shell::AppHandle&) {
  return with_pooled_connection([](Connection& connection) { return direct::get_last_used_workspace_id(connection); });
}

Result<void> save_exchange_rates(const shell::AppHandle&, json rates) {
  return with_pooled_connection([&](Connection& connection) { return direct::save_exchange_rates(connection, rates); });
}

Result<json> get_exchange_rates(const shell::AppHandle&) {
  return with_pooled_connection([](Connection& connection) { return direct::get_exchange_rates(connection); });
}

} // namespace morvane::commands::database
