#pragma once

// Constant tables of the cl100k_base encoding, written at build time by tokenizer_gen.cpp from the pinned rank data
// and the Unicode character database, and the hash that addresses the rank table, shared by the generator and the
// encoder (both run on the build machine, so they agree on byte order). Read-only data in the binary: no start-up
// work, nothing to lock.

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

// Token bytes to rank: open addressing with linear probing at a load under 40%. A slot carries the first eight bytes
// of its token, so looking up a short token (nearly all of them) reads one slot and nothing else.
struct RankSlot {
  std::uint64_t head; // the token's first min(length, 8) bytes as a little-endian word, zero above
  std::uint32_t key;  // length in the low byte (never 0, so 0 marks an empty slot), hash bits above it
  std::uint32_t rank;
};
inline constexpr unsigned kSlotBits = 18;
inline constexpr std::size_t kSlotCount = std::size_t{1} << kSlotBits;
extern const RankSlot rank_slots[kSlotCount];

// A Bloom filter over the tokens (two bits per token, 2^20 bits): most lookups during merges are of byte strings that
// are not tokens, and the filter answers nearly all of them from a table small enough to stay in cache.
inline constexpr unsigned kFilterBits = 20;
extern const std::uint64_t rank_filter[(std::size_t{1} << kFilterBits) / 64];

// Rank + 1 of the two-byte token b0 b1 at index b0 | b1 << 8, 0 when there is none: the first lookups of every merge.
extern const std::uint32_t pair_ranks[1 << 16];

// Bit a | b << 8 is set when the bytes a, b stand next to each other in some token. Where two neighbouring bytes of
// a piece are no such pair, no token can ever span them, so the piece's merge splits there into independent parts.
extern const std::uint64_t pairs_inside_tokens[(1 << 16) / 64];
inline bool pair_inside_a_token(const unsigned char* p) {
  const unsigned pair = p[0] | unsigned{p[1]} << 8;
  return (pairs_inside_tokens[pair >> 6] >> (pair & 63)) & 1;
}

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

// The first min(n, 8) bytes as a little-endian word, zero above; overlapping loads instead of a byte loop. n > 0.
inline std::uint64_t head_of(const unsigned char* p, std::size_t n) {
  if (n >= 8)
    return load64(p);
  if (n >= 4)
    return load32(p) | load32(p + n - 4) << (8 * (n - 4));
  return std::uint64_t{p[0]} | std::uint64_t{p[n >> 1]} << (8 * (n >> 1)) | std::uint64_t{p[n - 1]} << (8 * (n - 1));
}

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// A multiply-fold hash in the manner of wyhash over the head word and, for longer strings, the rest.
inline std::uint64_t hash_of(const unsigned char* p, std::size_t n, std::uint64_t head) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
  std::uint64_t h = mix(head ^ k0, n ^ k1);
  if (n > 8) {
    for (std::size_t i = 8; i + 8 < n; i += 8)
      h = mix(load64(p + i) ^ k2, h ^ k1);
    h = mix(load64(p + n - 8) ^ k2, h ^ k0);
  }
  return h;
}

inline std::size_t slot_of(std::uint64_t h) {
  return static_cast<std::size_t>(h >> (64 - kSlotBits));
}
inline std::size_t filter_bit_1(std::uint64_t h) {
  return (h >> 24) & ((std::size_t{1} << kFilterBits) - 1);
}
inline std::size_t filter_bit_2(std::uint64_t h) {
  return (h >> 44) & ((std::size_t{1} << kFilterBits) - 1);
}
inline bool may_be_token(const std::uint64_t* filter, std::uint64_t h) {
  const std::size_t a = filter_bit_1(h), b = filter_bit_2(h);
  return (filter[a >> 6] >> (a & 63)) & (filter[b >> 6] >> (b & 63)) & 1;
}

inline std::uint32_t key_of(std::size_t n, std::uint64_t h) {
  return static_cast<std::uint32_t>(n) | static_cast<std::uint32_t>(h) << 8;
}

} // namespace morvane::context_window::detail
