#pragma once

// The rendering of MCP servers' tool results (the MCP branch's formatter, which reads the server's JSON and declines
// (nullopt) a value it cannot render, so that the fallback applies), and the renderings of the built-in tools that
// manage the configured servers, named by their rows.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mcp/management_records.hpp"
#include "tools/tool_formatter.hpp"

namespace morvane::commands::tool_formatter {

// An MCP tool's result: the texts of its content blocks joined by line feeds, a text that is one JSON document
// rendered as a value, "[MCP ERROR] " first when the server flagged a failure; nullopt when no block gives text.
Formatted format_mcp_result(const nlohmann::json& value);
// One MCP content block; nullopt for a text or resource block without a string "text".
Formatted render_content_block(const nlohmann::json& block);

std::string format_mcp_server_list(const mcp::McpServerList& listed);
// The install's message, or the refusal's.
std::string format_mcp_install(const mcp::McpInstallAnswer& answer);
// The update's message, or the refusal's.
std::string format_mcp_update(const mcp::McpUpdateAnswer& answer);
// The counts and each failure with its reason, then the user's comment; the refusal's message.
std::string format_mcp_remove(const mcp::McpRemoveAnswer& answer);

} // namespace morvane::commands::tool_formatter
