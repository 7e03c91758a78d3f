/*
 * Builds and takes apart small HTTP texts: status lines, encoded URL parts, failure messages and
 * origins. The functions share no state and report unusable input through their result (an empty
 * text, false or the input itself) instead of an error. Origin checks run in two steps: origin_of
 * first brings a URL to one comparable form, and is_loopback_origin then relies on that lower-case
 * form without a path.
 */
#include "providers/wire.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/text.hpp"

namespace morvane::providers::wire {

namespace {

// An empty phrase is the signal for status_line to print the code alone: 404 gives "404 Not
// Found", 599 gives "599".
std::string_view reason_phrase(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 202:
    return "Accepted";
  case 204:
    return "No Content";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 304:
    return "Not Modified";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 402:
    return "Payment Required";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 406:
    return "Not Acceptable";
  case 408:
    return "Request Timeout";
  case 409:
    return "Conflict";
  case 410:
    return "Gone";
  case 411:
    return "Length Required";
  case 412:
    return "Precondition Failed";
  case 413:
    return "Payload Too Large";
  case 414:
    return "URI Too Long";
  case 415:
    return "Unsupported Media Type";
  case 416:
    return "Range Not Satisfiable";
  case 417:
    return "Expectation Failed";
  case 418:
    return "I'm a teapot";
  case 421:
    return "Misdirected Request";
  case 422:
    return "Unprocessable Entity";
  case 423:
    return "Locked";
  case 424:
    return "Failed Dependency";
  case 426:
    return "Upgrade Required";
  case 428:
    return "Precondition Required";
  case 429:
    return "Too Many Requests";
  case 431:
    return "Request Header Fields Too Large";
  case 451:
    return "Unavailable For Legal Reasons";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  case 505:
    return "HTTP Version Not Supported";
  case 506:
    return "Variant Also Negotiates";
  case 507:
    return "Insufficient Storage";
  case 508:
    return "Loop Detected";
  case 510:
    return "Not Extended";
  case 511:
    return "Network Authentication Required";
  default:
    return "";
  }
}

} // namespace

std::string status_line(int status) {
  const auto phrase = reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works on bytes, not characters, so a two-byte UTF-8 letter becomes two escapes: "a é" gives
  // "a%20%C3%A9". The unsigned type matters: isalnum is undefined for a negative char.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string without_url(const std::string& failure) {
  constexpr std::string_view kPrefix = "Request to ";
  constexpr std::string_view kSeparator = " failed: ";
  if (!std::string_view(failure).starts_with(kPrefix))
    return failure;
  // The search starts after the prefix and takes the first separator; a text lacking either part
  // comes back unchanged.
  const auto at = failure.find(kSeparator, kPrefix.size());
  return at == std::string::npos ? failure : failure.substr(at + kSeparator.size());
}

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return {};
  const std::string scheme = ascii_lowercase(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https")
    return {};
  std::string_view rest = url.substr(scheme_end + 3);
  // The authority ends at the first of these three marks, or at the end of the text, so an '@' in
  // the path or query does not make the URL fail below.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials in the authority would let "https://real-host@other-host" pass for the real host.
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return {};
  std::string host_port = ascii_lowercase(authority);
  // Only the scheme's own port is dropped: 80 goes from an http URL, while 443 on an http URL
  // stays.
  const std::string default_port = scheme == "https" ? ":443" : ":80";
  if (host_port.ends_with(default_port))
    host_port.resize(host_port.size() - default_port.size());
  if (host_port.ends_with(':'))
    host_port.pop_back();
  return scheme + "://" + host_port;
}

bool is_loopback_origin(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos)
    return false;
  std::string_view host = origin.substr(scheme_end + 3);
  if (host.starts_with('[')) {
    // Without a ']' find gives npos, and npos + 1 wraps to 0, so the host becomes empty and is
    // refused.
    host = host.substr(0, host.find(']') + 1);
    return host == "[::1]";
  }
  host = host.substr(0, host.find(':'));
  if (host == "localhost")
    return true;
  // 127.a.b.c written out in full: a name such as "127.example.com" is not loopback.
  if (!host.starts_with("127."))
    return false;
  int dots = 0;
  for (const char c : host) {
    if (c == '.')
      ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return dots == 3 && !host.ends_with('.') && host.find("..") == std::string_view::npos;
}

} // namespace morvane::providers::wire
