// Writing: records in declaration order, value trees in their own order, the pretty form, numbers and strings.

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/thinking.hpp"
#include "json/write.hpp"

namespace morvane::json {
namespace {

// Pins the exact text the JSON writer gives for records, tagged variants, value trees, strings and
// numbers. Small records declare their keys through json_fields, and the tests compare
// write_compact and write_pretty with literal text. Records are also turned into a tree by to_json
// and written again, so the direct route and the tree route have to agree. The tests share no
// state; each builds its own input.
enum class Role { User, Model };
// The argument's value is unused: its type selects this table, which pairs each enumerator with
// its text, so Role::Model is written as "model".
constexpr auto json_enum(Role) {
  return enum_table<Role>({{"user", Role::User}, {"model", Role::Model}});
}

struct Entry {
  std::string zeta;
  std::optional<std::string> alpha;
  // Empty optionals differ by field: alpha is written as null, while count is marked
  // skip_if_absent below and its key disappears.
  std::optional<std::int64_t> count;
  Role role = Role::User;
  ThinkingLevel level = ThinkingLevel::Default;
  std::vector<std::string> tags;
  std::map<std::string, bool> flags;
  std::map<std::string, nlohmann::json> rest;

  static constexpr std::string_view json_name = "Entry";
  // The order of this tuple is the order of the written keys, with the remainder's own keys after
  // them.
  static auto json_fields() {
    return std::tuple{
        field("zeta", &Entry::zeta),   field("alpha", &Entry::alpha), field("count", &Entry::count).skip_if_absent(),
        field("role", &Entry::role),   field("level", &Entry::level), field("tags", &Entry::tags),
        field("flags", &Entry::flags), remainder(&Entry::rest)};
  }
};

struct Floats {
  // A float must be shortened as a float. Widened to double first, 0.1F would come out as
  // 0.10000000149011612.
  float f32 = 0;
  double f64 = 0;
  static constexpr std::string_view json_name = "Floats";
  static auto json_fields() { return std::tuple{field("f32", &Floats::f32), field("f64", &Floats::f64)}; }
};

struct Ping {
  std::string id;
  static constexpr std::string_view json_name = "Kind::Ping";
  static auto json_fields() { return std::tuple{field("id", &Ping::id)}; }
};
struct Bare {};
struct Kind : std::variant<Ping, Bare> {
  using variant::variant;
  static constexpr std::string_view json_name = "Kind";
  static constexpr std::string_view json_tag = "kind";
  // Matched to the variant's alternatives by position: Ping is index 0 and "ping", Bare is index 1
  // and "bare". Reordering one list without the other would write wrong tags.
  static constexpr std::array<std::string_view, 2> json_tags{"ping", "bare"};
};

TEST(WriteRecord, FieldsInDeclarationOrderThenTheRemainderByKey) {
  // Flags and remainder are given out of order on purpose. Their maps sort by byte, so a comes
  // before b, and X (0x58) before y (0x79).
  Entry entry{"z",
              std::nullopt,
              std::nullopt,
              Role::Model,
              ThinkingLevel::High,
              {},
              {{"b", true}, {"a", false}},
              {{"y", 1}, {"X", nullptr}}};
  EXPECT_EQ(write_compact(entry), R"({"zeta":"z","alpha":null,"role":"model","level":"high","tags":[],)"
                                  R"("flags":{"a":false,"b":true},"X":null,"y":1})");
  entry.count = -3;
  entry.alpha = "a";
  EXPECT_EQ(write_compact(entry), R"({"zeta":"z","alpha":"a","count":-3,"role":"model","level":"high","tags":[],)"
                                  R"("flags":{"a":false,"b":true},"X":null,"y":1})");
  // The tree form keeps the same order.
  EXPECT_EQ(write_compact(to_json(entry)), write_compact(entry));
}

TEST(WriteRecord, RemainderKeysThatAFieldWritesAreLeftOut) {
  // A remainder filled by code (not by reading) may repeat a field's key; the field's value is written once.
  Entry entry{"z", "a", std::nullopt, Role::User, ThinkingLevel::Default, {}, {}, {{"zeta", "stale"}, {"w", 2}}};
  // The stale zeta is dropped while w, which no field claims, stays. Role and level hold their
  // defaults and are still written.
  const std::string expected = R"({"zeta":"z","alpha":"a","role":"user","level":"default","tags":[],"flags":{},"w":2})";
  EXPECT_EQ(write_compact(entry), expected);
  EXPECT_EQ(write_compact(to_json(entry)), expected);
}

TEST(WriteRecord, TaggedFamiliesWriteTheTagFirst) {
  EXPECT_EQ(write_compact(Kind{Ping{"p"}}), R"({"kind":"ping","id":"p"})");
  EXPECT_EQ(write_compact(Kind{Bare{}}), R"({"kind":"bare"})");
  // A plain nlohmann::json would sort id before kind, so this also shows that the tree from
  // to_json keeps insertion order.
  EXPECT_EQ(to_json(Kind{Ping{"p"}}).dump(), R"({"kind":"ping","id":"p"})");
}

TEST(WritePretty, IndentsByTwoSpacesAndKeepsEmptyContainersShort) {
  const auto tree = parse(R"({"d":[],"a":1,"c":{},"b":[1,{"x":"y"},[]]})");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(write_pretty(*tree), "{\n"
                                 "  \"a\": 1,\n"
                                 "  \"b\": [\n"
                                 "    1,\n"
                                 "    {\n"
                                 "      \"x\": \"y\"\n"
                                 "    },\n"
                                 "    []\n"
                                 "  ],\n"
                                 "  \"c\": {},\n"
                                 "  \"d\": []\n"
                                 "}");
  EXPECT_EQ(write_pretty(nlohmann::json::object()), "{}");
  EXPECT_EQ(write_pretty(nlohmann::json::array()), "[]");
  EXPECT_EQ(write_pretty(Kind{Ping{"p"}}), "{\n  \"kind\": \"ping\",\n  \"id\": \"p\"\n}");
}

TEST(WriteTree, ObjectsInAscendingByteOrderUnlessBuiltInOrder) {
  // Byte order puts B (0x42) before _ (0x5F), a (0x61), b (0x62) and the two-byte letter starting
  // with 0xC3. The nested object is sorted as well.
  const auto tree = parse("{\"b\":1,\"\xC3\xA9\":2,\"_\":3,\"B\":4,\"a\":{\"z\":1,\"y\":2}}");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(write_compact(*tree), "{\"B\":4,\"_\":3,\"a\":{\"y\":2,\"z\":1},\"b\":1,\"\xC3\xA9\":2}");
  nlohmann::ordered_json built;
  built["z"] = 1;
  built["a"] = 2;
  EXPECT_EQ(write_compact(built), R"({"z":1,"a":2})");
}

TEST(WriteStrings, EscapesMinimallyAndReplacesBytesThatAreNotUtf8) {
  const nlohmann::json text = std::string("q\"b\\n\n\t\x01\x1f\x7f/\xC3\xA9");
  EXPECT_EQ(write_compact(text), "\"q\\\"b\\\\n\\n\\t\\u0001\\u001f\x7f/\xC3\xA9\"");
  // A stray byte, a cut sequence and an encoded surrogate each become one U+FFFD; keys too.
  nlohmann::json broken;
  // The literal is split because a hex escape takes in every hex digit that follows: "\xff" joined
  // to "b" would read as one longer escape.
  broken["k\xff"] = std::string("a\xff"
                                "b\xE2\x82"
                                "c\xF0\x9F\x98"
                                "d\xED\xA0\x80");
  // E2 82 and F0 9F 98 are valid beginnings cut short, so each run gives one replacement. ED
  // cannot be followed by A0 in UTF-8, so those three bytes give three.
  EXPECT_EQ(write_compact(broken), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD"
                                   "b\xEF\xBF\xBD"
                                   "c\xEF\xBF\xBD"
                                   "d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(WriteNumbers, ShortestFormWithAFractionOrExponent) {
  const nlohmann::json numbers = {2.0,
                                  1e300,
                                  0.1,
                                  1e-7,
                                  -0.0,
                                  1e16,
                                  1e15,
                                  5e-324,
                                  1.7976931348623157e308,
                                  0.001,
                                  123456.789,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity()};
  // Whole values keep ".0" up to 1e15 and change to an exponent at 1e16. NaN and infinity have no
  // JSON form and become null.
  EXPECT_EQ(write_compact(numbers), "[2.0,1e300,0.1,1e-7,-0.0,1e16,1000000000000000.0,5e-324,1.7976931348623157e308,"
                                    "0.001,123456.789,null,null]");
  EXPECT_EQ(write_compact(nlohmann::json{std::uint64_t{18446744073709551615ULL}, std::int64_t{-5}}),
            "[18446744073709551615,-5]");
  // Single precision is written by its own shortest form.
  EXPECT_EQ(write_compact(Floats{0.1F, 0.1}), R"({"f32":0.1,"f64":0.1})");
  // Floats change to an exponent earlier than doubles: 1e12F is still spelled out and 1e13F is
  // not. For small doubles the change falls between 1e-5 and 1e-6.
  EXPECT_EQ(write_compact(Floats{1e12F, 1e-5}), R"({"f32":1000000000000.0,"f64":0.00001})");
  EXPECT_EQ(write_compact(Floats{1e13F, 1e-6}), R"({"f32":1e13,"f64":1e-6})");
}

} // namespace
} // namespace morvane::json
