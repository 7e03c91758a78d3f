// Rendering of tool results for the model: the shared helpers. The entry's rules are tested through the process's
// table (tests/app), each family's formatters in its own folder.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/rendering.hpp"
#include "tools/tool_formatter.hpp"

namespace {

namespace tf = morvane::commands::tool_formatter;
using nlohmann::json;

using morvane::test_support::parsed;

// The value is JSON text that gets parsed before rendering, and text is the exact rendering
// expected. Two suites use this row type, one for value_to_text and one for render_object_table.
struct TextCase {
  const char* name;
  std::string value;
  std::string text;
};

// The instantiations here give no name generator, so tests are numbered and this is what shows the
// row's name in the output.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class ValueToText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValueToText, RendersAnyValue) {
  EXPECT_EQ(tf::value_to_text(parsed(GetParam().value)), GetParam().text);
}

// The layout depends on what a value contains. Arrays of scalars without text join with ", ",
// while one string among them puts each element on its own line. A message stands alone only if
// success is its sole companion; with another member beside it all are listed. An error member
// wins over the rest.
const TextCase value_cases[] = {
    {"scalars", R"([true,2,-3,1.5])", "true, 2, -3, 1.5"},
    {"mixed", R"([1,"a"])", "1\na"},
    {"nested_arrays", R"([[1,2],["a","b"],[]])", "1, 2\na\nb\n(empty)"},
    {"null", "null", "null"},
    {"empty_object", "{}", "(empty object)"},
    {"members_in_key_order", R"({"b":"x","a":[1,2]})", "a: 1, 2\nb: x"},
    {"message_with_success", R"({"message":"hi","success":false})", "hi"},
    {"message_alone", R"({"message":"hi"})", "hi"},
    {"message_among_others", R"({"message":"hi","n":null})", "message: hi\nn: null"},
    {"error_member", R"({"error":"bad","x":1})", "Error: bad"},
    {"nested_object_lines_not_indented", R"({"a":{"b":1,"c":"t  "},"d":true})", "a: b: 1\nc: t\nd: true"},
    {"trailing_unicode_white_space_removed", "{\"a\":\"x\\u3000\\u00a0\\u2029\\n\"}", "a: x"},
    {"other_trailing_characters_kept", "{\"a\":\"x\\u200b\"}", "a: x\u200b"},
    {"objects_become_a_table", R"([{"a":1,"b":"x"},{"a":22}])",
     "| a  | b |\n|----|---|\n| 1  | x |\n| 22 |   |\n\n2 row(s)"},
};
INSTANTIATE_TEST_SUITE_P(Values, ValueToText, ::testing::ValuesIn(value_cases));

class ObjectTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(ObjectTable, LaysOutColumns) {
  EXPECT_EQ(tf::render_object_table(parsed(GetParam().value)), GetParam().text);
}

// Columns come in the order their keys first appear over all rows: b from the first row, then a
// and c from the second. A missing member leaves the cell blank, while a null is written as NULL.
// Widths follow the longest cell: the array's JSON takes 13 bytes, so its dash run is 15.
const TextCase table_cases[] = {
    {"columns_first_seen_first", R"([{"b":1},{"a":2,"c":null}])",
     "| b | a | c    |\n|---|---|------|\n| 1 |   |      |\n|   | 2 | NULL |\n\n2 row(s)"},
    {"empty_objects", "[{},{}]", "2 empty object(s)"},
    // Widths count bytes, the filling counts characters: "é" (2 bytes, 1 character) gets one space more.
    {"non_ascii_cells", R"([{"name":"é"},{"name":"abc"}])", "| name |\n|------|\n| é    |\n| abc  |\n\n2 row(s)"},
    {"nested_values_as_json", R"([{"v":[1,{"k":"x"}]},{"v":{"a":true}}])",
     "| v             |\n|---------------|\n| [1,{\"k\":\"x\"}] |\n| {\"a\":true}    |\n\n2 row(s)"},
};
INSTANTIATE_TEST_SUITE_P(Tables, ObjectTable, ::testing::ValuesIn(table_cases));

TEST(FormatBytes, UnitsAndRounding) {
  // A unit starts just above its boundary: 1024 bytes are still bytes, 1025 are KB. KB have no
  // decimals, MB and GB have one. GB is the last unit, so the largest 64-bit value, about 2^64 /
  // 2^30 = 2^34, stays in GB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1024, "1024 B"},
      {1025, "1 KB"},
      {1536, "2 KB"}, // 1.5 rounds to even
      {2560, "2 KB"}, // 2.5 rounds to even
      {3584, "4 KB"},
      {1048576, "1024 KB"},
      {1048577, "1.0 MB"},
      {1073741824, "1024.0 MB"},
      {1073741825, "1.0 GB"},
      {1342177280, "1.2 GB"}, // 1.25 rounds to even
      {1879048192, "1.8 GB"}, // 1.75 rounds to even
      {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(tf::format_bytes(bytes), text) << bytes;
}

TEST(TableSeparator, OneDashRunPerColumn) {
  // The separator is appended, so the text already there must survive. Each run is the column
  // width plus the two blanks around a cell: widths 1 and 3 give 3 and 5 dashes.
  std::string text = "x\n";
  const std::size_t widths[] = {1, 3};
  tf::table_separator(text, widths);
  EXPECT_EQ(text, "x\n|---|-----|\n");
}

TEST(CellText, ScalarsAndJson) {
  // A null cell reads NULL, unlike the lower-case null of value_to_text.
  EXPECT_EQ(tf::cell_text(parsed("null")), "NULL");
  // A string cell is its bare content, without quotes or escapes; an array, as below, is compact
  // JSON.
  EXPECT_EQ(tf::cell_text(parsed(R"("a\"b")")), "a\"b");
  EXPECT_EQ(tf::cell_text(parsed("[1,\"a\"]")), "[1,\"a\"]");
  EXPECT_EQ(tf::cell_text(parsed("false")), "false");
}

} // namespace
