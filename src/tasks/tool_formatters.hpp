#pragma once

// The formatter of the task list (get_tasks), named by its row. It gives a text, or declines (nullopt) a value
// that is not an array, so that the fallback applies.

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_formatter.hpp"

namespace morvane::commands::tool_formatter {

Formatted format_tasks(const nlohmann::json& value);

} // namespace morvane::commands::tool_formatter
