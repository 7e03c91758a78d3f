#pragma once

// Small readings of JSON values shared by the storage code (not part of the folder's interface).

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane::database::detail {

// A JSON number written without fraction or exponent whose value fits a signed 64-bit integer.
inline std::optional<std::int64_t> as_int64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer())
    return value.get<std::int64_t>();
  return std::nullopt;
}

// Compact JSON text. Text that is not UTF-8 is written with replacement characters rather than failing.
inline std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Truncates toward zero, saturating at the ends of the range; NaN gives 0.
inline std::int64_t truncate_to_int64(double value) {
  if (std::isnan(value))
    return 0;
  if (value >= 9223372036854775807.0)
    return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0)
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// The value under `key` of an object, or null when absent (or when `object` is not an object).
inline const nlohmann::json* find_key(const nlohmann::json& object, const char* key) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

} // namespace morvane::database::detail
