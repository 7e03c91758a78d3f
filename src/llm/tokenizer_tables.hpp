#pragma once

// Constant tables of the cl100k_base encoding, written at build time by tokenizer_gen.cpp from the pinned rank data
// and the Unicode character database.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morvane::context_window::detail {

// Token byte strings, concatenated in rank order: token r is token_bytes[token_offsets[r] .. token_offsets[r + 1]).
extern const std::size_t token_count;
extern const unsigned char token_bytes[];
extern const std::uint32_t token_offsets[];
inline constexpr std::size_t kMaxTokenLength = 128;

struct SpecialToken {
  std::string_view text;
  std::uint32_t id;
};
extern const std::size_t special_token_count;
extern const SpecialToken special_tokens[];

// Classes of the split pattern. White space is split in two because the pattern treats CR and LF apart from the rest.
enum CharClass : std::uint8_t { kOther = 0, kLetter = 1, kNumber = 2, kSpace = 3, kNewline = 4 };

// Two-stage table over all code points: the block of 256 code points names a row of class_rows.
extern const std::uint16_t class_blocks[0x110000 >> 8];
extern const std::uint8_t class_rows[];

inline CharClass char_class(char32_t c) {
  return static_cast<CharClass>(class_rows[std::size_t{class_blocks[c >> 8]} * 256 + (c & 0xff)]);
}

} // namespace morvane::context_window::detail
