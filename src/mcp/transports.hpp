#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "mcp/client_session.hpp"

namespace morvane::commands::mcp_client::manager {

// The longest message a server may send (a line of a child's output, or the body or one event of an HTTP answer).
// Past it the connection fails with `kMessageTooLarge`, so a hostile server cannot fill the memory.
inline constexpr std::size_t kMessageLimit = 64'000'000;
inline constexpr std::string_view kMessageTooLarge = "Connection closed: the server sent a message larger than 64 MB";

// Starts `argv` as a child speaking MCP on its standard input and output, one message a line. `argv[0]` without a
// slash is looked up on `path`; the child gets this process's environment with `env` set over it and PATH = `path`,
// leads a process group of its own, and its standard error is read and dropped so it never blocks on a full pipe.
// Closing ends its input, then sends TERM to its group, then KILL. The error is the system's text of a failed start.
tl::expected<std::unique_ptr<McpTransport>, std::string>
spawn_stdio_transport(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& path);

// The streamable-HTTP transport on a client of its own: every message is a POST to `url` accepting JSON and event
// streams, with `headers` (already checked and ordered) on every request; the session id the server gives and the
// agreed revision are repeated on later requests; closing ends the server's session. A redirect is followed only
// within the origin of `url` (the headers never reach another host); one to another origin fails the request.
std::unique_ptr<McpTransport> make_http_transport(std::string url,
                                                  std::vector<std::pair<std::string, std::string>> headers);

} // namespace morvane::commands::mcp_client::manager
