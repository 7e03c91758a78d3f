#include "mcp/install_question.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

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

std::string shell_word(std::string_view text) {
  bool plain = !text.empty();
  for (unsigned char c : text)
    plain = plain && plain_byte(c);
  if (plain)
    return std::string(text);
  if (!has_hidden_characters(text)) {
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
    else if (hidden(*point))
      quoted += point_escape(*point);
    else
      quoted.append(text.substr(at, length));
  });
  return quoted + "'";
}

std::vector<std::string> install_question_lines(const McpServerConfig& config,
                                                const std::optional<std::string>& replaced) {
  std::vector<std::string> lines;
  if (const auto* stdio = std::get_if<Stdio>(&config.transport)) {
    std::string command = "Command: " + shell_word(stdio->command);
    for (const auto& arg : stdio->args)
      command += " " + shell_word(arg);
    lines.push_back(std::move(command));
    // Variables such as NODE_OPTIONS, LD_PRELOAD or PYTHONSTARTUP run code of their own: every one is shown.
    for (const auto& [name, value] : stdio->env) {
      const bool secret = commands::system::is_secret_key(name);
      lines.push_back(fmt::format("Environment: {}={}{}", shell_word(name),
                                  shell_word(secret ? commands::system::mask_value(value) : value),
                                  secret ? " (secret, masked)" : ""));
    }
  } else {
    const auto& http = std::get<Http>(config.transport);
    lines.push_back("URL: " + shell_word(http.url));
    for (const auto& [name, value] : http.headers)
      lines.push_back(fmt::format("Header: {} (value hidden)", shell_word(name)));
  }
  if (replaced)
    lines.push_back(
        fmt::format("Replaces the installed server {} ({})", shell_word(*replaced), shown_text(config.id, true)));
  return lines;
}

} // namespace morvane::mcp
