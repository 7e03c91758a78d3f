#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

// `bytes` as UTF-8 text: each maximal invalid subpart (the longest start of a sequence that could still have become
// valid, else one byte) becomes one U+FFFD, as WHATWG and Rust decoders do. Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Whether `bytes` is valid UTF-8: no overlong form, surrogate, code point past U+10FFFF or cut sequence.
bool utf8_valid(std::string_view bytes);

// The length in bytes (1 to 4) of the valid UTF-8 character at `text[at]`, or 0 where the bytes there are none (an
// overlong form, a surrogate, a code point past U+10FFFF, a stray or cut sequence). `at` is below `text.size()`.
std::size_t utf8_char_length(std::string_view text, std::size_t at);

// The largest length of at most `limit` bytes that does not end inside a character of the valid UTF-8 `text`.
std::size_t utf8_floor(std::string_view text, std::size_t limit);

// Appends the UTF-8 encoding of `point` (below 0x110000) to `out`. A surrogate is written as its three bytes: callers
// that must not give one check for it first.
void append_utf8(std::string& out, std::uint32_t point);

} // namespace morvane
