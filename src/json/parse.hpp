#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace morvane::json {

// Reads one JSON text into a value tree: objects keep their keys in ascending byte order, a repeated key keeps its
// last value, and unsigned, signed and floating point numbers stay apart. Failures read
// "{text} at line {line} column {column}".
Result<nlohmann::json> parse(std::string_view text);

} // namespace morvane::json
