#pragma once

// Reading members of provider JSON without trusting its shape: a missing member, null and a member of another type
// all read as "nothing". Private to this folder's sources.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::commands::agent::detail {

// The member, or null when the value is not an object or has no such member.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object())
    return nullptr;
  auto found = value.find(key);
  return found != value.end() ? &*found : nullptr;
}

inline const std::string* string_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// An integer number that is not negative (a number with a fraction part or an exponent is not an integer).
inline std::optional<std::uint64_t> non_negative(const nlohmann::json* value) {
  if (!value)
    return std::nullopt;
  if (value->is_number_unsigned())
    return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

} // namespace morvane::commands::agent::detail
