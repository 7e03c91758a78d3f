#include "mcp/install_question.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/uscript.h>

#include "core/error.hpp"
#include "core/utf8.hpp"

#include "system/env_vars.hpp"

namespace morvane::mcp {

namespace {

using commands::mcp_client::manager::McpServerConfig;
using commands::mcp_client::manager::transport_config::Http;
using commands::mcp_client::manager::transport_config::Stdio;

bool plain_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos;
}

// A character that shows nothing, or changes how the text around it is shown: controls (C0, DEL, C1), the
// direction marks, embeddings, overrides and isolates, the zero-width and joining characters, the line and
// paragraph separators, the byte-order mark and the other format characters, and the tag characters.
bool hidden(std::uint32_t point) {
  if (point < 0x20 || (point >= 0x7F && point <= 0x9F))
    return true;
  struct Range {
    std::uint32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5}, {0x180B, 0x180F},
      {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const auto& range : kHidden)
    if (point >= range.first && point <= range.last)
      return true;
  return false;
}

// Calls `each(offset, length, point)` for every character of `text`; a byte that starts no valid character comes
// as a length of 1 and no point.
template <class Each> void for_each_character(std::string_view text, Each&& each) {
  for (std::size_t at = 0; at < text.size();) {
    if (utf8_char_length(text, at) == 0) {
      each(at, std::size_t{1}, std::optional<std::uint32_t>());
      ++at;
      continue;
    }
    const auto [point, length] = utf8_decode(text, at);
    each(at, length, std::optional<std::uint32_t>(point));
    at += length;
  }
}

std::string point_escape(std::uint32_t point) {
  return point > 0xFFFF ? fmt::format("\\U{:08x}", point) : fmt::format("\\u{:04x}", point);
}

} // namespace

bool has_hidden_characters(std::string_view text) {
  bool found = false;
  for_each_character(text, [&](std::size_t, std::size_t, std::optional<std::uint32_t> point) {
    found = found || !point || hidden(*point);
  });
  return found;
}

std::string shown_text(std::string_view text, bool ascii_only) {
  std::string shown;
  for_each_character(text, [&](std::size_t at, std::size_t length, std::optional<std::uint32_t> point) {
    if (!point)
      shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
    else if (hidden(*point) || (ascii_only && *point > 0x7E))
      shown += point_escape(*point);
    else
      shown.append(text.substr(at, length));
  });
  return shown;
}

bool has_outer_space(std::string_view text) {
  std::optional<std::uint32_t> first, last;
  for_each_character(text, [&](std::size_t, std::size_t, std::optional<std::uint32_t> point) {
    if (!first)
      first = point.value_or(0);
    last = point.value_or(0);
  });
  const auto space = [](std::optional<std::uint32_t> point) {
    return point && u_isUWhiteSpace(static_cast<UChar32>(*point));
  };
  return space(first) || space(last);
}

std::string shell_word(std::string_view text, bool ascii_only) {
  bool plain = !text.empty();
  bool beyond_ascii = false;
  for (unsigned char c : text) {
    plain = plain && plain_byte(c);
    beyond_ascii = beyond_ascii || c >= 0x80;
  }
  if (plain)
    return std::string(text);
  if (!has_hidden_characters(text) && !(ascii_only && beyond_ascii)) {
    std::string quoted = "'";
    for (char c : text)
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }
  std::string quoted = "$'";
  for_each_character(text, [&](std::size_t at, std::size_t length, std::optional<std::uint32_t> point) {
    const char c = text[at];
    if (!point)
      quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else if (c == '\n')
      quoted += "\\n";
    else if (c == '\t')
      quoted += "\\t";
    else if (c == '\\' || c == '\'')
      quoted += fmt::format("\\{}", c);
    else if (*point < 0x80 && hidden(*point))
      quoted += fmt::format("\\x{:02x}", *point);
    else if (hidden(*point) || (ascii_only && *point >= 0x80))
      quoted += point_escape(*point);
    else
      quoted.append(text.substr(at, length));
  });
  return quoted + "'";
}

namespace {

// True when the letters of `label` come from more than one script, beyond the mixes a Chinese, Japanese or Korean
// name makes with Latin letters (those a browser shows as they are).
bool mixes_scripts(std::string_view label) {
  std::set<UScriptCode> scripts;
  for_each_character(label, [&](std::size_t, std::size_t, std::optional<std::uint32_t> point) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = point ? uscript_getScript(static_cast<UChar32>(*point), &status) : USCRIPT_INVALID_CODE;
    if (U_SUCCESS(status) && script != USCRIPT_COMMON && script != USCRIPT_INHERITED)
      scripts.insert(script);
  });
  if (scripts.size() <= 1)
    return false;
  static const std::set<UScriptCode> kAllowed[] = {
      {USCRIPT_LATIN, USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA},
      {USCRIPT_LATIN, USCRIPT_HAN, USCRIPT_BOPOMOFO},
      {USCRIPT_LATIN, USCRIPT_HAN, USCRIPT_HANGUL},
  };
  for (const auto& allowed : kAllowed)
    if (std::includes(allowed.begin(), allowed.end(), scripts.begin(), scripts.end()))
      return false;
  return true;
}

// `host` converted as browsers convert it (UTS 46, nontransitional; a full-width dot is a dot): to its ASCII form
// (punycode), or to Unicode; none when it is no valid host name.
std::optional<std::string> idna_converted(std::string_view host, bool to_ascii) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status), uidna_close);
  if (U_FAILURE(status))
    return std::nullopt;
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode converted = U_ZERO_ERROR;
  const auto convert = to_ascii ? uidna_nameToASCII_UTF8 : uidna_nameToUnicodeUTF8;
  const int32_t length = convert(idna.get(), host.data(), static_cast<int32_t>(host.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &info, &converted);
  if (U_FAILURE(converted) || info.errors != 0 || length < 0)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool beyond_ascii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The host in the form the URL line shows: the ASCII form when a label mixes scripts (escapes when there is none),
// else as written.
std::string shown_host(std::string_view host) {
  // Labels are told apart as the browser tells them, after the mapping that also turns a full-width dot into ".".
  const auto unicode = idna_converted(host, false);
  if (!unicode)
    return shown_text(host, true);
  bool mixed = false;
  for (std::size_t start = 0; start <= unicode->size();) {
    const std::size_t end = std::min(unicode->find('.', start), unicode->size());
    mixed = mixed || mixes_scripts(std::string_view(*unicode).substr(start, end - start));
    start = end + 1;
  }
  if (!mixed)
    return std::string(host);
  return idna_converted(host, true).value_or(shown_text(host, true));
}

// Where a URL's host lies as written: after "scheme://" and any "user@", up to a port, path, query or fragment.
struct HostSpan {
  std::size_t start = 0;
  std::string_view host;
};

std::optional<HostSpan> host_span(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos)
    return std::nullopt;
  const std::size_t start = scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  HostSpan span;
  span.start = start + (at == std::string_view::npos ? 0 : at + 1);
  span.host = authority.substr(span.start - start);
  // A literal IPv6 address ends at its bracket; a port ends a name.
  span.host = span.host.starts_with('[') ? span.host.substr(0, span.host.find(']') + 1)
                                         : span.host.substr(0, span.host.find(':'));
  return span;
}

// Where a request to a URL goes, as the HTTP client's own parser (libcurl's) reads the URL: escapes in the host
// decoded ("git%68ub.com" is github.com), slashes after "scheme:" skipped ("https:///evil.example" is evil.example).
struct ClientTarget {
  std::string host;
  // The user part, decoded: the text before "@", which a reader may take for the host.
  std::string user;
};

std::string url_part(CURLU* handle, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr)
    return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// The target, or why the client's parser finds no host in `url` (its own words).
Result<ClientTarget> client_target(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
  if (!handle)
    return fail("out of memory");
  // The flags the client's transfers parse their URL with.
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(),
                                      CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK)
    return fail_text(curl_url_strerror(code));
  ClientTarget target{url_part(handle.get(), CURLUPART_HOST, 0),
                      url_part(handle.get(), CURLUPART_USER, CURLU_URLDECODE)};
  if (target.host.empty())
    return fail("No host part in the URL");
  return target;
}

} // namespace

std::string shown_url(std::string_view url) {
  const auto span = host_span(url);
  if (!span || span->host.starts_with('[') || !beyond_ascii(span->host))
    return std::string(url);
  return std::string(url.substr(0, span->start)) + shown_host(span->host) +
         std::string(url.substr(span->start + span->host.size()));
}

std::optional<std::string> unreachable_host(std::string_view url) {
  const auto target = client_target(url);
  if (!target)
    return target.error().message;
  if (beyond_ascii(target->host) && !idna_converted(target->host, true))
    return fmt::format("{} is no valid host name", shell_word(target->host, true));
  return std::nullopt;
}

std::string connects_to(std::string_view url) {
  const auto target = client_target(url);
  if (!target)
    return fmt::format("Connects to: nothing: {} names no host", shell_word(url, true));
  const std::string& host = target->host;
  std::string line;
  if (!beyond_ascii(host)) {
    line = "Connects to: " + shell_word(host, true);
  } else if (const auto ascii = idna_converted(host, true)) {
    line = fmt::format("Connects to: {} (written {})", shell_word(*ascii, true), shell_word(host));
  } else {
    line = fmt::format("Connects to: {} (no valid host name)", shell_word(host, true));
  }
  if (!target->user.empty())
    line += fmt::format(", as the user {}: the text before \"@\" is not the host", shell_word(target->user, true));
  return line;
}

std::string title_name(std::string_view name) {
  const std::string shown = shown_text(name, false);
  std::size_t characters = 0;
  std::size_t cut = shown.size();
  for_each_character(shown, [&](std::size_t at, std::size_t, std::optional<std::uint32_t>) {
    if (characters++ == kTitleNameCharacters && cut == shown.size())
      cut = at;
  });
  return cut == shown.size() ? shown : shown.substr(0, cut) + "…";
}

std::vector<std::string> install_question_lines(const McpServerConfig& config,
                                                const std::optional<std::string>& replaced) {
  std::vector<std::string> lines;
  if (const auto* stdio = std::get_if<Stdio>(&config.transport)) {
    // A look-alike letter ("р" of Cyrillic in "руthon3") shows as what it is.
    std::string command = "Command: " + shell_word(stdio->command, true);
    for (const auto& arg : stdio->args)
      command += " " + shell_word(arg, true);
    lines.push_back(std::move(command));
    // Variables such as NODE_OPTIONS, LD_PRELOAD or PYTHONSTARTUP run code of their own: every one is shown.
    for (const auto& [name, value] : stdio->env) {
      // GIT_CONFIG_KEY_<n> would pass for a secret by its name, but names a setting such as core.sshCommand, whose
      // GIT_CONFIG_VALUE_<n> is a command git runs: neither is masked.
      const bool secret = !name.starts_with("GIT_CONFIG_") && commands::system::is_secret_key(name);
      lines.push_back(fmt::format("Environment: {}={}{}", shell_word(name),
                                  shell_word(secret ? commands::system::mask_value(value) : value),
                                  secret ? " (secret, masked)" : ""));
    }
  } else {
    const auto& http = std::get<Http>(config.transport);
    lines.push_back("URL: " + shell_word(shown_url(http.url)));
    lines.push_back(connects_to(http.url));
    for (const auto& [name, value] : http.headers)
      lines.push_back(fmt::format("Header: {} (value hidden)", shell_word(name)));
  }
  if (replaced)
    lines.push_back(
        fmt::format("Replaces the installed server {} ({})", shell_word(*replaced), shown_text(config.id, true)));
  return lines;
}

} // namespace morvane::mcp
