#pragma once

// The formatters of the sub-agent tools whose results have a shape of their own, named by the tools' rows.
// Each gives a text, or declines (nullopt) a value that is not of the kind it renders, so that the fallback applies.
//
// Where a tool's result spells a member otherwise than its formatter (snake_case keys), the formatter reads the
// tool's spelling when its own key is absent.

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_formatter.hpp"

namespace morvane::commands::tool_formatter {

Formatted format_sub_agent_spawn(const nlohmann::json& value);
Formatted format_sub_agent_list(const nlohmann::json& value);
Formatted format_sub_agent_wait(const nlohmann::json& value);
Formatted format_sub_agent_result(const nlohmann::json& value);
Formatted format_sub_agent_status(const nlohmann::json& value);

} // namespace morvane::commands::tool_formatter
