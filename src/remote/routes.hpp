#pragma once

#include <string_view>

namespace morvane::commands::remote_server {

// The content type of a relative path by its extension (any letter case); "application/octet-stream" when unknown.
std::string_view mime_from_extension(std::string_view path);

// The answer to a request that is not the WebSocket upgrade. The views point into the program's own data.
struct StaticAnswer {
  unsigned status;
  std::string_view content_type;
  std::string_view body;
};

// "/" is the login page; a file of the embedded interface is itself; a path whose last segment holds no "." is the
// interface's "index.html"; anything else is 404 "Not found". `target` is the request target; its query is ignored.
StaticAnswer serve_static(std::string_view target);

// The login page built into the program.
std::string_view login_page();

} // namespace morvane::commands::remote_server
