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

TEST(Utf8, FloorNeverEndsInsideACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC"; // a, é, €
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 0}, {1, 1}, {2, 1}, {3, 3},
                                                                  {4, 3}, {5, 3}, {6, 6}, {99, 6}};
  for (auto [limit, floor] : cases)
    EXPECT_EQ(utf8_floor(text, limit), floor) << limit;
}

} // namespace
} // namespace morvane
