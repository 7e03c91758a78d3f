// Repair of broken tool-call argument texts: the rewrite itself, what is returned, and the two log lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/captured_log.hpp"
#include "tools/repair_json.hpp"
#include "json/parse.hpp"

namespace {

using morvane::commands::tool_executor::log_target;
using morvane::commands::tool_executor::repair_json;
using morvane::commands::tool_executor::detail::rewrite_json;
using morvane::test_support::CapturedLog;

// One row drives both functions: the input goes through rewrite_json for the text of the single
// pass and through repair_json for the decision to hand that text out. The two expectations are
// separate, so a row that is beyond repair still fixes what the pass writes. For
// "cut_after_a_comma" the pass adds the missing brace and gives {"a": 1,}, which does not parse,
// so returned is false.
struct Case {
  const char* name;
  std::string input;
  std::string rewritten; // what the one pass writes
  bool returned;         // whether repair_json gives a text (the input itself when it already parses)
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Case. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Carries only the row; both functions under test take a plain text and need no setup.
class RepairJson : public ::testing::TestWithParam<Case> {};

TEST_P(RepairJson, RewritesAndReturnsOnlyTextThatParses) {
  const Case& c = GetParam();
  // Checked with EXPECT and before anything else, so a wrong rewrite is reported together with a
  // wrong decision by repair_json.
  EXPECT_EQ(rewrite_json(c.input), c.rewritten);
  const std::optional<std::string> repaired = repair_json(c.input);
  // ASSERT because the lines below depend on the presence being right. The message looks before it
  // dereferences, as either side of the comparison may be the empty one.
  ASSERT_EQ(repaired.has_value(), c.returned) << (repaired ? *repaired : "");
  // Rows with nothing returned end here; the checks that follow read the optional.
  if (!repaired)
    return;
  EXPECT_TRUE(morvane::json::parse(*repaired).has_value()) << *repaired;
  const bool input_parses = morvane::json::parse(c.input).has_value();
  // The expected text is chosen by asking the parser, not by the row: an input that already parses
  // must come back byte for byte, and only a broken one may be replaced by the rewritten text.
  EXPECT_EQ(*repaired, input_parses ? c.input : c.rewritten);
}

// Argument texts as models break them.
const Case model_cases[] = {
    {"valid_is_returned_as_given", R"({"path": "a.txt"})", R"({"path": "a.txt"})", true},
    {"valid_string_value", R"("just text")", R"("just text")", true},
    {"raw_line_feeds_in_content", "{\"path\":\"a.py\",\"content\":\"def f():\n    return 1\n\"}",
     R"({"path":"a.py","content":"def f():\n    return 1\n"})", true},
    {"raw_tab_and_carriage_return", "{\"a\":\"x\ty\r\nz\"}", R"({"a":"x\ty\r\nz"})", true},
    {"other_controls_as_unicode_escapes", "{\"a\":\"\x01-\x1b-\x7f\"}", "{\"a\":\"\\u0001-\\u001b-\x7f\"}", true},
    {"trailing_commas_keep_their_blanks", R"({"a": [1, 2, ], })", R"({"a": [1, 2 ] })", true},
    {"trailing_comma_before_line_break", "{\"a\": 1,\n  \"b\": [true,\n  ],\n}", "{\"a\": 1,\n  \"b\": [true\n  ]\n}",
     true},
    {"cut_inside_a_string", R"({"a": "hel)", R"({"a": "hel"})", true},
    {"cut_inside_code_with_braces", R"({"path": "main.c", "content": "int main() {)",
     R"({"path": "main.c", "content": "int main() {"})", true},
    {"cut_after_a_backslash", "{\"a\": \"x\\", R"({"a": "x\n"})", true},
    {"cut_after_an_escaped_quote", R"({"cmd": "echo \"hi\")", R"({"cmd": "echo \"hi\""})", true},
    {"cut_with_brackets_open", R"({"a": [1, {"b": 2)", R"({"a": [1, {"b": 2}]})", true},
    {"cut_in_a_nested_edit_with_a_line_break",
     "{\"path\":\"a\",\"edits\":[{\"search_text\":\"x\",\"replace_text\":\"y\nz",
     R"({"path":"a","edits":[{"search_text":"x","replace_text":"y\nz"}]})", true},
    {"escaped_quotes_kept_while_line_break_mended", "{\"a\": \"say \\\"hi\\\"\n\"}", R"({"a": "say \"hi\"\n"})", true},
    {"comma_and_brace_inside_a_string_kept", "{\"a\": \"x,}\n\"}", R"({"a": "x,}\n"})", true},
    {"non_ascii_kept", "{\"a\": \"h\xc3\xa9llo \xe2\x9c\x93\n", "{\"a\": \"h\xc3\xa9llo \xe2\x9c\x93\\n\"}", true},
    {"cut_string_at_top_level", R"("abc)", R"("abc")", true},

    // Beyond repair: nothing is returned.
    {"cut_after_a_comma", R"({"a": 1,)", R"({"a": 1,})", false},
    {"cut_after_a_colon", R"({"a":)", R"({"a":})", false},
    {"cut_after_a_key", R"({"a")", R"({"a"})", false},
    {"closer_that_matches_nothing_open", R"({"a": [1, 2})", R"({"a": [1, 2}]})", false},
    {"one_closer_too_many", R"({"a": 1}})", R"({"a": 1}})", false},
    {"unescaped_nested_quotes", R"({"a": "say "hi""})", R"({"a": "say "hi""})", false},
    {"doubled_comma", R"([1,,])", R"([1,])", false},
    {"control_character_outside_a_string", "{\"a\":\x01 1}", "{\"a\":\x01 1}", false},
    {"backslash_then_raw_line_feed", "{\"a\": \"x\\\ny\"}", "{\"a\": \"x\\\ny\"}", false},
    {"single_quotes", R"({'a': 1})", R"({'a': 1})", false},
    {"bare_key", R"({a: 1})", R"({a: 1})", false},
    {"comment", "{\"a\": 1 // one\n}", "{\"a\": 1 // one\n}", false},
    {"text_after_the_value", R"({"a": 1} and more)", R"({"a": 1} and more)", false},
    {"empty", "", "", false},
    {"blanks_only", " \n", " \n", false},
    // A comma before a closer is dropped across Unicode blanks too; they stay, and JSON does not allow them.
    {"unicode_blank_before_closer", "[1,\xe2\x80\xa8]", "[1\xe2\x80\xa8]", false},
    {"no_break_space_before_closer", "[1,\xc2\xa0}", "[1\xc2\xa0}]", false},
    // Closing brackets never lifts the reader's depth limit.
    {"deeper_than_the_reader_allows", std::string(200, '['), std::string(200, '[') + std::string(200, ']'), false},
};

// The row's name becomes part of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Models, RepairJson, ::testing::ValuesIn(model_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Walks the possible outcomes in turn against one captured target: no line for valid text, one
// INFO line for a repair, one WARN line for a failure. The severity is part of the compared text.
TEST(RepairJsonLog, NothingForValidTextInfoForARepairWarnWithAPreviewOtherwise) {
  CapturedLog& log = CapturedLog::of(log_target);
  ASSERT_TRUE(repair_json(R"({"path": "a.txt"})"));
  EXPECT_TRUE(log.lines().empty());

  // The input has 9 bytes. The raw line feed becomes the two characters \n (10), then the closing
  // quote and the brace are added, which gives the 12 in the log line.
  ASSERT_TRUE(repair_json("{\"a\": \"x\n"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "INFO [JSON Repair] Successfully repaired malformed JSON arguments (9 → 12 chars)"});

  // Byte 200 of the rewritten text falls inside "é": the preview stops before it.
  CapturedLog::of(log_target);
  // The opening {'k': " takes 7 bytes and the letters 192, so "é" fills bytes 200 and 201. The
  // single-quoted key keeps the text from parsing, and the pass leaves this text as it is, so
  // offsets in the input are also offsets in the preview.
  const std::string long_text = "{'k': \"" + std::string(192, 'a') + "\xc3\xa9" + "tail\"}";
  ASSERT_FALSE(repair_json(long_text));
  // The count shows that the line of the earlier repair is gone and makes the index below valid.
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string line = log.lines()[0];
  EXPECT_TRUE(line.starts_with("WARN [JSON Repair] Repair attempt failed: ")) << line;
  // Only the start and the end of the line are compared, because the parser's own error text
  // stands between them. The quote inside the preview is expected with a backslash, and the
  // preview holds 199 bytes: the 7 of the opening and the 192 letters.
  EXPECT_TRUE(line.ends_with(". Repaired preview: \"{'k': \\\"" + std::string(192, 'a') + "\"")) << line;

  // Called for its effect: the capture starts afresh, and the reference taken at the top sees it.
  // Without this the count below would include the line before.
  CapturedLog::of(log_target);
  // An empty text counts as a failed repair, so it warns too, with nothing between the preview's
  // quotes.
  ASSERT_FALSE(repair_json(""));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].ends_with(". Repaired preview: \"\"")) << log.lines()[0];
}

} // namespace
