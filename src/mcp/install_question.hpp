#pragma once

// What the user is shown before a model's tool stores and starts an MCP server (an install, or switching one on
// again): everything that decides what runs, so that nothing can ride along unseen.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server_config.hpp"

namespace morvane::mcp {

// True when `text` holds a character that shows nothing or changes how the text around it shows: a control, a
// direction mark, embedding, override or isolate (U+202E turns what follows around), a zero-width or other
// invisible format character, or bytes that are not UTF-8. Two ids that differ only by such characters look alike.
bool has_hidden_characters(std::string_view text);

// `text` with each such character written as an escape ("\u202e", "\x1b" for a byte that is not UTF-8), and with
// `ascii_only` every character outside printable ASCII too, so that a look-alike letter (a Cyrillic "а" for a
// Latin "a") shows as what it is.
std::string shown_text(std::string_view text, bool ascii_only);

// `text` as one shell word: unchanged when it holds only letters, digits and @%+=:,./_-; else in single quotes,
// or in $'…' with escapes when it holds hidden characters, so that a word's boundaries and every character show.
std::string shell_word(std::string_view text);

// One line per fact: "Command: …" (the program and its arguments as shell words), "Environment: NAME=value" for
// every variable (the value of a secret-looking name masked, its presence shown), "URL: …" and "Header: NAME
// (value hidden)" for every header, and "Replaces the installed server '…' (…)" when `replaced` names the server
// stored under the same id.
std::vector<std::string> install_question_lines(const commands::mcp_client::manager::McpServerConfig& config,
                                                const std::optional<std::string>& replaced);

} // namespace morvane::mcp
