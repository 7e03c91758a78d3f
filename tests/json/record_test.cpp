// The record engine: every rule read from a value tree and from JSON text, each path with its own expectation.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/thinking.hpp"
#include "json/write.hpp"

namespace morvane::json {
namespace {

using json_value = nlohmann::json;

// --- records of the cases ---------------------------------------------------------------------------------------

struct Presence {
  std::string name;
  std::optional<std::string> note;
  // The initial 0 differs from the default of 7 given below, so a case without the key shows which
  // of the two was used.
  std::int32_t level = 0;
  // Required although it may hold null: {"data":null} supplies it, while leaving the key out is a
  // missing field.
  json_value data;
  // Null and absence both end as an empty optional here, unlike data, and both are written as
  // null.
  std::optional<json_value> extra;

  static constexpr std::string_view json_name = "Presence";
  static auto json_fields() {
    // The order of this tuple is the order of the written keys and of the search for missing ones:
    // {} reports name, although data is missing as well.
    return std::tuple{field("name", &Presence::name), field("note", &Presence::note),
                      field("level", &Presence::level).defaulted(7), field("data", &Presence::data),
                      field("extra", &Presence::extra)};
  }
};

// All fields are defaulted, so a case can name a single key and the rest come out as zeros.
struct Numbers {
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  // The same C++ type as a plain u64 field; usize() changes the name in failures, so -1 is refused
  // with "expected usize".
  std::uint64_t count = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;

  static constexpr std::string_view json_name = "Numbers";
  static auto json_fields() {
    return std::tuple{field("u8", &Numbers::u8).defaulted(),
                      field("u32", &Numbers::u32).defaulted(),
                      field("count", &Numbers::count).usize().defaulted(),
                      field("i32", &Numbers::i32).defaulted(),
                      field("i64", &Numbers::i64).defaulted(),
                      field("f32", &Numbers::f32).defaulted(),
                      field("f64", &Numbers::f64).defaulted()};
  }
};

// The two aliases run in opposite directions: one field has a camel case key with a snake case
// alias, the other the reverse. Output uses the key, never the alias, so reading {"isDeleted":1}
// writes is_deleted.
struct Aliased {
  std::optional<std::string> parent_id;
  std::int32_t is_deleted = 0;

  static constexpr std::string_view json_name = "Aliased";
  static auto json_fields() {
    return std::tuple{field("parentId", &Aliased::parent_id).alias("parent_id"),
                      field("is_deleted", &Aliased::is_deleted).alias("isDeleted").defaulted()};
  }
};

// Both fields are required and short arrays are not enabled, so the positional form needs exactly
// two elements. Placed uses it again inside a tagged variant, where a surplus element is worded
// differently.
struct TailFileArgs {
  std::string path;
  std::uint32_t lines = 0;

  static constexpr std::string_view json_name = "TailFileArgs";
  static auto json_fields() {
    return std::tuple{field("path", &TailFileArgs::path), field("lines", &TailFileArgs::lines)};
  }
};

// A single field, for the singular "1 element" in the length failure.
struct CountLinesArgs {
  std::string path;

  static constexpr std::string_view json_name = "CountLinesArgs";
  static auto json_fields() { return std::tuple{field("path", &CountLinesArgs::path)}; }
};

// The empty tuple still makes a record: an object with unknown keys and an empty array both read,
// and both write {}.
struct NoFields {
  static constexpr std::string_view json_name = "NoFields";
  static auto json_fields() { return std::tuple{}; }
};

struct ShortArray {
  std::string id;
  std::optional<std::string> name;
  // The initial value is true, unlike a bool's usual false, so a case that leaves the field out
  // shows that defaulted() without an argument keeps what the member starts with.
  bool on = true;

  static constexpr std::string_view json_name = "ShortArray";
  static auto json_fields() {
    return std::tuple{field("id", &ShortArray::id), field("name", &ShortArray::name),
                      field("on", &ShortArray::on).defaulted()};
  }
  // Without this an array of one element would be refused, as it is for TailFileArgs. The required
  // id still has to be there, so [] fails, and the message counts all 3 elements.
  static constexpr bool json_short_array_defaults = true;
};

// Three names, so an unknown one is answered with the "expected one of" list; Side has two and
// gets the "or" wording instead.
enum class Status { InProgress, Completed, Failed };
constexpr auto json_enum(Status) {
  using enum Status;
  return enum_table<Status>({{"in_progress", InProgress}, {"completed", Completed}, {"failed", Failed}});
}

enum class Side { Left, Right };
constexpr auto json_enum(Side) {
  return enum_table<Side>({{"left", Side::Left}, {"right", Side::Right}});
}

// The fallback value is also listed under its own name, because it needs a text when written:
// "image/PNG" reads as Other and comes out as "Other".
enum class Mime { Png, Pdf, Other };
constexpr auto json_enum(Mime) {
  return enum_table<Mime>({{"image/png", Mime::Png}, {"application/pdf", Mime::Pdf}, {"Other", Mime::Other}},
                          Mime::Other);
}

// Every field leaves its key out when absent, so an expected output shows just the keys that the
// case is about.
struct Enums {
  std::optional<Status> status;
  std::optional<Side> side;
  std::optional<Mime> mime;
  std::optional<ThinkingLevel> level;
  std::optional<ThinkingSummaries> summaries;

  static constexpr std::string_view json_name = "Enums";
  static auto json_fields() {
    return std::tuple{field("status", &Enums::status).skip_if_absent(), field("side", &Enums::side).skip_if_absent(),
                      field("mime", &Enums::mime).skip_if_absent(), field("level", &Enums::level).skip_if_absent(),
                      field("summaries", &Enums::summaries).skip_if_absent()};
  }
};

// Only command is required. The two containers default to empty but are still written, as
// "args":[] and "env":{}.
struct Stdio {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  static constexpr std::string_view json_name = "TransportConfig::Stdio";
  static auto json_fields() {
    return std::tuple{field("command", &Stdio::command), field("args", &Stdio::args).defaulted(),
                      field("env", &Stdio::env).defaulted()};
  }
};

struct Http {
  std::string url;

  static constexpr std::string_view json_name = "TransportConfig::Http";
  static auto json_fields() { return std::tuple{field("url", &Http::url)}; }
};

// A struct of its own rather than an alias of std::variant, so the constants can be attached to
// it. The inherited constructors let an alternative convert, as in TransportConfig{Stdio{...}}.
// Tags belong to alternatives by position, and with no catch-all an unknown tag is a failure.
struct TransportConfig : std::variant<Stdio, Http> {
  using variant::variant;
  static constexpr std::string_view json_name = "TransportConfig";
  static constexpr std::string_view json_tag = "type";
  static constexpr std::array<std::string_view, 2> json_tags{"stdio", "http"};
};

struct ServerConfig {
  std::string id;
  TransportConfig transport;

  static constexpr std::string_view json_name = "ServerConfig";
  static auto json_fields() {
    return std::tuple{field("id", &ServerConfig::id), field("transport", &ServerConfig::transport)};
  }
};

struct TextPart {
  std::optional<std::string> text;
  static constexpr std::string_view json_name = "Part::Text";
  static auto json_fields() { return std::tuple{field("text", &TextPart::text)}; }
};
// The catch-all alternative carries no fields, so the entries of an unknown type are not kept: a
// part of type "image" with data is written as {"type":"Other"}.
struct OtherPart {};
struct Part : std::variant<TextPart, OtherPart> {
  using variant::variant;
  static constexpr std::string_view json_name = "Part";
  static constexpr std::string_view json_tag = "type";
  static constexpr std::array<std::string_view, 2> json_tags{"text", "Other"};
  static constexpr bool json_catch_all = true;
};

// Puts a tagged variant inside an alternative of another one, so the inner tag is read from
// entries the outer variant has already gathered. The plain index is named u64 in failures, in
// contrast to the usize field of Numbers.
struct Started {
  std::uint64_t index = 0;
  Part part;
  static constexpr std::string_view json_name = "Event::Started";
  static auto json_fields() { return std::tuple{field("index", &Started::index), field("part", &Started::part)}; }
};
struct Stopped {
  std::uint64_t index = 0;
  static constexpr std::string_view json_name = "Event::Stopped";
  static auto json_fields() { return std::tuple{field("index", &Stopped::index)}; }
};
struct OtherEvent {};
// The catch-all covers unknown names only. A tag that is not a string, or no tag at all, still
// fails.
struct Event : std::variant<Started, Stopped, OtherEvent> {
  using variant::variant;
  static constexpr std::string_view json_name = "Event";
  static constexpr std::string_view json_tag = "event_type";
  static constexpr std::array<std::string_view, 3> json_tags{"started", "stopped", "Other"};
  static constexpr bool json_catch_all = true;
};

// Its field is a record that may come as an array, which lets a case put a positional record among
// a variant's entries.
struct Placed {
  TailFileArgs at;
  static constexpr std::string_view json_name = "Shape::Placed";
  static auto json_fields() { return std::tuple{field("at", &Placed::at)}; }
};
// One alternative gives the third wording of an unknown variant, with a single name and neither
// "one of" nor "or".
struct Shape : std::variant<Placed> {
  using variant::variant;
  static constexpr std::string_view json_name = "Shape";
  static constexpr std::string_view json_tag = "kind";
  static constexpr std::array<std::string_view, 1> json_tags{"placed"};
};

struct Message {
  std::string id;
  std::optional<std::string> parent_id;
  // Any JSON value will do, a number, text or an object, but the key must be present.
  json_value timestamp;
  // Receives the keys that neither a field nor an alias matches. They are written after the fields
  // in the map's sorted order, so "text" before "step" in the input comes out as step, then text.
  std::map<std::string, json_value> rest;

  static constexpr std::string_view json_name = "Message";
  static auto json_fields() {
    return std::tuple{field("id", &Message::id), field("parentId", &Message::parent_id).alias("parent_id"),
                      field("timestamp", &Message::timestamp), remainder(&Message::rest)};
  }
};

// --- the two paths ---------------------------------------------------------------------------------------------

struct Case {
  // Printed as the name of the case when it fails, so it should be recognizable by itself.
  std::string input;
  // For each path: the failure text, or "=" followed by the compact form of the record read.
  std::string from_tree;
  // Has no way to be left out, unlike from_tree: the text path runs for each case.
  std::string from_text;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the input instead of the
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.input;
}

// The leading "=" keeps the two kinds of outcome apart: a record can never be mistaken for a
// failure text, and one string comparison covers both.
template <class T> std::string outcome(const Result<T>& result) {
  return result ? "=" + write_compact(*result) : result.error().message;
}

template <class T> void check_both_paths(const Case& c) {
  // A dash leaves the tree path out. Cases use it when the input is not valid JSON, so that no
  // tree exists, or when only the text path is of interest, such as for a repeated key.
  if (c.from_tree != "-") {
    const auto tree = parse(c.input);
    // A failed assertion returns from this function, so the text path is then not checked for the
    // case either.
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    EXPECT_EQ(outcome(read_value<T>(*tree)), c.from_tree) << "value tree of " << c.input;
    // Taking from the tree instead of copying reads the same record and fails with the same text.
    auto own = *tree;
    // Reads from a copy, since taking changes its source and the tree above is constant.
    EXPECT_EQ(outcome(take_value<T>(own)), c.from_tree) << "taken from the value tree of " << c.input;
  }
  EXPECT_EQ(outcome(read_text<T>(c.input)), c.from_text) << "text " << c.input;
}

// Each suite needs a fixture class of its own, because TEST_P takes a plain class name and cannot
// be given a type parameter. The macro ties the class to the record type; the cases are attached
// by the instantiation that follows.
#define BOTH_PATHS_SUITE(Suite, Type)                                                                                  \
  class Suite : public testing::TestWithParam<Case> {};                                                                \
  TEST_P(Suite, ReadsLikeTheRules) {                                                                                   \
    check_both_paths<Type>(GetParam());                                                                                \
  }

// Expected columns count from 1 within the line. A missing field is placed at the closing brace:
// {"data":1} has 10 characters and fails at column 10. A wrong scalar is placed at its last
// character, a wrong sequence just before its bracket: with the value of note starting at column
// 20, the number 5 is reported at 20 and [1] at 19.
BOTH_PATHS_SUITE(PresenceTest, Presence)
INSTANTIATE_TEST_SUITE_P(
    Classes, PresenceTest,
    testing::Values(
        // Any JSON value keeps null; an absent optional and a defaulted field take absence and the default.
        Case{R"({"name":"a","data":null})", R"(={"name":"a","note":null,"level":7,"data":null,"extra":null})",
             R"(={"name":"a","note":null,"level":7,"data":null,"extra":null})"},
        // Null on an optional reads as absent, also for an optional any value.
        Case{R"({"name":"a","note":null,"data":1,"extra":null})",
             R"(={"name":"a","note":null,"level":7,"data":1,"extra":null})",
             R"(={"name":"a","note":null,"level":7,"data":1,"extra":null})"},
        // Empty text and zero are present values; unknown keys are skipped whatever they hold.
        Case{R"({"name":"","level":0,"data":{},"zzz":[1,{"x":null}]})",
             R"(={"name":"","note":null,"level":0,"data":{},"extra":null})",
             R"(={"name":"","note":null,"level":0,"data":{},"extra":null})"},
        Case{R"({"data":1})", "missing field `name`", "missing field `name` at line 1 column 10"},
        Case{R"({})", "missing field `name`", "missing field `name` at line 1 column 2"},
        Case{"{\"name\":\"a\"}\n", "missing field `data`", "missing field `data` at line 1 column 12"},
        Case{R"({"name":null,"data":1})", "invalid type: null, expected a string",
             "invalid type: null, expected a string at line 1 column 12"},
        Case{R"({"name":"a","level":null,"data":1})", "invalid type: null, expected i32",
             "invalid type: null, expected i32 at line 1 column 24"},
        Case{R"({"name":"a","note":5,"data":1})", "invalid type: integer `5`, expected a string",
             "invalid type: integer `5`, expected a string at line 1 column 20"},
        Case{R"({"name":"a","note":[1],"data":1})", "invalid type: sequence, expected a string",
             "invalid type: sequence, expected a string at line 1 column 19"},
        // A value tree is visited in key order, text in its own order; missing fields come last.
        Case{R"({"note":5,"name":7,"data":1})", "invalid type: integer `7`, expected a string",
             "invalid type: integer `5`, expected a string at line 1 column 9"},
        Case{R"({"level":"x"})", R"(invalid type: string "x", expected i32)",
             R"(invalid type: string "x", expected i32 at line 1 column 12)"},
        Case{R"("x")", R"(invalid type: string "x", expected struct Presence)",
             R"(invalid type: string "x", expected struct Presence at line 1 column 3)"},
        Case{R"(null)", "invalid type: null, expected struct Presence",
             "invalid type: null, expected struct Presence at line 1 column 4"},
        // A skipped value is checked only for its syntax.
        Case{R"({"name":"a","data":1,"zzz":[1,})", "-", "expected value at line 1 column 31"},
        Case{R"({"name":"a","data":1} {})", "-", "trailing characters at line 1 column 23"}));

// Separates a wrong kind from a wrong size. A decimal point or exponent makes a floating point
// number even when it is whole, so 5.0 and 1e3 are invalid types for u32, while 4294967296, one
// more than the largest u32, is an invalid value. The other way is open: 3 reads as the f64 3.0.
// The limits are tried at the first number outside: 256 for u8, 2147483648 and -2147483649 for
// i32.
BOTH_PATHS_SUITE(NumberTest, Numbers)
INSTANTIATE_TEST_SUITE_P(
    Kinds, NumberTest,
    testing::Values(Case{R"({"u32":5,"f64":3,"f32":0.1,"i64":-9223372036854775808})",
                         R"(={"u8":0,"u32":5,"count":0,"i32":0,"i64":-9223372036854775808,"f32":0.1,"f64":3.0})",
                         R"(={"u8":0,"u32":5,"count":0,"i32":0,"i64":-9223372036854775808,"f32":0.1,"f64":3.0})"},
                    Case{R"({"u32":"5"})", R"(invalid type: string "5", expected u32)",
                         R"(invalid type: string "5", expected u32 at line 1 column 10)"},
                    Case{R"({"u32":5.0})", "invalid type: floating point `5.0`, expected u32",
                         "invalid type: floating point `5.0`, expected u32 at line 1 column 10"},
                    Case{R"({"u32":1e3})", "invalid type: floating point `1000.0`, expected u32",
                         "invalid type: floating point `1000.0`, expected u32 at line 1 column 10"},
                    Case{R"({"u32":-1})", "invalid value: integer `-1`, expected u32",
                         "invalid value: integer `-1`, expected u32 at line 1 column 9"},
                    Case{R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32",
                         "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
                    Case{R"({"u8":256})", "invalid value: integer `256`, expected u8",
                         "invalid value: integer `256`, expected u8 at line 1 column 9"},
                    Case{R"({"count":-1})", "invalid value: integer `-1`, expected usize",
                         "invalid value: integer `-1`, expected usize at line 1 column 11"},
                    Case{R"({"count":true})", "invalid type: boolean `true`, expected usize",
                         "invalid type: boolean `true`, expected usize at line 1 column 13"},
                    Case{R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32",
                         "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
                    Case{R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32",
                         "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
                    // Beyond 64 bits a number is a floating point number.
                    Case{R"({"i64":-9223372036854775809})",
                         "invalid type: floating point `-9.223372036854776e18`, expected i64",
                         "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 27"},
                    Case{R"({"count":18446744073709551616})",
                         "invalid type: floating point `1.8446744073709552e19`, expected usize",
                         "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 29"},
                    Case{R"({"f64":"1"})", R"(invalid type: string "1", expected f64)",
                         R"(invalid type: string "1", expected f64 at line 1 column 10)"},
                    // An f32 beyond its range would be infinite and written as null, which no f32 reads back.
                    Case{R"({"f32":1e39})", "number out of range", "number out of range at line 1 column 11"},
                    Case{R"({"f32":-1e39})", "number out of range", "number out of range at line 1 column 12"},
                    Case{R"({"f32":3.4028235e38})",
                         R"(={"u8":0,"u32":0,"count":0,"i32":0,"i64":0,"f32":3.4028235e38,"f64":0.0})",
                         R"(={"u8":0,"u32":0,"count":0,"i32":0,"i64":0,"f32":3.4028235e38,"f64":0.0})"}));

// A duplicate found in text is placed just before the colon of the second key. In the first such
// case the key ends at column 27 and the colon follows at 28; where a blank stands between them
// the place is the blank, column 29. The tree holds each key once, so only a key together with its
// alias can collide there.
BOTH_PATHS_SUITE(AliasTest, Aliased)
INSTANTIATE_TEST_SUITE_P(
    KeysAndDuplicates, AliasTest,
    testing::Values(Case{R"({"parent_id":"x","isDeleted":1})", R"(={"parentId":"x","is_deleted":1})",
                         R"(={"parentId":"x","is_deleted":1})"},
                    // Keys are compared byte for byte: other spellings are unknown keys.
                    Case{R"({"ParentId":"x","parentid":"y","is-deleted":1})", R"(={"parentId":null,"is_deleted":0})",
                         R"(={"parentId":null,"is_deleted":0})"},
                    // Key and alias together: duplicate naming the key, whichever comes first.
                    Case{R"({"parent_id":"x","parentId":"y"})", "duplicate field `parentId`",
                         "duplicate field `parentId` at line 1 column 27"},
                    Case{R"({"isDeleted":1, "is_deleted" :0})", "duplicate field `is_deleted`",
                         "duplicate field `is_deleted` at line 1 column 29"},
                    // A repeated key: the tree keeps the last value, text fails at the second occurrence.
                    Case{R"({"parentId":"y","parentId":"z"})", R"(={"parentId":"z","is_deleted":0})",
                         "duplicate field `parentId` at line 1 column 26"},
                    Case{R"({"isDeleted":true})", "invalid type: boolean `true`, expected i32",
                         "invalid type: boolean `true`, expected i32 at line 1 column 17"}));

// The positional form has to match the fields in number and order. A surplus element is worded
// differently on each path: the tree knows the whole length and says 3, while text stops at the
// first unexpected element, the 6 at column 10.
BOTH_PATHS_SUITE(PositionalTest, TailFileArgs)
INSTANTIATE_TEST_SUITE_P(
    Arrays, PositionalTest,
    testing::Values(Case{R"(["a", 5])", R"(={"path":"a","lines":5})", R"(={"path":"a","lines":5})"},
                    Case{R"(["a"])", "invalid length 1, expected struct TailFileArgs with 2 elements",
                         "invalid length 1, expected struct TailFileArgs with 2 elements at line 1 column 5"},
                    Case{R"(["a", 5, 6])", "invalid length 3, expected fewer elements in array",
                         "trailing characters at line 1 column 10"},
                    Case{R"(["a", 5,])", "-", "trailing comma at line 1 column 9"},
                    Case{R"([5, 5])", "invalid type: integer `5`, expected a string",
                         "invalid type: integer `5`, expected a string at line 1 column 2"}));

// The array is too short by its only field, and the failure is placed at the closing bracket.
BOTH_PATHS_SUITE(OneFieldTest, CountLinesArgs)
INSTANTIATE_TEST_SUITE_P(Arrays, OneFieldTest,
                         testing::Values(Case{"[]", "invalid length 0, expected struct CountLinesArgs with 1 element",
                                              "invalid length 0, expected struct CountLinesArgs with 1 element at "
                                              "line 1 column 2"}));

// Even the first element is surplus here, so text fails at column 2, directly after the bracket.
BOTH_PATHS_SUITE(NoFieldsTest, NoFields)
INSTANTIATE_TEST_SUITE_P(Arrays, NoFieldsTest,
                         testing::Values(Case{R"({"a":1})", "={}", "={}"}, Case{"[]", "={}", "={}"},
                                         Case{"[1]", "invalid length 1, expected fewer elements in array",
                                              "trailing characters at line 1 column 2"}));

// Null and absence differ by field kind: name accepts null as absent, but on is merely defaulted
// and refuses it. That is why ["x"] reads while ["x", null, null] fails at its second null, which
// ends at column 16.
BOTH_PATHS_SUITE(ShortArrayTest, ShortArray)
INSTANTIATE_TEST_SUITE_P(
    Arrays, ShortArrayTest,
    testing::Values(Case{R"(["x"])", R"(={"id":"x","name":null,"on":true})", R"(={"id":"x","name":null,"on":true})"},
                    Case{R"(["x", "n"])", R"(={"id":"x","name":"n","on":true})", R"(={"id":"x","name":"n","on":true})"},
                    Case{"[]", "invalid length 0, expected struct ShortArray with 3 elements",
                         "invalid length 0, expected struct ShortArray with 3 elements at line 1 column 2"},
                    Case{R"(["x", null, null])", "invalid type: null, expected a boolean",
                         "invalid type: null, expected a boolean at line 1 column 16"}));

// An enum may be a string or an object with one name and null, so {"left":null} reads as left. For
// other kinds the paths disagree on purpose in these expectations: the tree names the kind it
// found, while text only reports that a value was expected. ThinkingLevel and ThinkingSummaries
// accept strings only, so their failures say "expected a string" on both paths.
BOTH_PATHS_SUITE(EnumTest, Enums)
INSTANTIATE_TEST_SUITE_P(
    Names, EnumTest,
    testing::Values(
        Case{R"({"status":"completed","side":"right"})", R"(={"status":"completed","side":"right"})",
             R"(={"status":"completed","side":"right"})"},
        Case{R"({"status":"Completed"})",
             "unknown variant `Completed`, expected one of `in_progress`, `completed`, `failed`",
             "unknown variant `Completed`, expected one of `in_progress`, `completed`, `failed` at line 1 column 21"},
        Case{R"({"side":"up"})", "unknown variant `up`, expected `left` or `right`",
             "unknown variant `up`, expected `left` or `right` at line 1 column 12"},
        Case{R"({"status":5})", "invalid type: integer `5`, expected string or map",
             "expected value at line 1 column 11"},
        Case{R"({"side":true})", "invalid type: boolean `true`, expected string or map",
             "expected value at line 1 column 9"},
        Case{R"({"side":["left"]})", "invalid type: sequence, expected string or map",
             "expected value at line 1 column 9"},
        Case{R"({"side":{"left":null}})", R"(={"side":"left"})", R"(={"side":"left"})"},
        Case{R"({"side":{"left":1}})", "invalid type: integer `1`, expected unit",
             "invalid type: integer `1`, expected unit at line 1 column 17"},
        // A catch-all takes every other name.
        Case{R"({"mime":"image/PNG"})", R"(={"mime":"Other"})", R"(={"mime":"Other"})"},
        Case{R"({"mime":"application/pdf"})", R"(={"mime":"application/pdf"})", R"(={"mime":"application/pdf"})"},
        // The lenient pair lower-cases and never refuses a string.
        Case{R"({"level":"HIGH","summaries":"NONE"})", R"(={"level":"high","summaries":"none"})",
             R"(={"level":"high","summaries":"none"})"},
        Case{R"({"level":"extreme","summaries":"x"})", R"(={"level":"default","summaries":"auto"})",
             R"(={"level":"default","summaries":"auto"})"},
        Case{R"({"level":""})", R"(={"level":"default"})", R"(={"level":"default"})"},
        Case{R"({"level":3})", "invalid type: integer `3`, expected a string",
             "invalid type: integer `3`, expected a string at line 1 column 10"},
        Case{R"({"summaries":false})", "invalid type: boolean `false`, expected a string",
             "invalid type: boolean `false`, expected a string at line 1 column 18"}));

// The tag may stand anywhere, so entries before it have to be held until the alternative is known,
// as with command before type in the first case. Keys of another alternative count as unknown:
// args is 5 under http and passes, though Stdio would refuse it. An unknown tag is placed at the
// tag's own value, column 15, but a repeated command only at the closing brace, column 44, because
// it is found when the held entries are read.
BOTH_PATHS_SUITE(TaggedTest, TransportConfig)
INSTANTIATE_TEST_SUITE_P(
    Tags, TaggedTest,
    testing::Values(
        Case{R"({"command":"ls","type":"stdio","url":"u"})", R"(={"type":"stdio","command":"ls","args":[],"env":{}})",
             R"(={"type":"stdio","command":"ls","args":[],"env":{}})"},
        Case{R"({"type":"http","url":"u","args":5})", R"(={"type":"http","url":"u"})", R"(={"type":"http","url":"u"})"},
        Case{R"({"command":"ls"})", "missing field `type`", "missing field `type` at line 1 column 16"},
        Case{R"({"type":"STDIO","command":"x"})", "unknown variant `STDIO`, expected `stdio` or `http`",
             "unknown variant `STDIO`, expected `stdio` or `http` at line 1 column 15"},
        Case{R"({"type":5})", "invalid type: integer `5`, expected variant identifier",
             "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        Case{R"({"type":"http"})", "missing field `url`", "missing field `url` at line 1 column 15"},
        Case{R"({"type":"stdio","command":"a","command":"b"})", "-", "duplicate field `command` at line 1 column 44"},
        Case{R"({"type":"stdio","type":"http","url":"u"})", R"(={"type":"http","url":"u"})",
             "duplicate field `type` at line 1 column 22"},
        Case{R"("stdio")", R"(invalid type: string "stdio", expected internally tagged enum TransportConfig)",
             R"(invalid type: string "stdio", expected internally tagged enum TransportConfig at line 1 column 7)"},
        Case{R"([1])", "invalid type: sequence, expected internally tagged enum TransportConfig",
             "invalid type: sequence, expected internally tagged enum TransportConfig at line 1 column 0"}));

// In the failing args case the bad 1 stands at column 38 and the reported column 40 is the brace
// that closes the transport object. A repeated id of the outer record is still placed at its key,
// since that record is read directly from the text.
BOTH_PATHS_SUITE(NestedTaggedTest, ServerConfig)
INSTANTIATE_TEST_SUITE_P(
    Tags, NestedTaggedTest,
    testing::Values(Case{R"({"id":"s","transport":{"type":"http","url":"u"}})",
                         R"(={"id":"s","transport":{"type":"http","url":"u"}})",
                         R"(={"id":"s","transport":{"type":"http","url":"u"}})"},
                    // A failure inside the variant's entries is placed where the enclosing object ends.
                    Case{R"({"transport":{"type":"stdio","args":[1]}, "id":"s"})",
                         "invalid type: integer `1`, expected a string",
                         "invalid type: integer `1`, expected a string at line 1 column 40"},
                    Case{R"({"id":"s","transport":{"type":"stdio"} })", "missing field `command`",
                         "missing field `command` at line 1 column 40"},
                    Case{R"({"id":"s","transport":{"type":"stdio","command":"x"},"id":"t"})", "-",
                         "duplicate field `id` at line 1 column 57"}));

// A catch-all ignores the other entries, so an index that is not a number passes with an unknown
// tag but fails with "stopped". Places depend on depth: a numeric tag at the top level is reported
// at its own column 15, whereas the nested 0 stands at column 50 and is reported at 52, the end of
// the outermost object. The inner tag is read only after the outer entries were gathered.
BOTH_PATHS_SUITE(CatchAllTest, Event)
INSTANTIATE_TEST_SUITE_P(
    Tags, CatchAllTest,
    testing::Values(Case{R"({"event_type":"weird","index":"not a number"})", R"(={"event_type":"Other"})",
                         R"(={"event_type":"Other"})"},
                    Case{R"({"event_type":"stopped","index":3})", R"(={"event_type":"stopped","index":3})",
                         R"(={"event_type":"stopped","index":3})"},
                    Case{R"({"event_type":"stopped","index":-1})", "invalid value: integer `-1`, expected u64",
                         "invalid value: integer `-1`, expected u64 at line 1 column 35"},
                    Case{R"({"event_type":"stopped","index":1.5})", "invalid type: floating point `1.5`, expected u64",
                         "invalid type: floating point `1.5`, expected u64 at line 1 column 36"},
                    Case{R"({"index":1,"part":{"type":"text"}})", "missing field `event_type`",
                         "missing field `event_type` at line 1 column 34"},
                    Case{R"({"event_type":"started","index":0,"part":{"type":"text","text":"hi"}})",
                         R"(={"event_type":"started","index":0,"part":{"type":"text","text":"hi"}})",
                         R"(={"event_type":"started","index":0,"part":{"type":"text","text":"hi"}})"},
                    Case{R"({"event_type":"started","index":0,"part":{"type":"image","data":5}})",
                         R"(={"event_type":"started","index":0,"part":{"type":"Other"}})",
                         R"(={"event_type":"started","index":0,"part":{"type":"Other"}})"},
                    // A nested tag is a name as at the top level: a number never selects a variant by index.
                    Case{R"({"event_type":"started","index":0,"part":{"type":0}})",
                         "invalid type: integer `0`, expected variant identifier",
                         "invalid type: integer `0`, expected variant identifier at line 1 column 52"},
                    Case{R"({"event_type":"started","index":0,"part":{"type":null}})",
                         "invalid type: null, expected variant identifier",
                         "invalid type: null, expected variant identifier at line 1 column 55"},
                    Case{R"({"event_type":"started","index":0})", "missing field `part`",
                         "missing field `part` at line 1 column 34"},
                    Case{R"({"event_type":1})", "invalid type: integer `1`, expected variant identifier",
                         "invalid type: integer `1`, expected variant identifier at line 1 column 15"}));

// Both paths give the same wording for a surplus element here, unlike in PositionalTest, because
// the text path too reads a variant's entries from what it gathered. The place is again the end of
// the whole object, column 32, not the 2 at column 30.
BOTH_PATHS_SUITE(VariantEntriesTest, Shape)
INSTANTIATE_TEST_SUITE_P(
    Tags, VariantEntriesTest,
    testing::Values(Case{R"({"kind":"placed","at":["a",1]})", R"(={"kind":"placed","at":{"path":"a","lines":1}})",
                         R"(={"kind":"placed","at":{"path":"a","lines":1}})"},
                    // Inside a variant's entries a surplus element is counted against what the record took.
                    Case{R"({"kind":"placed","at":["a",1,2]})", "invalid length 3, expected 2 elements in sequence",
                         "invalid length 3, expected 2 elements in sequence at line 1 column 32"},
                    Case{R"({"kind":"plcd","at":["a",1]})", "unknown variant `plcd`, expected `placed`",
                         "unknown variant `plcd`, expected `placed` at line 1 column 14"}));

// Repeated keys in the remainder are not refused, even from text: "k":1,"k":2 keeps the 2, whereas
// a repeated field fails. Null values are kept there as well. A key that only resembles a field,
// such as parentid, lands in the remainder. Arrays are refused outright, since their elements have
// no keys to collect the rest under.
BOTH_PATHS_SUITE(RemainderTest, Message)
INSTANTIATE_TEST_SUITE_P(
    Rest, RemainderTest,
    testing::Values(Case{R"({"text":"hi","id":"a","timestamp":1,"step":1,"x":null})",
                         R"(={"id":"a","parentId":null,"timestamp":1,"step":1,"text":"hi","x":null})",
                         R"(={"id":"a","parentId":null,"timestamp":1,"step":1,"text":"hi","x":null})"},
                    Case{R"({"id":"a","timestamp":"t","parent_id":"p","parentid":2})",
                         R"(={"id":"a","parentId":"p","timestamp":"t","parentid":2})",
                         R"(={"id":"a","parentId":"p","timestamp":"t","parentid":2})"},
                    Case{R"({"id":"a","timestamp":1,"k":1,"k":2})",
                         R"(={"id":"a","parentId":null,"timestamp":1,"k":2})",
                         R"(={"id":"a","parentId":null,"timestamp":1,"k":2})"},
                    Case{R"({"id":"a"})", "missing field `timestamp`", "missing field `timestamp` at line 1 column 10"},
                    Case{R"(["a", null, 1])", "invalid type: sequence, expected struct Message",
                         "invalid type: sequence, expected struct Message at line 1 column 0"}));

// --- kinds read on their own ----------------------------------------------------------------------------------------

TEST(ReadValue, ReadsEveryKindByItself) {
  EXPECT_EQ(read_value<std::string>(json_value("x")).value(), "x");
  // The outer result holds a success whose value is an empty optional; null is not a failure here.
  EXPECT_EQ(read_value<std::optional<std::uint32_t>>(json_value(nullptr)).value(), std::nullopt);
  EXPECT_EQ(read_value<std::vector<std::int64_t>>(json_value::array({1, -2})).value(),
            (std::vector<std::int64_t>{1, -2}));
  // The failure names the bad element's kind but not its index, because the tree path adds no
  // place.
  EXPECT_EQ(read_value<std::vector<std::int64_t>>(json_value::array({1, "2"})).error().message,
            R"(invalid type: string "2", expected i64)");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the template arguments. The empty array must not pass for an empty map, nor the empty
  // object below for an empty list.
  EXPECT_EQ((read_value<std::map<std::string, bool>>(json_value::array()).error().message),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(read_value<std::vector<std::string>>(json_value::object()).error().message,
            "invalid type: map, expected a sequence");
  EXPECT_EQ(read_value<bool>(json_value("true")).error().message, R"(invalid type: string "true", expected a boolean)");
  EXPECT_EQ(read_value<double>(json_value(3)).value(), 3.0);
  EXPECT_EQ(read_value<Status>(json_value(nullptr)).error().message, "invalid type: null, expected string or map");
  // The two forms of a record can be mixed in one list, as each element is read by itself.
  EXPECT_EQ(read_value<std::vector<TailFileArgs>>(json_value::parse(R"([["a",1],{"path":"b","lines":2}])"))->at(1).path,
            "b");
}

// Taking empties the source as it goes, so that a long list and the records made from it need not
// both be held in full.
TEST(TakeValue, LetsGoOfEachListElementOnceItIsRead) {
  const auto given = json_value::parse(
      R"([{"id":"a","timestamp":{"at":1},"text":"first"},{"id":"b","parent_id":"a","timestamp":2,"parts":[1,2]}])");
  // The original stays untouched, so that the copying read below has something to compare with.
  auto own = given;
  const auto taken = take_value<std::vector<Message>>(own);
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  EXPECT_EQ(write_compact(*taken), write_compact(read_value<std::vector<Message>>(given).value()));
  // Each element is replaced by null rather than removed: the list keeps its length of 2 and the
  // indexes stay valid during the read.
  EXPECT_EQ(own, json_value::parse("[null,null]"));

  // A failure leaves the elements before it let go of and the rest as they were.
  own = json_value::parse(R"([{"id":"a","timestamp":1},{"id":2,"timestamp":1},{"id":"c","timestamp":1}])");
  // The second element fails on its id. Only its neighbours are checked below; what is left of the
  // failing element itself is not promised by this test.
  EXPECT_EQ(take_value<std::vector<Message>>(own).error().message, "invalid type: integer `2`, expected a string");
  EXPECT_TRUE(own[0].is_null());
  EXPECT_EQ(own[2], json_value::parse(R"({"id":"c","timestamp":1})"));
}

TEST(ReadText, ReadsListsAndMapsWithPlaces) {
  // Columns start over after a line break: the 2 follows one blank on the second line, so it is at
  // column 2.
  EXPECT_EQ(read_text<std::vector<std::string>>("[\"a\",\n 2]").error().message,
            "invalid type: integer `2`, expected a string at line 2 column 2");
  // A map keeps the last value of a repeated key even from text. Only the fields of a record
  // refuse repetition.
  EXPECT_EQ((read_text<std::map<std::string, std::uint8_t>>(R"({"a":1,"a":2})").value().at("a")), 2);
  // The incomplete object ends at column 16, but the reported column 19 is the blank after the
  // comma, so a place in a list can lie behind the element that failed.
  EXPECT_EQ(read_text<std::vector<TransportConfig>>(R"([{"type":"http"} , {}])").error().message,
            "missing field `url` at line 1 column 19");
  // The doubled backslash hands the escape to the reader, which has to decode it into the two
  // UTF-8 bytes of the character.
  EXPECT_EQ(read_text<std::string>("\"a\\u00e9\"").value(), "a\xC3\xA9");
  EXPECT_EQ(read_text<std::string>("").error().message, "EOF while parsing a value at line 1 column 0");
}

TEST(ReadText, SkippedValuesAreCheckedForSyntaxOnly) {
  // Unknown keys are skipped without decoding: a lone surrogate escape passes, a bad number does not.
  EXPECT_TRUE(read_text<TailFileArgs>(R"({"path":"a","lines":1,"x":"\udc00","y":1e999})").has_value());
  // A leading zero is a syntax error, so skipping does not excuse it. The 0 is at column 27 and
  // the digit that may not follow it at 28.
  EXPECT_EQ(read_text<TailFileArgs>(R"({"path":"a","lines":1,"x":01})").error().message,
            "invalid number at line 1 column 28");
  // A remainder keeps what it takes, so it decodes it fully.
  EXPECT_EQ(read_text<Message>(R"({"id":"a","timestamp":1,"x":"\udc00"})").error().message,
            "lone leading surrogate in hex escape at line 1 column 35");
}

TEST(RoundTrip, WrittenRecordsReadBackTheSame) {
  // Fills all three members of the alternative, so that a dropped list or map would change the
  // written text.
  ServerConfig config{"s", TransportConfig{Stdio{"npx", {"-y", "server"}, {{"A", "1"}}}}};
  const auto again = read_text<ServerConfig>(write_pretty(config));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // Compared in compact form, because the records define no operator==. Reading the pretty form
  // also shows that the layout carries no meaning.
  EXPECT_EQ(write_compact(*again), write_compact(config));
  // Repeats the trip through a value tree, built by the library's own parser, so the written text
  // is also checked by a reader other than read_text.
  EXPECT_EQ(write_compact(read_value<ServerConfig>(json_value::parse(write_compact(config))).value()),
            write_compact(config));
}

} // namespace
} // namespace morvane::json
