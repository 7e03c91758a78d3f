/*
 * Trims, splits and case-folds text byte by byte. The trimming and splitting functions copy no
 * characters: they return views into the caller's text, which must outlive them, while the case
 * functions return new strings. White space is ASCII except in the Unicode trim, which asks
 * unicode_space_at about both ends.
 */
#include "core/text.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace morvane {

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back()))
    text.remove_suffix(1);
  return text;
}

// Runs of white space separate fields and never produce empty ones: " a  b " gives "a" and "b",
// and a blank line gives no fields.
std::vector<std::string_view> split_ascii_space(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_ascii_space(line[at]))
      ++at;
    std::size_t end = at;
    while (end < line.size() && !is_ascii_space(line[end]))
      ++end;
    // Fails only when trailing white space ran to the end; without the test, "a " would gain an
    // empty second field.
    if (end > at)
      fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

// "a\r\nb\n" gives "a" and "b" with dropped_with_cr; the final feed starts no further line, and
// empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text, LineEnd end) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::size_t size = feed == std::string_view::npos ? text.size() : feed + 1;
    std::string_view line = text.substr(0, size);
    text.remove_prefix(size);
    // A last line without a feed is left whole, even if it ends in '\r'.
    if (feed != std::string_view::npos && end != LineEnd::kept) {
      line.remove_suffix(1);
      if (end == LineEnd::dropped_with_cr && line.ends_with('\r'))
        line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

std::string_view trim_spaces_and_tabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

std::size_t unicode_space_at(std::string_view text, std::size_t at) {
  // Reading past the end yields 0, which matches no byte tested below, so a sequence cut short by
  // the end counts as no space.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned c = byte(at);
  if (at >= text.size())
    return 0;
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20)
    return 1;
  // U+0085 and U+00A0
  if (c == 0xC2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0))
    return 2;
  if (c == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) // U+1680
    return 3;
  if (c == 0xE2 && byte(at + 1) == 0x80) {
    const unsigned d = byte(at + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) // U+2000..200A, 2028, 2029, 202F
      return 3;
  }
  if (c == 0xE2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9F) // U+205F
    return 3;
  if (c == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) // U+3000
    return 3;
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t width = unicode_space_at(text, 0))
    text.remove_prefix(width);
  // Every byte of an encoding after its first is a continuation byte and its first never is, so stepping back over
  // continuation bytes from the end finds where a trailing white space character would begin.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && utf8_continuation(text[start]))
      --start;
    const std::size_t width = unicode_space_at(text, start);
    // The character must reach exactly to the end: for a space followed by a stray byte 0x80,
    // start is 0 and width 1 but the size is 2, so trimming stops.
    if (width == 0 || start + width != text.size())
      break;
    text.remove_suffix(width);
  }
  return text;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_upper);
  return out;
}

// Given both ends, std::equal returns false for different lengths instead of reading past the
// shorter text.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

} // namespace morvane
