// The strict reader on JSON text: syntax failures with their exact texts and places, number classes, strings and
// nesting depth.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"

namespace morvane::json {
namespace {

struct SyntaxCase {
  std::string input;
  std::string expected; // failure text, or "=" followed by the compact form of the value read
};

// The input as the case's name: control characters and bytes outside ASCII written as \xNN, so a name stays on
// one line and reads the same on every terminal.
void PrintTo(const SyntaxCase& c, std::ostream* os) {
  if (c.input.empty())
    *os << "(empty)";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : c.input) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7F)
      *os << ch;
    else
      *os << "\\x" << kHex[byte >> 4] << kHex[byte & 0xF];
  }
}

class ParseTest : public testing::TestWithParam<SyntaxCase> {};

TEST_P(ParseTest, ReadsOrFailsExactly) {
  const auto& c = GetParam();
  const auto result = parse(c.input);
  if (c.expected.starts_with("=")) {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ("=" + write_compact(*result), c.expected);
  } else {
    ASSERT_FALSE(result.has_value()) << write_compact(*result);
    EXPECT_EQ(result.error().message, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SyntaxFailures, ParseTest,
    testing::Values(SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
                    SyntaxCase{"   \n  ", "EOF while parsing a value at line 2 column 2"},
                    SyntaxCase{"[1, 2", "EOF while parsing a list at line 1 column 5"},
                    SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
                    SyntaxCase{"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
                    SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
                    SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
                    SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                    SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                    SyntaxCase{"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
                    SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
                    SyntaxCase{"trux", "expected ident at line 1 column 4"},
                    SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
                    SyntaxCase{"[nulL]", "expected ident at line 1 column 5"},
                    SyntaxCase{"x", "expected value at line 1 column 1"},
                    SyntaxCase{"[1, }", "expected value at line 1 column 5"},
                    SyntaxCase{"{1: 2}", "key must be a string at line 1 column 2"},
                    SyntaxCase{"\"a\\qb\"", "invalid escape at line 1 column 4"},
                    SyntaxCase{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
                    SyntaxCase{"01", "invalid number at line 1 column 2"},
                    SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
                    SyntaxCase{"-x", "invalid number at line 1 column 2"},
                    SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
                    SyntaxCase{"1.e5", "invalid number at line 1 column 3"},
                    SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
                    SyntaxCase{"1e+x", "invalid number at line 1 column 4"},
                    SyntaxCase{"1e400", "number out of range at line 1 column 5"},
                    SyntaxCase{"[-1e309]", "number out of range at line 1 column 7"},
                    SyntaxCase{"1e99999999999", "number out of range at line 1 column 12"},
                    SyntaxCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
                    SyntaxCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
                    SyntaxCase{"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
                    SyntaxCase{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
                    SyntaxCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
                    SyntaxCase{"\"a\tb\"",
                               "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
                    SyntaxCase{"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
                    // Past the eight plain bytes read at once, beside escapes and valid characters.
                    SyntaxCase{"\"abcdefghij\tk\"",
                               "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
                    SyntaxCase{"\"abcdefgh\\n\xff\"", "invalid unicode code point at line 1 column 13"},
                    SyntaxCase{"\"\xC3\xA9"
                               "12345678\xC3\"",
                               "invalid unicode code point at line 1 column 13"},
                    SyntaxCase{"\"\\u00e9\xC3\"", "invalid unicode code point at line 1 column 9"},
                    SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
                    SyntaxCase{"{\"a\": 1,}", "trailing comma at line 1 column 9"},
                    SyntaxCase{"{} x", "trailing characters at line 1 column 4"},
                    SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
                    SyntaxCase{"{\n  \"a\": [\n    1,\n    x\n  ]\n}", "expected value at line 4 column 5"}));

INSTANTIATE_TEST_SUITE_P(
    Values, ParseTest,
    testing::Values(
        // Number classes: unsigned, signed, floating point (fraction, exponent or beyond 64 bits).
        SyntaxCase{"[0, 18446744073709551615, -9223372036854775808, -0]",
                   "=[0,18446744073709551615,-9223372036854775808,0]"},
        SyntaxCase{"[18446744073709551616, -9223372036854775809]", "=[1.8446744073709552e19,-9.223372036854776e18]"},
        SyntaxCase{"[1.0, 1e3, 2.5E-3, -0.0, 1e-400]", "=[1.0,1000.0,0.0025,-0.0,0.0]"},
        SyntaxCase{"[1e300, 0.1, 1e-7, 1e16, 1e15, 123.456]", "=[1e300,0.1,1e-7,1e16,1000000000000000.0,123.456]"},
        // Strings: escapes decoded, surrogate pairs joined.
        SyntaxCase{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"",
                   "=\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xF0\x9F\x98\x80\""},
        SyntaxCase{"\"0123456789 caf\xC3\xA9 \\u00e9 0123456789abcdef\"",
                   "=\"0123456789 caf\xC3\xA9 \xC3\xA9 0123456789abcdef\""},
        // Objects: ascending byte order, the last of a repeated key wins.
        SyntaxCase{"{\"b\": 1, \"a\": 2, \"B\": 3, \"a\": 4, \"\xC3\xA9\": 5}",
                   "={\"B\":3,\"a\":4,\"b\":1,\"\xC3\xA9\":5}"},
        SyntaxCase{" \t\r\n{ \"a\" : [ ] , \"b\" : { } }\n ", "={\"a\":[],\"b\":{}}"}));

// A string's one special byte (an escape, a control character, a byte past ASCII, a byte that is not UTF-8, or the
// missing end) at every place before, across and after a run of eight plain bytes, both when the string is read and
// when it is skipped: the value is the whole string and a failure is placed where the special byte is.
TEST(ParseStrings, ReadsEachSpecialByteWhereverItFallsInTheText) {
  struct Kind {
    std::string name, special;
    // What reading gives: "=" and the value's text, or the failure's message. Skipping checks escapes and control
    // characters only.
    std::string read, skipped;
  };
  const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
  const std::vector<Kind> kinds = {
      {"plain", "z", "=z", "="},
      {"escape", "\\n", "=\n", "="},
      {"unicode escape", "\\u00e9", "=\xC3\xA9", "="},
      {"control character", "\x01", control, control},
      {"non-ASCII", "\xC3\xA9", "=\xC3\xA9", "="},
      {"not UTF-8", "\xFF", "invalid unicode code point", "="},
      {"bad escape", "\\q", "invalid escape", "invalid escape"},
  };
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (const auto& kind : kinds) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string head = letters.substr(0, before);
        const std::string tail = letters.substr(26 - after);
        const std::string text = "\"" + head + kind.special + tail + "\"";
        SCOPED_TRACE(kind.name + " after " + std::to_string(before) + " bytes, " + std::to_string(after) + " after it");

        // Where each failure is placed: a control character is taken before failing when read, not when skipped;
        // an invalid escape once its letter is taken; the UTF-8 check once the whole string is.
        const auto place = [&](const std::string& message, bool skipping) {
          std::size_t column = text.size();
          if (message == control)
            column = before + (skipping ? 1 : 2);
          else if (message == "invalid escape")
            column = before + 3;
          return message + " at line 1 column " + std::to_string(column);
        };
        const auto read = parse(text);
        if (kind.read.starts_with("=")) {
          ASSERT_TRUE(read.has_value()) << read.error().message;
          EXPECT_EQ(read->get<std::string>(), head + kind.read.substr(1) + tail);
        } else {
          ASSERT_FALSE(read.has_value());
          EXPECT_EQ(read.error().message, place(kind.read, false));
        }

        const std::string in_list = text + ",";
        detail::TextReader skipping(in_list);
        const bool skipped = skipping.ignore_value();
        if (kind.skipped.starts_with("=")) {
          ASSERT_TRUE(skipped) << skipping.error_text();
          EXPECT_EQ(skipping.offset(), text.size());
        } else {
          ASSERT_FALSE(skipped);
          EXPECT_EQ(skipping.error_text(), place(kind.skipped, true));
        }

        // Without its closing quote the string runs into the end of the text.
        const std::string open = text.substr(0, text.size() - 1);
        if (kind.read.starts_with("=")) {
          EXPECT_EQ(parse(open).error().message,
                    "EOF while parsing a string at line 1 column " + std::to_string(open.size()));
        }
      }
    }
  }
}

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(ParseDepth, ReadsOneHundredTwentyEightLevelsAndRefusesTheNext) {
  EXPECT_TRUE(parse(nested(128)).has_value());
  const auto deeper = parse(nested(129));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().message, "recursion limit exceeded at line 1 column 129");

  std::string objects;
  for (int i = 0; i < 129; ++i)
    objects += "{\"a\":";
  const auto deep_objects = parse(objects);
  ASSERT_FALSE(deep_objects.has_value());
  EXPECT_EQ(deep_objects.error().message, "recursion limit exceeded at line 1 column 641");
}

TEST(ParseDepth, ManySiblingsDoNotCountAsDepth) {
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i)
    wide += i ? ",[[]]" : "[[]]";
  wide += "]";
  EXPECT_TRUE(parse(wide).has_value());
}

} // namespace
} // namespace morvane::json
