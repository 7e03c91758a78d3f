// The line code: values worked through the hash's steps on paper and with a separate implementation of them, so
// that a changed step (the start value, the pairing of units, the tail, the final mixing) shows at once.
#include <gtest/gtest.h>

#include "files/line_code.hpp"

namespace morvane::commands::filesystem {
namespace {

TEST(LineCode, KnownValues) {
  struct Case {
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {"", "0"},                                 // no bytes: no hashing at all
      {"abc", "7aaf7d48"},                       // one pair and an odd tail
      {"a", "cafae02c"},                         // the tail alone
      {"ab", "1f377fcb"},                        // one pair, no tail
      {"line one", "cf8be4ce"},                  // pairs only
      {"  return 0;", "3a265cab"},               // leading blanks count
      {"h\xC3\xA9llo w\xC3\xB6rld", "de672bb3"}, // two-byte characters are one unit each
      {"\xF0\x9F\x98\x80", "eeebce84"},          // above U+FFFF: two surrogate units
  };
  for (const auto& c : cases)
    EXPECT_EQ(persistent_hex_code(c.text), c.code) << c.text;
}

TEST(LineCode, DependsOnEveryCharacterAndHasNoLeadingZeros) {
  EXPECT_NE(persistent_hex_code("line one"), persistent_hex_code("line onE"));
  EXPECT_NE(persistent_hex_code("x\r"), persistent_hex_code("x"));
  for (const char* text : {"a", "b", "0", "12", "abc", "fa2619c", "line two"}) {
    const auto code = persistent_hex_code(text);
    EXPECT_FALSE(code.empty());
    EXPECT_LE(code.size(), 8u);
    EXPECT_NE(code.front(), '0') << text;
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
  }
  // "line two" codes to a seven-digit value: no zero is put in front.
  EXPECT_EQ(persistent_hex_code("line two"), "fa2619c");
}

} // namespace
} // namespace morvane::commands::filesystem
