#pragma once

// Constant tables of the cl100k_base encoding, written at build time by tokenizer_gen.cpp from the pinned rank data
// and the Unicode character database, and the byte-string hash both sides use to address the rank table. Everything
// here is read-only data in the binary, so the encoder needs no start-up work and no locking.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace morvane::context_window::detail {

// Token byte strings, concatenated in rank order: token r is token_bytes[token_offsets[r] .. token_offsets[r + 1]).
extern const std::size_t token_count;
extern const unsigned char token_bytes[];
extern const std::uint32_t token_offsets[];
inline constexpr std::size_t kMaxTokenLength = 128;

// Open-addressing table from token bytes to rank, linear probing. A slot holds rank + 1 in its low bits (0 = empty)
// and a few hash bits above them, so most probes that miss never touch the token bytes.
inline constexpr unsigned kSlotBits = 18;
inline constexpr std::size_t kSlotCount = std::size_t{1} << kSlotBits;
inline constexpr unsigned kRankBits = 17;
inline constexpr std::uint32_t kRankMask = (std::uint32_t{1} << kRankBits) - 1;
extern const std::uint32_t rank_slots[kSlotCount];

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

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// A multiply-fold hash in the manner of wyhash: short keys (nearly all tokens) cost two loads and one multiply.
inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
  std::uint64_t a, b, seed = k0;
  if (n <= 16) {
    if (n >= 4) {
      const std::size_t mid = (n >> 3) << 2;
      a = (load32(p) << 32) | load32(p + mid);
      b = (load32(p + n - 4) << 32) | load32(p + n - 4 - mid);
    } else if (n > 0) {
      a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n >> 1]} << 8) | p[n - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    std::size_t i = n;
    while (i > 16) {
      seed = mix(load64(p) ^ k1, load64(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    a = load64(p + i - 16);
    b = load64(p + i - 8);
  }
  return mix(k1 ^ n, mix(a ^ k1, b ^ seed) ^ k2);
}

inline std::size_t slot_index(std::uint64_t h) {
  return static_cast<std::size_t>(h >> (64 - kSlotBits));
}
inline std::uint32_t slot_tag(std::uint64_t h) {
  return static_cast<std::uint32_t>(h) >> kRankBits;
}

} // namespace morvane::context_window::detail
