// The small text helpers every folder shares: which bytes each trim takes, case folding that leaves UTF-8 alone,
// splitting a line into its fields and a text into its lines, whole-text decimal parsing and canonical base64.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace morvane {
namespace {

// Each row runs through all three trims, so a trim that took another's bytes fails on the same
// text. For the first row, trim_spaces_and_tabs stops at the "\n" on the left and at the one on
// the right, leaving the inner line feeds, "\v", "\f" and "\r" in place.
TEST(Text, EachTrimTakesOnlyItsOwnKindOfSpace) {
  struct Case {
    std::string name;
    std::string text;
    std::string ascii;
    std::string spaces_and_tabs;
    std::string unicode;
  };
  // U+00A0 in two bytes and U+3000 in three: the Unicode trim has to step over whole characters of
  // different lengths from both ends.
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  // Some literals are split because a hex escape takes every hex digit after it: "\x80" followed
  // directly by "a" would be read as one escape. In the invalid row, C2 05 would give 0x85, a
  // space code point, if the second byte's high bits went unchecked, and the stray 80 at the end
  // keeps the U+2000 before it from being trimmed.
  const std::vector<Case> cases = {
      {"every ASCII space", " \t\n\v\f\rx y\r\f\v\n\t ", "x y", "\n\v\f\rx y\r\f\v\n", "x y"},
      {"nothing but space", " \t\r\n", "", "\r\n", ""},
      {"empty", "", "", "", ""},
      {"no-break and ideographic space", nbsp + ideographic + "x" + ideographic + nbsp,
       nbsp + ideographic + "x" + ideographic + nbsp, nbsp + ideographic + "x" + ideographic + nbsp, "x"},
      {"space inside stays",
       "\xE2\x80\x80"
       "a\xE2\x80\xA8"
       "b\xE2\x81\x9F",
       "\xE2\x80\x80"
       "a\xE2\x80\xA8"
       "b\xE2\x81\x9F",
       "\xE2\x80\x80"
       "a\xE2\x80\xA8"
       "b\xE2\x81\x9F",
       "a\xE2\x80\xA8"
       "b"},
      // Bytes that merely decode loosely to a space code point are not white space.
      {"invalid bytes are not space", "\xC2\x05x\xE2\x80\x80\x80", "\xC2\x05x\xE2\x80\x80\x80",
       "\xC2\x05x\xE2\x80\x80\x80", "\xC2\x05x\xE2\x80\x80\x80"},
      {"cut encoding at the end", "x\xE3\x80", "x\xE3\x80", "x\xE3\x80", "x\xE3\x80"},
      {"non-ASCII letters stay", " \xC3\xA9 ", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii_space(c.text), c.ascii) << c.name;
    EXPECT_EQ(trim_spaces_and_tabs(c.text), c.spaces_and_tabs) << c.name;
    EXPECT_EQ(trim_unicode_space(c.text), c.unicode) << c.name;
  }
}

// A run of separators counts as one, and runs at either end yield no empty field, so a text of
// nothing but space gives an empty list.
TEST(Text, FieldsAreTheRunsBetweenAsciiSpace) {
  struct Case {
    std::string name;
    std::string line;
    // These views point at string literals, which last for the whole program, so the table holds
    // no dangling view.
    std::vector<std::string_view> fields;
  };
  const std::vector<Case> cases = {
      {"runs of every ASCII space", " \tPID\v\f 12\r\n(ab c)\t", {"PID", "12", "(ab", "c)"}},
      {"nothing but space", " \t\r\n", {}},
      {"empty", "", {}},
      // Only ASCII separates: a no-break space and other bytes stay inside their field.
      {"non-ASCII stays inside",
       "a\xC2\xA0"
       "b \xC3\xA9",
       {"a\xC2\xA0"
        "b",
        "\xC3\xA9"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_ascii_space(c.line), c.fields) << c.name;
}

TEST(Text, LinesEndAtEachLineFeedAndKeepWhatTheCallerAsks) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string name;
    std::string text;
    // The three lists expect the same number of lines in every row; the modes differ only in how
    // much of the line's end stays on it.
    Lines dropped;
    Lines dropped_with_cr;
    Lines kept;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}, {}, {}},
      {"no line feed", "a", {"a"}, {"a"}, {"a"}},
      {"a final line feed starts no line", "a\nb\n", {"a", "b"}, {"a", "b"}, {"a\n", "b\n"}},
      {"empty lines stay", "\na\n\n", {"", "a", ""}, {"", "a", ""}, {"\n", "a\n", "\n"}},
      {"CRLF", "a\r\nb\r\n", {"a\r", "b\r"}, {"a", "b"}, {"a\r\n", "b\r\n"}},
      // One "\r" goes with the line feed; a "\r" elsewhere, the end of the text included, ends nothing.
      {"lone and doubled CR", "a\r\r\nb\rc\r", {"a\r\r", "b\rc\r"}, {"a\r", "b\rc\r"}, {"a\r\r\n", "b\rc\r"}},
      {"CRLF alone", "\r\n", {"\r"}, {""}, {"\r\n"}},
  };
  for (const auto& c : cases) {
    // Several checks share one row, so the trace puts the row's name on a failure of any of them.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_lines(c.text, LineEnd::dropped), c.dropped);
    EXPECT_EQ(split_lines(c.text, LineEnd::dropped_with_cr), c.dropped_with_cr);
    const Lines kept = split_lines(c.text, LineEnd::kept);
    EXPECT_EQ(kept, c.kept);
    // Kept lines must join back into the text byte for byte, which shows that nothing is lost or
    // doubled: "\n", "a\n" and "\n" give "\na\n\n" again.
    std::string joined;
    for (std::string_view line : kept)
      joined += line;
    EXPECT_EQ(joined, c.text);
  }
}

TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
  // The signs "@", "[", "`" and "{" sit directly beside the ASCII letter ranges, so a range check
  // that is off by one would change one of them.
  const std::string mixed = "Ab\xC3\x89z@[`{Z\xC3\xA9";
  EXPECT_EQ(ascii_lowercase(mixed), "ab\xC3\x89z@[`{z\xC3\xA9");
  EXPECT_EQ(ascii_uppercase(mixed), "AB\xC3\x89Z@[`{Z\xC3\xA9");
  EXPECT_TRUE(equals_ignoring_ascii_case("Content-Type", "content-TYPE"));
  // É and é differ only in their second byte, 89 against A9. That is the same 0x20 that parts "A"
  // from "a", so folding by that bit alone would wrongly call them equal; "@" and "`" below differ
  // by it too.
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(equals_ignoring_ascii_case("abc", "abcd"));
  EXPECT_FALSE(equals_ignoring_ascii_case("@", "`"));
}

TEST(Text, DecimalMustFillTheWholeTextAndFitTheType) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> signed_value;
    // A narrow unsigned type shows that the limits come from the type asked for: 65536 is one too
    // many here but fine as 64 bits, and "-7" has no value at all.
    std::optional<std::uint16_t> small_unsigned;
    std::optional<std::int64_t> allowing_plus;
  };
  // Only one leading plus may be passed over, and no second sign may follow it, hence "+-7" and
  // "++7". The last two rows stand on either side of the largest 64-bit value: one more gives no
  // value rather than a wrapped or clamped one.
  const std::vector<Case> cases = {
      {"42", 42, 42, 42},
      {"-7", -7, std::nullopt, -7},
      {"+7", std::nullopt, std::nullopt, 7},
      {"+-7", std::nullopt, std::nullopt, std::nullopt},
      {"++7", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {" 7", std::nullopt, std::nullopt, std::nullopt},
      {"7 ", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"65536", 65536, std::nullopt, 65536},
      {"9223372036854775807", INT64_MAX, std::nullopt, INT64_MAX},
      {"9223372036854775808", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal<std::int64_t>(c.text), c.signed_value) << c.text;
    EXPECT_EQ(parse_decimal<std::uint16_t>(c.text), c.small_unsigned) << c.text;
    EXPECT_EQ(parse_decimal_allowing_plus<std::int64_t>(c.text), c.allowing_plus) << c.text;
  }
}

TEST(Base64, EncodesEveryRemainderAndDecodesItBack) {
  // Lengths 0 to 4 cover each remainder of a three-byte group. The last row needs its explicit
  // length because the bytes start with a zero; 00 FF FE splits into the digits 0, 15, 63 and 62,
  // which reaches both signs of the alphabet, "/" and "+".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Base64, DecodingRefusesAnythingButPaddedStandardText) {
  for (std::string_view text :
       {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zg=A", "====", "Zm 9", "Zm9v\n", "Zm-_", "Zm9v!A=="}) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    // Ignoring leftover bits loosens that one check only; wrong lengths, misplaced padding and
    // foreign characters are still refused.
    EXPECT_EQ(base64_decode(text, LeftoverBits::ignored), std::nullopt) << text;
  }
  // Bits left over past the last byte: canonical decoding refuses them, the other kind drops them.
  for (std::string_view text : {"Zh==", "Zm9="}) {
    // "Zh" holds twelve bits: eight make "f" and the last four are 0001, where the canonical "Zg"
    // has 0000. "Zm9" likewise ends in 01 after the two bytes of "fo".
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    EXPECT_EQ(base64_decode(text, LeftoverBits::ignored), base64_decode(text == "Zh==" ? "Zg==" : "Zm8=")) << text;
  }
  EXPECT_EQ(base64_digit('='), -1);
}

TEST(Base64, AnyPaddingPassesOverTheEqualsSignsAtTheEndOnly) {
  using Bytes = std::vector<std::uint8_t>;
  // An empty Bytes is a successful decode of nothing, while nullopt is a refusal. A lone "Z"
  // carries six bits, too few for a byte, so it is refused instead of dropped.
  const std::vector<std::pair<std::string_view, std::optional<Bytes>>> cases = {
      {"Zg", Bytes{'f'}},      {"Zg=", Bytes{'f'}},    {"Zg=====", Bytes{'f'}}, {"Zm9v", Bytes{'f', 'o', 'o'}},
      {"====", Bytes{}},       {"", Bytes{}},          {"Zh", Bytes{'f'}}, // leftover bits dropped
      {"Z", std::nullopt},                                                 // a lone digit past a whole group
      {"Zm9vY", std::nullopt}, {"Zg=A", std::nullopt},                     // "=" inside
      {"Zm 9", std::nullopt},
  };
  for (const auto& [text, bytes] : cases)
    EXPECT_EQ(base64_decode<Bytes>(text, LeftoverBits::ignored, Padding::any), bytes) << text;
  EXPECT_EQ(base64_digit('/'), 63);
}

} // namespace
} // namespace morvane
