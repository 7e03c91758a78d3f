#pragma once

// Plain text from a tool's JSON result: the display text beside a tool result, and the window text of an MCP
// tool's result. MCP-style results are objects with a boolean "isError" and a "content" array of blocks
// ({"type": "text" | "image" | "audio" | "resource" | "resource_link", ...}). None of these fail.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane::commands::agent::orchestrator {

// The text shown to the user beside a tool result.
std::string unwrap_tool_result(const nlohmann::json& result);
// One line per content block for display ("[Image: mime=...]" for media); nothing when no block gives a line.
std::optional<std::string> flatten_tool_content(const nlohmann::json& content);
// The text of an MCP tool's result as it enters the context window, "[MCP ERROR] " first for an error result.
std::string extract_mcp_tool_result_text(const nlohmann::json& result);
// One content block for the window, media with their byte counts; nothing for a text block without text.
std::optional<std::string> render_content_block(const nlohmann::json& block);

} // namespace morvane::commands::agent::orchestrator
