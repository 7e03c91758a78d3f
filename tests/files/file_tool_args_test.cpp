// Argument records of the file tools and the web page fetch, read from tool-call argument trees.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/file_tool_args.hpp"
#include "support/records.hpp"

namespace {

using namespace morvane::commands::filesystem;
using morvane::test_support::read_record;
using morvane::test_support::record_failure;
using morvane::tools::FetchUrlArgs;

using Case = morvane::test_support::RecordCase;

// A parameterised suite: a row carries its own reader function along with its JSON text, so this
// one fixture serves records of many types. A new record type needs rows in the table and no new
// test body.
class FileRecords : public ::testing::TestWithParam<Case> {};

// The reader hands back its failure as text, and that text is compared whole, so a change in
// wording fails as surely as a change in what is accepted. Rows that expect no text are inputs
// that must read: start_line 0 passes, while -1 and 3.0 must give their messages. The arguments
// are streamed because a mismatch would otherwise show the two texts and not the input behind
// them.
TEST_P(FileRecords, ReadOrFailWithTheReaderText) {
  const Case& c = GetParam();
  EXPECT_EQ(c.read(c.args), c.failure) << c.args;
}

// Counts are machine words: only whole non-negative numbers without fraction or exponent.
const Case file_cases[] = {
    {"start_line_zero", record_failure<ReadFileArgs>, R"({"path":"a","start_line":0})", ""},
    {"start_line_float", record_failure<ReadFileArgs>, R"({"path":"a","start_line":3.0})",
     "invalid type: floating point `3.0`, expected usize"},
    {"start_line_negative", record_failure<ReadFileArgs>, R"({"path":"a","start_line":-1})",
     "invalid value: integer `-1`, expected usize"},
    {"start_line_string", record_failure<ReadFileArgs>, R"({"path":"a","start_line":"3"})",
     "invalid type: string \"3\", expected usize"},
    {"end_line_float", record_failure<ReadFileArgs>, R"({"path":"a","end_line":1e2})",
     "invalid type: floating point `100.0`, expected usize"},
    {"tail_lines_negative", record_failure<TailFileArgs>, R"({"path":"a","lines":-2})",
     "invalid value: integer `-2`, expected usize"},
    {"line_number_string", record_failure<PatchFileByLineArgs>,
     R"({"path":"a","edits":[{"line_number":"1","expected_hash":"h","new_content":""}]})",
     "invalid type: string \"1\", expected usize"},
    {"search_path_snake_case", record_failure<SearchFilesArgs>, R"({"query":"x","search_path":"."})",
     "missing field `searchPath`"},
    {"find_without_search_path", record_failure<FindFilesArgs>, R"({"patterns":["*.rs"]})",
     "missing field `searchPath`"},
    {"patterns_as_one_string", record_failure<FindFilesArgs>, R"({"patterns":"*.rs","searchPath":"."})",
     "invalid type: string \"*.rs\", expected a sequence"},
    {"pattern_element_not_text", record_failure<FindFilesArgs>, R"({"patterns":["*.rs",3],"searchPath":"."})",
     "invalid type: integer `3`, expected a string"},
    {"second_edit_without_hash", record_failure<PatchFileByLineArgs>,
     R"({"path":"a","edits":[{"line_number":1,"expected_hash":"h","new_content":"x"},
                             {"line_number":2,"new_content":"y"}]})",
     "missing field `expected_hash`"},
    {"line_edits_empty", record_failure<PatchFileByLineArgs>, R"({"path":"a","edits":[]})", ""},
    {"bulk_edits_empty", record_failure<BulkPatchArgs>, R"({"path":"a","edits":[]})", ""},
    {"bulk_edit_positional", record_failure<BulkPatchArgs>, R"({"path":"a","edits":[["old","new"]]})", ""},
    {"bulk_edit_string", record_failure<BulkPatchArgs>, R"({"path":"a","edits":["old"]})",
     "invalid type: string \"old\", expected struct BulkPatchEdit"},
    {"write_empty_content", record_failure<WriteFileArgs>, R"({"path":"a","content":""})", ""},
    {"write_null_content", record_failure<WriteFileArgs>, R"({"path":"a","content":null})",
     "invalid type: null, expected a string"},
    {"wrong_kind_before_missing_key", record_failure<WriteFileArgs>, R"({"path":5})",
     "invalid type: integer `5`, expected a string"},
    {"append_without_content", record_failure<AppendToFileArgs>, R"({"path":"a"})", "missing field `content`"},
    {"patch_empty", record_failure<PatchFileArgs>, R"({})", "missing field `path`"},
    {"patch_only_path", record_failure<PatchFileArgs>, R"({"path":"a"})", "missing field `search_text`"},
    {"save_as_empty", record_failure<SaveAsArgs>, R"({})", ""},
    {"save_as_filter_without_extensions", record_failure<SaveAsArgs>, R"({"content":"x","filters":[{"name":"Text"}]})",
     "missing field `extensions`"},
    {"save_as_with_call_id", record_failure<SaveAsArgs>, R"({"content":"x","call_id":"c1"})", ""},
    {"extra_keys_ignored", record_failure<ReadFileArgs>, R"({"path":"a","encoding":"latin1","mode":{"x":[1]}})", ""},
    {"capital_path", record_failure<DeleteFileArgs>, R"({"Path":"a"})", "missing field `path`"},
    {"move_positional", record_failure<MoveFileArgs>, R"(["a.txt","b.txt"])", ""},
    {"move_short_array", record_failure<MoveFileArgs>, R"(["a.txt"])",
     "invalid length 1, expected struct MoveFileArgs with 2 elements"},
    {"count_lines_empty_array", record_failure<CountLinesArgs>, R"([])",
     "invalid length 0, expected struct CountLinesArgs with 1 element"},
    {"delete_null_arguments", record_failure<DeleteFileArgs>, R"(null)",
     "invalid type: null, expected struct DeleteFileArgs"},
    {"metadata_names_its_record", record_failure<GetFileMetadataArgs>, R"("a")",
     "invalid type: string \"a\", expected struct GetFileMetadataArgs"},
    {"list_directory_names_its_record", record_failure<ListDirectoryArgs>, R"(true)",
     "invalid type: boolean `true`, expected struct ListDirectoryArgs"},
    {"create_directory_names_its_record", record_failure<CreateDirectoryArgs>, R"(1.5)",
     "invalid type: floating point `1.5`, expected struct CreateDirectoryArgs"},
    {"fetch_without_url", record_failure<FetchUrlArgs>, R"({"href":"x"})", "missing field `url`"},
};
// The row's name becomes the last part of the test name. GoogleTest takes letters, digits and
// underscores there and needs the names to be unique, so a new row with a hyphen or a repeated
// name breaks the whole suite.
INSTANTIATE_TEST_SUITE_P(File, FileRecords, ::testing::ValuesIn(file_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads successful records and looks at their fields, which the table above does not do: it sees
// failure texts and never a value.
TEST(FileToolArgs, AbsentAndNullReadAlikeWhilePresentValuesKeepTheirForm) {
  auto lines = read_record<ReadFileArgs>(R"({"path":"a","start_line":10,"end_line":null})");
  EXPECT_EQ(lines.start_line, 10u);
  // The key is present here with null, and the optional still has to come out empty, the same as
  // for content further down, whose key is missing.
  EXPECT_FALSE(lines.end_line.has_value());

  EXPECT_FALSE(read_record<TailFileArgs>(R"({"path":"a","lines":null})").lines.has_value());
  // Zero must stay a value of its own: taken for absent, a request for no lines would turn into
  // one for the default number of lines.
  EXPECT_EQ(read_record<TailFileArgs>(R"({"path":"a","lines":0})").lines, 0u);
  // The largest 64-bit count, 2^64 - 1. Passing it through a double on the way would round it up
  // to 2^64, so this holds the reader to integer parsing.
  EXPECT_EQ(read_record<TailFileArgs>(R"({"path":"a","lines":18446744073709551615})").lines, UINT64_MAX);

  // The two filters come in different forms: the first is an object with keys, the second an array
  // whose elements fill name and then extensions. Both forms may stand in the same list.
  auto save = read_record<SaveAsArgs>(R"({"filters":[{"name":"Text","extensions":["txt","md"]},["All",[]]]})");
  EXPECT_FALSE(save.content.has_value());
  ASSERT_TRUE(save.filters.has_value());
  // The size is asserted, not just expected, because the lines below index into the list and would
  // run past its end if an entry were dropped.
  ASSERT_EQ(save.filters->size(), 2u);
  EXPECT_EQ((*save.filters)[0].extensions, (std::vector<std::string>{"txt", "md"}));
  EXPECT_EQ((*save.filters)[1].name, "All");
  // An empty extension list is accepted and stays empty. A filter with no extensions key at all is
  // a failure, as the table shows.
  EXPECT_TRUE((*save.filters)[1].extensions.empty());
}

// Positional arrays depend on the order in which a record lists its fields, so reordering the
// fields changes what such input means. This pins that order for line edits and for moves.
TEST(FileToolArgs, NestedEditsKeepTheirOrderAndPositionalForm) {
  auto lines = read_record<PatchFileByLineArgs>(
      R"({"path":"a","edits":[{"line_number":0,"expected_hash":"h0","new_content":""},[7,"h7","seven"]]})");
  // Both edits have to arrive before either is indexed. The second is written as [7,"h7","seven"],
  // which must fill line_number, expected_hash and new_content in that order.
  ASSERT_EQ(lines.edits.size(), 2u);
  // Line number 0 reads without complaint, although lines count from 1. The reader checks the kind
  // of number and leaves the range to patch_file_by_line, which can compare it with the file.
  EXPECT_EQ(lines.edits[0].line_number, 0u);
  EXPECT_EQ(lines.edits[1].line_number, 7u);
  EXPECT_EQ(lines.edits[1].expected_hash, "h7");
  EXPECT_EQ(lines.edits[1].new_content, "seven");

  // The source comes first. Swapping the two fields would still read without a failure, but would
  // move files the wrong way round.
  auto moved = read_record<MoveFileArgs>(R"(["a.txt","b.txt"])");
  EXPECT_EQ(moved.source_path, "a.txt");
  EXPECT_EQ(moved.dest_path, "b.txt");
}

} // namespace
