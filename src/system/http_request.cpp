/*
 * Sends one HTTP request through the workspace's executor and shapes the answer for the tool.
 * http_request checks the method, fills a request bounded in time and body size, and on an answer
 * copies status and headers, decodes the body by the charset its Content-Type names, and cuts it.
 * Decoding has to come before the cut, because the limit counts characters of UTF-8 text. An
 * unlisted method, a failed send and an unreadable body are failures; an error status is not.
 */
#include "system/http_request.hpp"

#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "http/client.hpp"
#include "workspace/workspace_network.hpp"

namespace morvane::commands::system {

namespace {

constexpr std::uint64_t kDefaultTimeLimit = 30;
constexpr std::uint64_t kMaxTimeLimit = 120;
constexpr std::string_view kUserAgent = "Morvane-Agent/1.0";
constexpr std::array<std::string_view, 6> kMethods{"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};

// An empty value passes. Bytes above 127 fail either way: where char is signed they are negative
// and below the space, where it is unsigned they lie above the tilde.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

// The charset parameter of a Content-Type value, lower-cased and unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  // Lowering the whole value makes parameter name and charset match in any case: text/html;
  // Charset="ISO-8859-1"; x=1 is cut at the next semicolon, trimmed and unquoted to iso-8859-1.
  const std::string lower = ascii_lowercase(content_type);
  const std::size_t at = lower.find("charset=");
  if (at == std::string::npos)
    return {};
  std::string_view value = std::string_view(lower).substr(at + 8);
  // With no semicolon find gives npos, and substr then keeps the whole rest.
  value = value.substr(0, value.find(';'));
  value = trim_ascii_space(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// The body as UTF-8 text: decoded by the named charset, UTF-8 (malformed sequences replaced) when it names none or
// one this build cannot convert.
std::string decode_body(const std::string& bytes, const std::string& charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8")
    return utf8_lossy(bytes);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_open(charset.c_str(), &status);
  // ucnv_open returns null when it fails, so there is no converter to close on this path.
  if (U_FAILURE(status))
    return utf8_lossy(bytes);
  // A failure here needs no check of its own: ucnv_convertEx does nothing when given a failed
  // status, ucnv_close accepts null, and the test after them falls back on utf8_lossy.
  UConverter* to = ucnv_open("UTF-8", &status);
  // A byte of any charset becomes at most four bytes of UTF-8.
  std::string text(bytes.size() * 4 + 16, '\0');
  char* target = text.data();
  const char* source = bytes.data();
  // The null pivot arguments make ICU use a buffer of its own, which requires the flush flag; the
  // whole body is therefore converted in this single call.
  ucnv_convertEx(to, from, &target, text.data() + text.size(), &source, bytes.data() + bytes.size(), nullptr, nullptr,
                 nullptr, nullptr, true, true, &status);
  ucnv_close(from);
  ucnv_close(to);
  if (U_FAILURE(status))
    return utf8_lossy(bytes);
  // ucnv_convertEx has moved target past the last byte written, so this drops the unused zero
  // bytes of the buffer.
  text.resize(static_cast<std::size_t>(target - text.data()));
  return text;
}

} // namespace

// A request for 500 seconds gets 120; an explicit 0 stays 0, since only an absent value takes the
// default.
std::uint64_t http_time_limit(const HttpRequestArgs& args) {
  return std::min(args.timeout_secs.value_or(kDefaultTimeLimit), kMaxTimeLimit);
}

std::string_view reason_phrase(int status) {
  // The size is part of the type: a new entry needs it raised, or the table does not compile.
  static constexpr std::array<std::pair<int, std::string_view>, 62> kPhrases{{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  }};
  // A code not in the table, such as 299, falls through to the empty view. The phrases are string
  // literals, so a returned view stays valid.
  for (const auto& [code, phrase] : kPhrases)
    if (code == status)
      return phrase;
  return {};
}

std::string cap_response_body(std::string body) {
  // A count of bytes, not characters: 100,000 characters of two bytes each keep 200,000 bytes.
  const std::size_t kept = utf8_prefix(body, kResponseBodyCharacterLimit).size();
  if (kept == body.size())
    return body;
  body.resize(kept);
  return body + "... [Response truncated at 100K characters]";
}

Result<HttpResponse> http_request(const HttpRequestArgs& args, workspace_executor::WorkspaceNetwork& executor,
                                  const CancellationToken& token) {
  // Upper-cased first, so "get" is accepted and sent as "GET"; the failure text shows the
  // upper-cased form as well.
  const std::string method = ascii_uppercase(args.method);
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
    return fail("Unsupported HTTP method: {}", method);

  http::Request request;
  request.method = method;
  request.url = args.url;
  request.timeout = std::chrono::seconds(http_time_limit(args));
  // Only the first 100K characters are ever shown.
  request.body_limit = http::kToolBodyLimit;
  bool user_agent = false;
  // value_or returns the map by value, and the loop keeps that copy alive until it ends.
  for (const auto& [name, value] : args.headers.value_or(std::map<std::string, nlohmann::json>{})) {
    // A header whose value is a number, null or other non-string is left out, not converted. A
    // User-Agent of that kind is skipped before the flag is set, so the default one still goes
    // out.
    if (!value.is_string())
      continue;
    user_agent = user_agent || ascii_lowercase(name) == "user-agent";
    request.headers.push_back({name, value.get<std::string>()});
  }
  if (!user_agent)
    request.headers.push_back({"User-Agent", std::string(kUserAgent)});
  if (args.body)
    request.body = *args.body;
  request.no_default_content_type = true;

  auto answer = executor.send_http(request, token);
  if (!answer)
    return fail("HTTP request failed: {}", answer.error().message);
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(answer->status);
  response.status_text = std::string(reason_phrase(answer->status));
  std::string content_type;
  for (const auto& header : answer->headers) {
    const std::string name = ascii_lowercase(header.name);
    // Lower-cased names share one key, so a repeated header keeps its last value. A value with
    // other bytes becomes an empty string, which still shows that the header was there.
    response.headers[name] = is_visible_ascii(header.value) ? header.value : std::string();
    // Takes the value as received, not the blanked one stored above.
    if (name == "content-type")
      content_type = header.value;
  }
  response.url = std::move(answer->url);
  // The body has a result of its own: status and headers can have arrived although reading the
  // body failed.
  if (!answer->body)
    return fail("Failed to read response body: {}", answer->body.error().message);
  response.body = cap_response_body(decode_body(*answer->body, charset_of(content_type)));
  return response;
}

} // namespace morvane::commands::system
