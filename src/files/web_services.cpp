/*
 * Looks up the base addresses of outside services and does the URL work around them: escaping
 * query values, reading a scheme, resolving a reference. The environment is asked at each call,
 * with the constant as fallback. Parsing is left to libcurl's URL API; its handle frees itself on
 * every return path, while strings it hands out are copied and then released with curl_free.
 */
#include "files/web_services.hpp"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>

namespace morvane::commands::web {

std::string address_of(const Service& service) {
  const std::string variable = "MORVANE_BASE_URL_" + std::string(service.id);
  const char* value = std::getenv(variable.c_str());
  // A variable set to nothing counts as unset, so it cannot blank out the address.
  if (value == nullptr || *value == '\0')
    return std::string(service.address);
  return value;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    // A plain char may be negative, and the shift below would then index outside kHex. The two
    // UTF-8 bytes C3 A9 become "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (kept) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

namespace {

using UrlHandle = std::unique_ptr<CURLU, void (*)(CURLU*)>;

UrlHandle new_url() {
  return UrlHandle(curl_url(), curl_url_cleanup);
}

std::string_view strip_controls(std::string_view text) {
  // The cast keeps UTF-8 bytes, which may be negative as plain char, from being trimmed as
  // controls.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
    text.remove_suffix(1);
  return text;
}

} // namespace

Result<std::string> url_scheme(std::string_view url) {
  UrlHandle handle = new_url();
  if (!handle)
    return fail("out of memory");
  const std::string text(strip_controls(url));
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK)
    return fail_text(curl_url_strerror(code));
  char* scheme = nullptr;
  code = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0);
  if (code != CURLUE_OK)
    return fail_text(curl_url_strerror(code));
  std::string lowered(scheme);
  curl_free(scheme);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
  UrlHandle handle = new_url();
  if (!handle)
    return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  // The handle already holds the base, so libcurl resolves a relative reference against it: path
  // "/x/y" with reference "z" gives "/x/z".
  if (curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* resolved = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK)
    return std::nullopt;
  std::string text(resolved);
  curl_free(resolved);
  return text;
}

} // namespace morvane::commands::web
