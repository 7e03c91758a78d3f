#pragma once

// The formatter of the skill list (list_skills), named by its row. It gives a text, or declines (nullopt) a value
// without a "skills" array, so that the fallback applies.

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_formatter.hpp"

namespace morvane::commands::tool_formatter {

Formatted format_skills(const nlohmann::json& value);

} // namespace morvane::commands::tool_formatter
