#pragma once

// Lenient reading of a tool's argument record: for the tools that have always taken what they can from their
// arguments and refused nothing. A record says it is read this way with `static constexpr bool json_lenient = true;`;
// its row is made with `tool` like any other (tools/tool_table.hpp). The rules are the JSON engine's lenient reading
// (json/lenient.hpp).

#include "json/lenient.hpp"

namespace morvane::commands::tool_executor {

using ::morvane::json::LenientRecord;
using ::morvane::json::read_lenient;

} // namespace morvane::commands::tool_executor
