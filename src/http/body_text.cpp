#include "http/body_text.hpp"

#include <cerrno>
#include <iconv.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace morvane::http {

namespace {

// The charset parameter of a Content-Type value, lower case, quotes removed; none when absent.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::string lowered(content_type);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  std::size_t at = lowered.find("charset=");
  if (at == std::string::npos)
    return std::nullopt;
  std::string_view value = std::string_view(lowered).substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '"' || value.front() == '\''))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '"' || value.back() == '\''))
    value.remove_suffix(1);
  if (value.empty())
    return std::nullopt;
  return std::string(value);
}

// The body converted from `charset` to UTF-8; none when iconv does not know the charset. A byte sequence the
// charset does not define becomes U+FFFD and the conversion goes on after it.
std::optional<std::string> convert(const std::string& charset, std::string_view body) {
  iconv_t converter = iconv_open("UTF-8", charset.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1))
    return std::nullopt;
  std::unique_ptr<void, int (*)(iconv_t)> closer(converter, iconv_close);
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  char buffer[16384];
  auto* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  while (in_left > 0) {
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    const std::size_t result = iconv(converter, &in, &in_left, &to, &to_left);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    if (result == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG)
        continue;
      // EILSEQ, or EINVAL at a sequence cut off by the end: one replacement character for the byte.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

} // namespace

std::string body_text(const Headers& headers, std::string_view body) {
  auto content_type = find_header(headers, "Content-Type");
  auto charset = content_type ? charset_of(*content_type) : std::nullopt;
  if (charset && *charset != "utf-8" && *charset != "utf8") {
    if (auto converted = convert(*charset, body))
      return *converted;
  }
  return utf8_lossy(body);
}

} // namespace morvane::http
