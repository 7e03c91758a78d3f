#pragma once

// The formatters of the file and web tools whose results have a shape of their own, named by the tools' rows.
// Each gives a text, or declines (nullopt) a value that is not of the kind it renders, so that the fallback applies.

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_formatter.hpp"

namespace morvane::commands::tool_formatter {

Formatted format_save_as(const nlohmann::json& value);
Formatted format_video_results(const nlohmann::json& value);
// search_lucide_icon_v1: the icon names, "No icons found." for none.
Formatted format_icons(const nlohmann::json& value);

} // namespace morvane::commands::tool_formatter
