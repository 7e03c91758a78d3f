#include "tools/repair_json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "json/parse.hpp"
#include "json/text_reader.hpp"

namespace morvane::commands::tool_executor {

namespace {

// Bytes that need a decision; every other byte is copied in runs. Non-ASCII bytes are never special: every rule
// copies them unchanged, so walking bytes gives the same text as walking decoded characters.
constexpr std::array<bool, 256> byte_table(std::string_view special, bool controls) {
  std::array<bool, 256> table{};
  for (char c : special)
    table[static_cast<unsigned char>(c)] = true;
  if (controls)
    for (int c = 0; c < 0x20; ++c)
      table[static_cast<std::size_t>(c)] = true;
  return table;
}
constexpr auto special_outside = byte_table("\"{}[],", false);
constexpr auto special_inside = byte_table("\"\\", true);

// Whether the first character after the blanks that follow position `p` closes an object or an array.
bool closer_follows(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    const std::size_t n =
        unicode_space_at(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), 0);
    if (n == 0)
      return *p == '}' || *p == ']';
    p += n;
  }
  return false;
}

// Checks that `text` is one JSON value, with every check of json::parse but building no tree. The failure is the
// reader's text with its place.
Result<void> check_parses(std::string_view text) {
  json::detail::TextReader reader(text);
  if (!reader.validate_value())
    return fail_text(reader.error_text());
  if (reader.skip_ws() >= 0) {
    reader.peek_error("trailing characters");
    return fail_text(reader.error_text());
  }
  return {};
}

template <class T> void log_outcome(std::string_view input, const std::string& output, const Result<T>& parsed) {
  if (parsed)
    logger::info(log_target, "[JSON Repair] Successfully repaired malformed JSON arguments ({} → {} chars)",
                 input.size(), output.size());
  else
    logger::warn(log_target, "[JSON Repair] Repair attempt failed: {}. Repaired preview: {}", parsed.error().message,
                 detail::quoted_preview(output));
}

} // namespace

namespace detail {

std::string rewrite_json(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::string out;
  out.reserve(text.size() + 64);
  std::string closers; // the expected closing characters, innermost last
  bool in_string = false;
  bool escaped = false;

  while (p < end) {
    if (in_string) {
      if (escaped) {
        out += static_cast<char>(*p++);
        escaped = false;
        continue;
      }
      const auto* run = p;
      while (p < end && !special_inside[*p])
        ++p;
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      if (p == end)
        break;
      const unsigned char c = *p++;
      switch (c) {
      case '"':
        out += '"';
        in_string = false;
        break;
      case '\\':
        out += '\\';
        escaped = true;
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
      }
      continue;
    }

    const auto* run = p;
    while (p < end && !special_outside[*p])
      ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end)
      break;
    const unsigned char c = *p++;
    switch (c) {
    case '"':
      out += '"';
      in_string = true;
      break;
    case '{':
      out += '{';
      closers += '}';
      break;
    case '[':
      out += '[';
      closers += ']';
      break;
    case '}':
    case ']':
      // A closer that matches nothing is still copied: the text is then left to fail the final parse rather
      // than be guessed at.
      if (!closers.empty() && closers.back() == static_cast<char>(c))
        closers.pop_back();
      out += static_cast<char>(c);
      break;
    case ',':
      // The blanks after a dropped comma are copied as the walk reaches them.
      if (!closer_follows(p, end))
        out += ',';
      break;
    }
  }

  if (in_string) {
    if (escaped)
      out += 'n'; // a dangling backslash becomes the escape \n
    out += '"';
  }
  out.append(closers.rbegin(), closers.rend());
  return out;
}

Result<nlohmann::json> repair_to_value(std::string_view text) {
  const std::string output = rewrite_json(text);
  auto parsed = json::parse(output);
  log_outcome(text, output, parsed);
  return parsed;
}

std::string quoted_preview(std::string_view text) {
  std::size_t cut = text.size() < 200 ? text.size() : 200;
  // Back up over the continuation bytes of a character that straddles the cut.
  for (int i = 0; i < 3 && cut > 0 && cut < text.size() && utf8_continuation(text[cut]); ++i)
    --cut;
  const std::string_view shown = text.substr(0, cut);
  const auto* begin = reinterpret_cast<const unsigned char*>(shown.data());
  const auto* p = begin;
  const auto* end = p + cut;
  std::string out;
  out.reserve(cut + 2);
  out += '"';
  while (p < end) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const std::size_t n = utf8_char_length(shown, static_cast<std::size_t>(p - begin)); n > 0) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
    ++p;
  }
  out += '"';
  return out;
}

} // namespace detail

std::optional<std::string> repair_json(std::string_view text) {
  if (check_parses(text))
    return std::string(text);
  std::string output = detail::rewrite_json(text);
  const auto parsed = check_parses(output);
  log_outcome(text, output, parsed);
  if (!parsed)
    return std::nullopt;
  return output;
}

} // namespace morvane::commands::tool_executor
