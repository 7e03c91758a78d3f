// Lossy UTF-8 decoding, validation and character-boundary cuts, on the byte sequences decoders disagree about.
#include <gtest/gtest.h>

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

} // namespace
} // namespace morvane
