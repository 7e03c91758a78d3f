#pragma once

// Reading numbers out of loosely shaped JSON answers (usage objects, price lists) whose providers disagree on keys
// and on whether a number is sent as a number or as text.

#include <initializer_list>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace morvane::json {

// The first number found under `keys`, tried in order: the key itself in `value`, or, for a key "outer.inner" of
// exactly one dot, the member "inner" of the object under "outer". Only JSON numbers count (a number written as
// text does not); 0.0 when no key yields one or `value` is not an object.
double first_json_number(const nlohmann::json& value, std::initializer_list<std::string_view> keys);

// A JSON number, or a JSON string that spells a decimal floating-point number and nothing else; none otherwise.
std::optional<double> as_f64_or_string(const nlohmann::json& value);

} // namespace morvane::json
