/*
 * Answers plain HTTP requests from data built into the program. `serve_static` tries the login
 * page, then an embedded file, then the interface's index, and ends in a logged 404; the file's
 * extension picks its content type.
 */
#include "remote/routes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "shell/ui_assets.hpp"

namespace morvane::commands::remote_server {

namespace {

constexpr const char* kRoutesTarget = "app_lib::commands::remote_server";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Keys are lower case without the dot, as the lookup lowers the extension first. Keep the count
// equal to the rows: a spare empty row would match a path ending in ".".
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kTypes{{
    {"html", kHtml},
    {"htm", kHtml},
    {"js", "application/javascript; charset=utf-8"},
    {"mjs", "application/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
}};

// The embedded interface file at exactly `relative` (no leading "/"), matched with its letter case.
const shell::UiAsset* dist_file(std::string_view relative) {
  if (relative.empty())
    return nullptr;
  return shell::find_ui_asset(relative);
}

std::string_view bytes(const shell::UiAsset& asset) {
  return {reinterpret_cast<const char*>(asset.data), asset.size};
}

} // namespace

std::string_view mime_from_extension(std::string_view path) {
  // Only the text after the last dot counts: "app.min.JS" gives "js". Without a dot the whole path
  // is looked up, so a file named "js" gets the script type.
  auto dot = path.rfind('.');
  const std::string extension = ascii_lowercase(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (const auto& [known, type] : kTypes)
    if (known == extension)
      return type;
  return "application/octet-stream";
}

StaticAnswer serve_static(std::string_view target) {
  // Without a "?" `find` gives npos and the whole target stays; "/?a=1" becomes "/" and gets the
  // login page.
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/")
    return {200, kHtml, login_page()};
  while (path.starts_with('/'))
    path.remove_prefix(1);
  if (const auto* file = dist_file(path))
    return {200, mime_from_extension(path), bytes(*file)};
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "/chat/42" ends in "42" and gets the index, while a missing "/assets/gone.js" goes on to the
  // 404, so that a script request is not answered with HTML.
  if (last.find('.') == std::string_view::npos) {
    if (const auto* index = dist_file("index.html"))
      return {200, kHtml, bytes(*index)};
  }
  logger::warn(kRoutesTarget, "[RemoteServer] ✗ Not found: {}", path);
  return {404, "text/plain; charset=utf-8", "Not found"};
}

} // namespace morvane::commands::remote_server
