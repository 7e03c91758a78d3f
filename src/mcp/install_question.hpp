#pragma once

// What the user is shown before a model's tool stores and starts an MCP server (an install, or switching one on
// again): everything that decides what runs, so that nothing can ride along unseen.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server_config.hpp"

namespace morvane::mcp {

// `text` as one shell word: unchanged when it holds only letters, digits and @%+=:,./_-; else in single quotes,
// or in $'…' with escapes when it holds control characters, so that a word's boundaries and every byte show.
std::string shell_word(std::string_view text);

// One line per fact: "Command: …" (the program and its arguments as shell words), "Environment: NAME=value" for
// every variable (the value of a secret-looking name masked, its presence shown), "URL: …" and "Header: NAME
// (value hidden)" for every header, and "Replaces the installed server '…' (…)" when `replaced` names the server
// stored under the same id.
std::vector<std::string> install_question_lines(const commands::mcp_client::manager::McpServerConfig& config,
                                                const std::optional<std::string>& replaced);

} // namespace morvane::mcp
