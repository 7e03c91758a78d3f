#pragma once

// The formatters of the system tools whose results have a shape of their own, named by the tools' rows.
// Each gives a text, or declines (nullopt) a value that is not of the kind it renders, so that the fallback applies.
//
// Where a tool's result spells a member otherwise than its formatter ("status" of an HTTP response), the formatter
// reads the tool's spelling when its own key is absent.

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_formatter.hpp"

namespace morvane::commands::tool_formatter {

// Build, test and query tools (tool_formatters_build.cpp).
Formatted format_lint(const nlohmann::json& value);
Formatted format_run_tests(const nlohmann::json& value);
Formatted format_code_metrics(const nlohmann::json& value);
Formatted format_npm_list(const nlohmann::json& value);
Formatted format_npm_install(const nlohmann::json& value);
Formatted format_sql_query(const nlohmann::json& value);

// System, network and memory tools (tool_formatters.cpp).
Formatted format_http_response(const nlohmann::json& value);
Formatted format_port_check(const nlohmann::json& value);
Formatted format_process_list(const nlohmann::json& value);
Formatted format_env_var(const nlohmann::json& value);
Formatted format_env_vars(const nlohmann::json& value);
Formatted format_system_info(const nlohmann::json& value);
Formatted format_memory_list(const nlohmann::json& value);
Formatted format_recalled_memories(const nlohmann::json& value);

} // namespace morvane::commands::tool_formatter
