#pragma once

// The current weather of a place from a weather API, authenticated by the user's own key from the credential store.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "settings/settings_dir.hpp"
#include "json/record.hpp"

namespace morvane::commands::weather {

struct WeatherData {
  double temperature = 0;
  std::string condition;
  std::string description;
  std::uint8_t humidity = 0;
  double wind_speed = 0;
  std::string location;

  static constexpr std::string_view json_name = "WeatherData";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("temperature", &WeatherData::temperature), field("condition", &WeatherData::condition),
                      field("description", &WeatherData::description), field("humidity", &WeatherData::humidity),
                      field("wind_speed", &WeatherData::wind_speed),   field("location", &WeatherData::location)};
  }
  friend bool operator==(const WeatherData&, const WeatherData&) = default;
};

// The weather API's current conditions for `location`. The key travels in the request's address, so no failure
// text here ever names the address: transport and parse failures give only their cause.
Result<WeatherData> get_weather(const user_settings::AppData& app, const std::string& location,
                                const CancellationToken& token = never_cancelled());

// The request address of a lookup: key and location as given, with only what an address cannot carry
// percent-encoded ("&" and "#" stay as they are).
std::string weather_request_url(std::string_view key, std::string_view location);

} // namespace morvane::commands::weather
