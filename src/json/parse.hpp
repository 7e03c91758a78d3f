#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace morvane::json {

// Reads one JSON text into a value tree: objects keep their keys in ascending byte order, a repeated key keeps its
// last value, and unsigned, signed and floating point numbers stay apart. Failures read
// "{text} at line {line} column {column}".
Result<nlohmann::json> parse(std::string_view text);

// Checks one JSON text as parse() reads it, with the same failures, building nothing: a text too large to hold
// beside its tree can be checked whole and then read a part at a time.
Result<void> validate(std::string_view text);

// The entries of an object's text in the text's order, a repeated key as often as it is written: each key as read
// and the text of its value. Nothing when the text is not an object. For a text validate() passed.
std::optional<std::vector<std::pair<std::string, std::string_view>>> object_entries(std::string_view text);

// The text of each element of an array's text, in order; nothing when the text is not an array. For a text
// validate() passed.
std::optional<std::vector<std::string_view>> array_elements(std::string_view text);

} // namespace morvane::json
