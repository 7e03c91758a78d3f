#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// ASCII white space as the C locale's isspace sees it: space, \t, \n, \v, \f and \r.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// `text` without ASCII white space (is_ascii_space) at either end.
std::string_view trim_ascii_space(std::string_view text);

// The fields of `line`: its runs of characters between ASCII white space (is_ascii_space), none of them empty,
// pointing into `line`.
std::vector<std::string_view> split_ascii_space(std::string_view line);

// What `split_lines` leaves of the "\n" that ends a line.
enum class LineEnd {
  dropped,         // nothing: a "\r" before it stays part of the line
  dropped_with_cr, // nothing, nor one "\r" just before it
  kept,            // the "\n" itself, so that the lines join back into the text
};

// The lines of `text`, each ended by a "\n" or by the end of the text, pointing into `text`. A final "\n" ends the
// last line and starts none after it: "" has no lines, "a\n" one, "a\n\n" two (the second empty). A last line with
// no "\n" after it is kept as it stands, a "\r" at its end included.
std::vector<std::string_view> split_lines(std::string_view text, LineEnd end);

// `text` without spaces and tabs at either end; line breaks stay.
std::string_view trim_spaces_and_tabs(std::string_view text);

// Whether `c` has the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length in bytes of the UTF-8 encoding of a Unicode White_Space character at `text[at]`, or 0. Only the exact
// encodings count, so invalid bytes are never taken for white space.
std::size_t unicode_space_at(std::string_view text, std::size_t at);

// `text` without Unicode White_Space (unicode_space_at) at either end.
std::string_view trim_unicode_space(std::string_view text);

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

// `text` with A-Z folded to a-z; every other byte, UTF-8 included, unchanged.
std::string ascii_lowercase(std::string_view text);

// `text` with a-z folded to A-Z; every other byte unchanged.
std::string ascii_uppercase(std::string_view text);

// Whether `a` and `b` are equal once A-Z are folded to a-z.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The integer that the whole of `text` spells in decimal: an optional leading "-" for signed types, no "+", no
// white space, within the type's range; else nothing.
template <class Integer> std::optional<Integer> parse_decimal(std::string_view text) {
  Integer value{};
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end)
    return std::nullopt;
  return value;
}

// As parse_decimal, with one leading "+" allowed as well (but not "+-").
template <class Integer> std::optional<Integer> parse_decimal_allowing_plus(std::string_view text) {
  if (text.starts_with('+') && !text.substr(1).starts_with('-'))
    text.remove_prefix(1);
  return parse_decimal<Integer>(text);
}

} // namespace morvane
