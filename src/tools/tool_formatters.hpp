#pragma once

// The formatters of the built-in tools whose results have a shape of their own, one per tool (aliases share one).
// format_result_human_readable picks them by tool name; each takes the tool's JSON result and gives a text, or
// declines (nullopt) when the value is not of the kind it renders, so that the entry's fallback applies.
//
// Where a tool's result spells a member otherwise than its formatter (snake_case keys of the MCP and sub-agent
// tools, "status" of an HTTP response), the formatter reads the tool's spelling when its own key is absent.

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_formatter.hpp"

namespace morvane::commands::tool_formatter {

// File, web and skill tools.
Formatted format_save_as(const nlohmann::json& value);
Formatted format_video_results(const nlohmann::json& value);
Formatted format_skills(const nlohmann::json& value);

// Build, test and query tools.
Formatted format_lint(const nlohmann::json& value);
Formatted format_run_tests(const nlohmann::json& value);
Formatted format_code_metrics(const nlohmann::json& value);
Formatted format_npm_list(const nlohmann::json& value);
Formatted format_npm_install(const nlohmann::json& value);
Formatted format_sql_query(const nlohmann::json& value);

// System, network and memory tools.
Formatted format_http_response(const nlohmann::json& value);
Formatted format_port_check(const nlohmann::json& value);
Formatted format_process_list(const nlohmann::json& value);
Formatted format_env_var(const nlohmann::json& value);
Formatted format_env_vars(const nlohmann::json& value);
Formatted format_system_info(const nlohmann::json& value);
Formatted format_memory_list(const nlohmann::json& value);
Formatted format_recalled_memories(const nlohmann::json& value);

// Git tools.
Formatted format_git_status(const nlohmann::json& value);
Formatted format_git_log(const nlohmann::json& value);
Formatted format_git_branches(const nlohmann::json& value);
Formatted format_git_commit(const nlohmann::json& value);
Formatted format_git_stashes(const nlohmann::json& value);
Formatted format_git_remotes(const nlohmann::json& value);

// Task and sub-agent tools.
Formatted format_tasks(const nlohmann::json& value);
Formatted format_sub_agent_spawn(const nlohmann::json& value);
Formatted format_sub_agent_list(const nlohmann::json& value);
Formatted format_sub_agent_wait(const nlohmann::json& value);
Formatted format_sub_agent_result(const nlohmann::json& value);
Formatted format_sub_agent_status(const nlohmann::json& value);

// MCP server tools.
Formatted format_mcp_server_list(const nlohmann::json& value);
Formatted format_mcp_install(const nlohmann::json& value);
Formatted format_mcp_update(const nlohmann::json& value);
Formatted format_mcp_remove(const nlohmann::json& value);

} // namespace morvane::commands::tool_formatter
