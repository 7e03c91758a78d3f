// Lossy UTF-8 decoding, validation, decoding one character, counts and character-boundary cuts, on the byte
// sequences decoders disagree about and the cuts that land inside a character.
#include <gtest/gtest.h>

#include <tuple>

#include "core/utf8.hpp"

namespace morvane {
namespace {

TEST(Utf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"valid text unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "a" + r + "b"},
      {"truncated three-byte sequence is one subpart",
       "\xE2\x82"
       "x",
       r + "x"},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok" + r},
      {"overlong form byte by byte", "\xC0\xAF", r + r},
      {"surrogate byte by byte", "\xED\xA0\x80", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"bytes that never start a sequence", "\xFF\xFE", r + r},
      {"empty", "", ""},
      // Past the eight ASCII bytes read at once, and across the end of such a word.
      {"invalid byte after a whole word", "12345678\x80", "12345678" + r},
      {"character across a word's end", "1234567\xC3\xA9", "1234567\xC3\xA9"},
      {"cut character at a word's end", "1234567\xC3", "1234567" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.name;
    EXPECT_EQ(utf8_valid(c.bytes), c.text == c.bytes) << c.name;
  }
}

TEST(Utf8, CharacterLengthIsZeroWhereNoValidCharacterStarts) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xEF\xBF\xBF", 3},     // U+FFFF, the last of three bytes
      {"\xF4\x8F\xBF\xBF", 4}, // U+10FFFF, the last code point
      {"\x80", 0},             // a continuation byte alone
      {"\xC0\xAF", 0},         // overlong "/"
      {"\xE0\x9F\xBF", 0},     // overlong three bytes
      {"\xF0\x8F\xBF\xBF", 0}, // overlong four bytes
      {"\xED\xA0\x80", 0},     // a surrogate
      {"\xF4\x90\x80\x80", 0}, // past U+10FFFF
      {"\xF5\x80\x80\x80", 0}, // a lead byte that never starts a character
      {"\xE2\x82", 0},         // cut at the end
      {"\xE2\x82x", 0},        // cut by an ASCII byte
  };
  for (const auto& [bytes, length] : cases)
    EXPECT_EQ(utf8_char_length(bytes, 0), length) << testing::PrintToString(bytes);
  // Only the character at `at` counts, not the bytes before it.
  EXPECT_EQ(utf8_char_length("\x80\xC3\xA9", 1), 2u);
}

TEST(Utf8, FloorNeverEndsInsideACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC"; // a, é, €
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 0}, {1, 1}, {2, 1}, {3, 3},
                                                                  {4, 3}, {5, 3}, {6, 6}, {99, 6}};
  for (auto [limit, floor] : cases)
    EXPECT_EQ(utf8_floor(text, limit), floor) << limit;
}

// The cuts and counts that truncating callers rely on, at the edges where a hand-written copy could go wrong.
TEST(Utf8, CountPrefixAndCeilingKeepCharactersWhole) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"; // a, é, €, 😀, z: 1+2+3+4+1 bytes
  struct Case {
    std::size_t count;  // characters asked for
    std::string prefix; // what utf8_prefix gives
  } prefixes[] = {
      {0, ""},
      {1, "a"},
      {2, "a\xC3\xA9"},
      {3, "a\xC3\xA9\xE2\x82\xAC"},
      {4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {5, text},
      {99, text},
  };
  EXPECT_EQ(utf8_count(text), 5u);
  for (const auto& c : prefixes)
    EXPECT_EQ(utf8_prefix(text, c.count), c.prefix) << c.count;

  // A limit inside the four-byte character moves back to its start, or on to its end.
  const std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> cuts = {
      // limit, floor, ceiling
      {6, 6, 6}, {7, 6, 10}, {8, 6, 10}, {9, 6, 10}, {10, 10, 10}, {11, 11, 11}, {12, 11, 11},
  };
  for (auto [limit, floor, ceiling] : cuts) {
    EXPECT_EQ(utf8_floor(text, limit), floor) << limit;
    EXPECT_EQ(utf8_ceil(text, limit), ceiling) << limit;
  }

  struct Invalid {
    std::string name, bytes;
    std::size_t count;
    std::string first_two;
  } invalid[] = {
      // A byte that is no continuation byte is a character of its own, valid or not.
      {"invalid lead", "\xFFx\xC3\xA9", 3, "\xFFx"},
      // Stray continuation bytes count as nothing and stay with the character before them.
      {"stray continuation", "x\x80\x80y", 2, "x\x80\x80y"},
      // A character cut short at the end is still one character, kept whole as far as it goes.
      {"truncated tail", "x\xF0\x9F\x98", 2, "x\xF0\x9F\x98"},
  };
  for (const auto& c : invalid) {
    EXPECT_EQ(utf8_count(c.bytes), c.count) << c.name;
    EXPECT_EQ(utf8_prefix(c.bytes, 2), c.first_two) << c.name;
  }
}

TEST(Utf8, DecodeAndCutTail) {
  struct Case {
    std::string bytes;
    std::uint32_t point;
    std::size_t length;
    std::size_t cut_tail; // what a stream reader holds back when these bytes end a chunk
  } cases[] = {
      {"a", 'a', 1, 0},
      {"\xC3\xA9", 0xE9, 2, 0},
      {"\xE2\x82\xAC", 0x20AC, 3, 0},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, 0},
      {"\xF0\x9F\x98", 0xFFFD, 1, 3}, // cut inside a four-byte character: held back whole
      {"\xE2", 0xFFFD, 1, 1},
      {"\xE0\x80", 0xFFFD, 1, 0},   // overlong start: never completes, so nothing to wait for
      {"\xED\xA0", 0xFFFD, 1, 0},   // a surrogate's start
      {"\xFF", 0xFFFD, 1, 0},       // invalid lead
      {"\x80", 0xFFFD, 1, 0},       // a continuation byte alone
      {"\xC3\xA9\xC3", 0xE9, 2, 1}, // a whole character, then one cut
  };
  for (const auto& c : cases) {
    const Utf8Char decoded = utf8_decode(c.bytes, 0);
    EXPECT_EQ(decoded.point, c.point) << testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_cut_tail(c.bytes), c.cut_tail) << testing::PrintToString(c.bytes);
  }
  // Where no character starts, the replacement covers the maximal invalid subpart.
  EXPECT_EQ(utf8_invalid_length("\xF0\x9F\x98x", 0), 3u);
  EXPECT_EQ(utf8_invalid_length("\xE0\x80", 0), 1u);
}

} // namespace
} // namespace morvane
