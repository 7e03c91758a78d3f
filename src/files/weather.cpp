/*
 * Fetches the current weather for a place and turns the service's JSON into a flat record. The
 * stored key is looked up first, so nothing is sent without one; then the address is built, the
 * reply's status checked and its body parsed. Fields are read one by one, and the first required
 * one that is missing or of the wrong kind ends the call with an error naming it.
 */
#include "files/weather.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files/web_services.hpp"
#include "http/body_text.hpp"
#include "http/client.hpp"
#include "settings/credentials.hpp"
#include "json/parse.hpp"

namespace morvane::commands::weather {

namespace {

using namespace std::chrono_literals;

// The weather API answers within seconds; a silent one must not hold a tool call for ever.
constexpr auto kTimeLimit = 30s;

// The query's percent-encode set of the URL standard (special schemes): controls, space, '"', "'", "<", ">" and
// every non-ASCII byte.
void append_query_text(std::string& out, std::string_view text) {
  // Each escaped byte becomes "%" and two hex digits, high half first: a space gives %20, and "é",
  // the bytes C3 A9, gives %C3%A9. The unsigned cast keeps bytes above 0x7F from comparing as
  // negative.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '\'' || c == '<' || c == '>') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

// Passing null through lets lookups be chained, with a single check at the end. The result points
// into the given document and is valid only as long as that is.
const nlohmann::json* member(const nlohmann::json* object, const char* key) {
  if (object == nullptr || !object->is_object())
    return nullptr;
  auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

} // namespace

std::string weather_request_url(std::string_view key, std::string_view location) {
  std::string url = web::address_of(web::kWeatherApi) + "/v1/current.json?key=";
  append_query_text(url, key);
  url += "&q=";
  append_query_text(url, location);
  url += "&aqi=no";
  return url;
}

Result<WeatherData> get_weather(const user_settings::AppData& app, const std::string& location,
                                const CancellationToken& token) {
  auto key = user_settings::credentials::get_weather_key(app);
  // A failed lookup and an absent key give the same message; a stored but empty key has its own.
  if (!key || !*key)
    return fail("Weather API Key not found");
  if ((*key)->empty())
    return fail("Weather API Key is empty");

  const std::string url = weather_request_url(**key, location);
  http::Client client;
  auto response = client.send({.url = url, .timeout = kTimeLimit, .body_limit = http::kToolBodyLimit}, token);
  if (!response) {
    // The client's text names the address, which carries the key: only the cause goes on.
    const std::string prefix = fmt::format("Request to {} failed: ", url);
    // A view into the message held by `response`, copied into a string of its own before it is
    // returned.
    std::string_view text = response.error().message;
    if (text.starts_with(prefix))
      text.remove_prefix(prefix.size());
    return fail_text(std::string(text));
  }
  if (response->status < 200 || response->status > 299)
    return fail("Weather API request failed: {}", http::body_text(response->headers, response->body));

  // Owns the parsed reply; the pointers taken below all point into it.
  auto answer = MORVANE_TRY(json::parse(response->body));
  const nlohmann::json* current = member(&answer, "current");
  const nlohmann::json* place = member(&answer, "location");

  WeatherData data;
  const nlohmann::json* temperature = member(current, "temp_c");
  // Whole numbers pass too, so a reply of 21 is read as 21.0.
  if (temperature == nullptr || !temperature->is_number())
    return fail("Failed to parse temperature");
  data.temperature = temperature->get<double>();
  const nlohmann::json* condition = member(member(current, "condition"), "text");
  if (condition == nullptr || !condition->is_string())
    return fail("Failed to parse condition");
  data.condition = condition->get<std::string>();
  const nlohmann::json* humidity = member(current, "humidity");
  // The bound is checked before the narrowing cast, so 300 is an error rather than wrapping to 44.
  // Negative and fractional values are refused by the type test.
  if (humidity == nullptr || !humidity->is_number_unsigned() || humidity->get<std::uint64_t>() > 255)
    return fail("Failed to parse humidity");
  data.humidity = static_cast<std::uint8_t>(humidity->get<std::uint64_t>());
  const nlohmann::json* wind = member(current, "wind_kph");
  if (wind == nullptr || !wind->is_number())
    return fail("Failed to parse wind speed");
  data.wind_speed = wind->get<double>();
  const nlohmann::json* name = member(place, "name");
  if (name == nullptr || !name->is_string())
    return fail("Failed to parse location name");
  // Unlike the name, the region is optional: without it, "Paris" gives "Paris, " with the comma
  // kept.
  const nlohmann::json* region = member(place, "region");
  data.description = data.condition;
  data.location = fmt::format("{}, {}", name->get<std::string>(),
                              region != nullptr && region->is_string() ? region->get<std::string>() : std::string());
  return data;
}

} // namespace morvane::commands::weather
