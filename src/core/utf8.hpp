#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// `bytes` as UTF-8 text: each maximal invalid subpart (the longest start of a sequence that could still have become
// valid, else one byte) becomes one U+FFFD, as WHATWG and Rust decoders do. Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Whether `bytes` is valid UTF-8: no overlong form, surrogate, code point past U+10FFFF or cut sequence.
bool utf8_valid(std::string_view bytes);

// Whether `byte` continues a UTF-8 character (10xxxxxx) rather than starting one.
constexpr bool utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

namespace detail {

// Bytes at `at` that form one valid character, or 0; `*invalid` then holds the length of the maximal invalid
// subpart there (at least one byte). Inline: the JSON writer and the validators call it for every character past
// ASCII.
inline std::size_t utf8_sequence(std::string_view text, std::size_t at, std::size_t* invalid) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  *invalid = 1;
  if (lead < 0x80)
    return 1;
  if (lead < 0xC2 || lead > 0xF4)
    return 0;
  const std::size_t needed = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead == 0xE0)
    low = 0xA0;
  else if (lead == 0xED)
    high = 0x9F;
  else if (lead == 0xF0)
    low = 0x90;
  else if (lead == 0xF4)
    high = 0x8F;
  std::size_t n = 1;
  if (at + n < text.size() && byte(at + n) >= low && byte(at + n) <= high) {
    ++n;
    while (n < needed && at + n < text.size() && utf8_continuation(text[at + n]))
      ++n;
  }
  if (n == needed)
    return n;
  *invalid = n;
  return 0;
}

} // namespace detail

// The length in bytes (1 to 4) of the valid UTF-8 character at `text[at]`, or 0 where the bytes there are none (an
// overlong form, a surrogate, a code point past U+10FFFF, a stray or cut sequence). `at` is below `text.size()`.
inline std::size_t utf8_char_length(std::string_view text, std::size_t at) {
  std::size_t invalid = 0;
  return detail::utf8_sequence(text, at, &invalid);
}

// Where no valid character starts at `text[at]`: the length of the maximal invalid subpart there, the longest start
// of a sequence that could still have become valid, else one byte. This is what one U+FFFD replaces. `at` is below
// `text.size()`.
inline std::size_t utf8_invalid_length(std::string_view text, std::size_t at) {
  std::size_t invalid = 0;
  detail::utf8_sequence(text, at, &invalid);
  return invalid;
}

// The number of bytes at the end of `bytes` that start a valid character cut short (0 to 3): what a reader of a
// stream holds back until the next chunk comes.
std::size_t utf8_cut_tail(std::string_view bytes);

// The number of characters in `text`: its bytes that are not continuation bytes. An invalid byte that is no
// continuation byte counts as one character; a stray continuation byte counts as none.
std::size_t utf8_count(std::string_view text);

// The first `count` characters of `text` (as utf8_count counts them): all before its byte that starts character
// `count + 1`, the whole text when it has no more. A character cut short at the end is kept as it is.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// The largest length of at most `limit` bytes that does not end inside a character of the valid UTF-8 `text`.
std::size_t utf8_floor(std::string_view text, std::size_t limit);

// The smallest length of at least `limit` bytes that does not end inside a character of the valid UTF-8 `text`.
std::size_t utf8_ceil(std::string_view text, std::size_t limit);

// One character read from UTF-8 text.
struct Utf8Char {
  std::uint32_t point; // U+FFFD where the bytes start no valid character
  std::size_t length;  // 1 where the bytes start no valid character
};

// The valid character at `text[at]` (utf8_char_length), or U+FFFD of one byte where there is none. `at` is below
// `text.size()`.
Utf8Char utf8_decode(std::string_view text, std::size_t at);

// Appends the UTF-8 encoding of `point` (below 0x110000) to `out`. A surrogate is written as its three bytes: callers
// that must not give one check for it first.
void append_utf8(std::string& out, std::uint32_t point);

// The text of UTF-16 `bytes` that begin with a byte-order mark (FF FE: little-endian, FE FF: big-endian), as UTF-8
// without the mark, a lone surrogate or a last odd byte as U+FFFD; nothing for bytes without such a mark. Which
// order it was is `*big_endian` when given.
std::optional<std::string> utf16_with_bom_as_utf8(std::string_view bytes, bool* big_endian = nullptr);

// A file name or path as the file tools show it: itself when it is UTF-8 and does not begin with a double quote;
// else in double quotes with C escapes, as git quotes names ("caf\351.txt"): \" \\ \t \n \r, and each byte that is
// not UTF-8 in octal. Shown with U+FFFD instead, such a name is one no tool could open again; this form the tools
// take back (`unquoted_name`).
std::string quoted_name(std::string_view name);
// The bytes a C-style string in double quotes stands for (the escapes \a \b \t \n \v \f \r \" \\ and three octal
// digits, as git quotes names); nothing when `text` is not such a string.
std::optional<std::string> unquote_c_string(std::string_view text);
// The bytes a quoted form of `quoted_name` stands for: a relative path without ".." components, whose quoted form is
// exactly `text`. Nothing for any other text: a check of the quoted text would not see the leading "/" or the ".."
// its bytes hold.
std::optional<std::string> unquoted_name(std::string_view text);

} // namespace morvane
