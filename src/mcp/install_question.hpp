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

// True when `text` begins or ends with white space (also of other scripts, such as U+00A0 or U+3000): an id that
// differs from another only so reads as that one.
bool has_outer_space(std::string_view text);

// `text` as one shell word: unchanged when it holds only letters, digits and @%+=:,./_-; else in single quotes,
// or in $'…' with escapes when it holds hidden characters (with `ascii_only`, also any character outside ASCII), so
// that a word's boundaries and every character show.
std::string shell_word(std::string_view text, bool ascii_only = false);

// `url` with its host in the ASCII form (punycode) when a label of the host mixes scripts, as browsers show such a
// host: "api.g\u0456thub.com" (a Cyrillic "i") shows as "api.xn--gthub-n2e.com". A host that cannot be written so is
// written with escapes. Anything else is unchanged.
std::string shown_url(std::string_view url);

// "Connects to: {host}": the name a request to `url` goes to, on its own line, so that neither a user part
// ("github.com@evil.example") nor a look-alike passes for it. The host is the one the HTTP client's own parser reads,
// its escapes decoded ("github.com%2eevil.example" goes to github.com.evil.example) and extra slashes after the
// scheme skipped ("https:///evil.example"). A host with any character outside ASCII shows in its ASCII form
// (punycode), with the decoded form after it: "mcp.xn--80aa0cbo65f.com (written mcp.раураӏ.com)"; one that has none
// is written with escapes and said to be no valid host name.
std::string connects_to(std::string_view url);

// Why no request to `url` can go to a host, in the client parser's words ("No host part in the URL", "Bad
// hostname") or as "{host} is no valid host name" for a host without an ASCII form; nothing when one can. Such a URL
// is refused before the user is asked about it.
std::optional<std::string> unreachable_host(std::string_view url);

// A server's name as the question's title shows it: escaped as `shown_text` does, and cut with "…" past
// kTitleNameCharacters characters.
inline constexpr std::size_t kTitleNameCharacters = 80;
std::string title_name(std::string_view name);

// One line per fact: "Command: …" (the program and its arguments as shell words, letters outside ASCII escaped),
// "Environment: NAME=value" for every variable (the value of a secret-looking name masked, its presence shown; never
// that of a GIT_CONFIG_ variable, which names or holds what git runs), "URL: …" (see `shown_url`), "Connects to: …"
// (see `connects_to`) and "Header: NAME (value hidden)" for every header, and "Replaces the installed server '…' (…)"
// when `replaced` names the server stored under the same id.
std::vector<std::string> install_question_lines(const commands::mcp_client::manager::McpServerConfig& config,
                                                const std::optional<std::string>& replaced);

} // namespace morvane::mcp
