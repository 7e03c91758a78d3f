/*
 * Reads numbers from JSON without failing on an unexpected shape. One function walks a list of
 * candidate keys and falls back to 0.0; the other converts a single value, number or text, and
 * returns nothing when it cannot.
 */
#include "json/numbers.hpp"

#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane::json {

namespace {

// A member that is present but not a number counts as absent, so the caller goes on to its next
// candidate.
std::optional<double> number_at(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number())
    return std::nullopt;
  return found->get<double>();
}

} // namespace

double first_json_number(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object())
    return 0.0;
  for (std::string_view key : keys) {
    // The whole key is tried first, so a member literally named "a.b" wins over "b" inside "a".
    if (auto direct = number_at(value, key))
      return *direct;
    const auto dot = key.find('.');
    if (dot == std::string_view::npos || key.find('.', dot + 1) != std::string_view::npos)
      continue;
    auto outer = value.find(key.substr(0, dot));
    if (outer == value.end() || !outer->is_object())
      continue;
    if (auto nested = number_at(*outer, key.substr(dot + 1)))
      return *nested;
  }
  return 0.0;
}

std::optional<double> as_f64_or_string(const nlohmann::json& value) {
  if (value.is_number())
    return value.get<double>();
  if (!value.is_string())
    return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with('+')) {
    text.remove_prefix(1); // from_chars takes no plus sign, nor a second sign after it
    if (text.starts_with('+') || text.starts_with('-'))
      return std::nullopt;
  }
  if (text.empty())
    return std::nullopt;
  double parsed = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, parsed);
  // Requiring the parse to reach the end rejects "1.5 USD"; an out-of-range text such as "1e999"
  // fails through the error code.
  if (error != std::errc() || stop != end)
    return std::nullopt;
  return parsed;
}

} // namespace morvane::json
