#pragma once

// Repair of the JSON text that models write as tool-call arguments.
//
// Models break their argument text in a few recurring ways: a raw line break or tab inside a string, a comma
// before a closing brace or bracket, or output cut off inside a string or with brackets still open. The repair is
// one pass over the bytes that mends exactly those, without understanding what the text means; anything else
// (single quotes, bare keys, comments, a stray closer) is left as it is and the text is given up on.
//
// Every caller relies on one property: a returned text parses as one JSON value with json::parse.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace morvane::commands::tool_executor {

// The target of this folder's log lines.
inline constexpr std::string_view log_target = "app_lib::commands::tool_executor";

// `text` unchanged when it already parses as one JSON value; else the rewritten text when that parses (logged at
// info with both byte lengths); else nothing (logged at warn with the parse failure and a preview).
std::optional<std::string> repair_json(std::string_view text);

namespace detail {

// The rewrite alone: raw TAB, LF and CR inside strings become \t, \n and \r, other control characters \u00XX; a
// comma whose next non-blank character is `}` or `]` is dropped; at the end an open string is closed (a dangling
// backslash becoming \n) and open brackets are closed innermost first. Closers that match nothing are copied.
std::string rewrite_json(std::string_view text);

// For a text already known not to parse: rewrites it and parses the result, logging as repair_json does. The
// failure is the parse failure of the rewritten text.
Result<nlohmann::json> repair_to_value(std::string_view text);

// The first 200 bytes of `text` (ending before a character that straddles byte 200) as a double-quoted literal
// for log lines: quotes, backslashes and control characters escaped, bytes that are not UTF-8 written as \xNN.
std::string quoted_preview(std::string_view text);

} // namespace detail

} // namespace morvane::commands::tool_executor
