#pragma once

// The rendering of MCP servers' tool results (the MCP branch's formatter), and the formatters of the built-in tools
// that manage the configured servers, named by their rows. Each gives a text, or declines (nullopt) a value that is
// not of the kind it renders, so that the fallback applies.
//
// Where a tool's result spells a member otherwise than its formatter (snake_case keys), the formatter reads the
// tool's spelling when its own key is absent.

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_formatter.hpp"

namespace morvane::commands::tool_formatter {

// An MCP tool's result: the texts of its content blocks joined by line feeds, a text that is one JSON document
// rendered as a value, "[MCP ERROR] " first when the server flagged a failure; nullopt when no block gives text.
Formatted format_mcp_result(const nlohmann::json& value);
// One MCP content block; nullopt for a text or resource block without a string "text".
Formatted render_content_block(const nlohmann::json& block);

Formatted format_mcp_server_list(const nlohmann::json& value);
Formatted format_mcp_install(const nlohmann::json& value);
Formatted format_mcp_update(const nlohmann::json& value);
Formatted format_mcp_remove(const nlohmann::json& value);

} // namespace morvane::commands::tool_formatter
