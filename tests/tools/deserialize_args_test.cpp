// Typed tool arguments: the three accepted forms, the repair of argument strings, and the sentences the model gets
// for every failure.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/file_tool_args.hpp"
#include "support/captured_log.hpp"
#include "support/records.hpp"
#include "system/system_tool_args.hpp"
#include "tools/deserialize_args.hpp"
#include "tools/repair_json.hpp"
#include "json/write.hpp"

namespace {

using namespace morvane::commands::filesystem;
using namespace morvane::commands::system;
using morvane::commands::tool_executor::deserialize_args;
using morvane::commands::tool_executor::log_target;
using morvane::test_support::CapturedLog;
using morvane::test_support::tree;

// A JSON string value holding `text`.
nlohmann::json string_of(std::string_view text) {
  // Building from a std::string makes a JSON string value and parses nothing, so malformed text
  // reaches `deserialize_args` intact. `tree`, in contrast, needs valid JSON.
  return nlohmann::json(std::string(text));
}

// It starts with the full stop that ends the fault before it, so it is appended with no separator.
// A string that cannot be parsed at all gets a different closing sentence, spelled out in its own
// test.
constexpr std::string_view schema_advice =
    ". Please provide a valid JSON object with the correct field types as specified in the tool schema.";

// The failure text, or "" when the record reads.
template <class T> std::string failure(const nlohmann::json& args, std::string_view tool) {
  // Only the outcome is kept here; tests that look at the record itself call `deserialize_args`
  // directly.
  auto record = deserialize_args<T>(args, tool);
  return record ? "" : record.error().message;
}

// `run` points at a `failure` instantiation, so rows for different argument records fit in one
// table.
struct Case {
  const char* name;
  const char* tool;
  std::string (*run)(const nlohmann::json&, std::string_view);
  const char* args; // JSON text of the arguments value
  const char* told; // what the model is told between the tool's name and the schema advice; "" when it reads
};

// Prints the row's name in gtest's output in place of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class DeserializeArgs : public ::testing::TestWithParam<Case> {};

// `args` is parsed first, so a row written as null passes a JSON null, and one written as "42"
// with its quotes passes a string that holds a number.
TEST_P(DeserializeArgs, ReadsOrTellsTheModelWhatIsWrong) {
  const Case& c = GetParam();
  // An empty `told` expects an empty text; otherwise the full sentence is put together from tool
  // name, fault and advice, so rows spell out just the middle part.
  const std::string expected =
      *c.told ? "Invalid arguments for tool '" + std::string(c.tool) + "': " + c.told + std::string(schema_advice) : "";
  EXPECT_EQ(c.run(tree(c.args), c.tool), expected) << c.args;
}

// A string is unwrapped once: one holding an object reads, one holding another string is reported
// as a string, and "42" is reported as an integer. A wrong kind is reported ahead of a missing
// field, as with `content` 5 and no `path`. Counts refuse 10.0, "10" and -1, while null makes an
// optional count absent. The positional form needs every element, so ["a"] is too short for
// TailFileArgs although the object form accepts a null `lines`.
const Case cases[] = {
    // The whole value.
    {"object", "read_file", failure<ReadFileArgs>, R"({"path":"a","start_line":2,"extra":[1,{}]})", ""},
    {"positional", "read_file", failure<ReadFileArgs>, R"(["a", 2, null])", ""},
    {"string_holding_an_object", "read_file", failure<ReadFileArgs>, R"("{\"path\":\"a\"}")", ""},
    {"null", "read_file", failure<ReadFileArgs>, "null",
     "Invalid argument type: got null but expected struct ReadFileArgs"},
    {"string_holding_a_string", "read_file", failure<ReadFileArgs>, R"("\"{\\\"path\\\":\\\"a\\\"}\"")",
     "Invalid argument type: got string but expected struct ReadFileArgs"},
    {"integer", "write_file", failure<WriteFileArgs>, "5",
     "Invalid argument type: got integer but expected struct WriteFileArgs"},
    {"float", "write_file", failure<WriteFileArgs>, "2.5",
     "Invalid argument type: got float but expected struct WriteFileArgs"},
    {"boolean", "execute_command", failure<ExecuteCommandArgs>, "true",
     "Invalid argument type: got boolean but expected struct ExecuteCommandArgs"},
    {"string_holding_a_number", "execute_command", failure<ExecuteCommandArgs>, R"("42")",
     "Invalid argument type: got integer but expected struct ExecuteCommandArgs"},

    // Fields.
    {"missing_required", "read_file", failure<ReadFileArgs>, R"({"start_line":1})", "Missing required field: 'path'"},
    {"misspelled_key_is_skipped", "write_file", failure<WriteFileArgs>, R"({"path":"a","contnet":"x"})",
     "Missing required field: 'content'"},
    {"first_missing_in_declaration_order", "patch_file", failure<PatchFileArgs>, R"({"path":"a"})",
     "Missing required field: 'search_text'"},
    {"wrong_kind_before_missing", "write_file", failure<WriteFileArgs>, R"({"content":5})", "Invalid argument type"},
    {"required_text_null", "read_file", failure<ReadFileArgs>, R"({"path":null})", "Invalid argument type"},
    {"count_as_whole_float", "read_file", failure<ReadFileArgs>, R"({"path":"a","start_line":10.0})",
     "Invalid argument type"},
    {"count_as_string", "tail_file", failure<TailFileArgs>, R"({"path":"a","lines":"10"})", "Invalid argument type"},
    {"negative_count", "read_file", failure<ReadFileArgs>, R"({"path":"a","end_line":-1})",
     "invalid value: integer `-1`, expected usize"},
    {"optional_null_is_absent", "tail_file", failure<TailFileArgs>, R"({"path":"a","lines":null})", ""},
    {"header_values_of_any_kind", "http_request", failure<HttpRequestArgs>,
     R"({"method":"GET","url":"http://127.0.0.1/","headers":{"A":"1","B":2,"C":null}})", ""},
    {"headers_not_a_map", "http_request", failure<HttpRequestArgs>,
     R"({"method":"GET","url":"http://127.0.0.1/","headers":["A"]})", "Invalid argument type"},
    {"flag_as_string", "npm_install", failure<NpmInstallArgs>, R"({"dev":"true"})", "Invalid argument type"},
    {"list_of_text_with_a_number", "lint", failure<LintArgs>, R"({"files":["a",1]})", "Invalid argument type"},

    // Nested records.
    {"edit_as_string", "bulk_patch_file", failure<BulkPatchArgs>, R"({"path":"a","edits":["x"]})",
     "Invalid argument type: got string but expected struct BulkPatchEdit"},
    {"edit_as_null", "bulk_patch_file", failure<BulkPatchArgs>, R"({"path":"a","edits":[null]})",
     "Invalid argument type: got null but expected struct BulkPatchEdit"},
    {"edit_missing_a_field", "bulk_patch_file", failure<BulkPatchArgs>, R"({"path":"a","edits":[{"search_text":"x"}]})",
     "Missing required field: 'replace_text'"},
    {"edit_positional", "patch_file_by_line", failure<PatchFileByLineArgs>, R"({"path":"a","edits":[[3,"h","x"]]})",
     ""},
    {"edits_as_map", "bulk_patch_file", failure<BulkPatchArgs>, R"({"path":"a","edits":{}})", "Invalid argument type"},

    // The positional form.
    {"positional_too_short", "tail_file", failure<TailFileArgs>, R"(["a"])",
     "invalid length 1, expected struct TailFileArgs with 2 elements"},
    {"positional_too_short_for_one_field", "delete_file", failure<DeleteFileArgs>, "[]",
     "invalid length 0, expected struct DeleteFileArgs with 1 element"},
    {"positional_too_long", "tail_file", failure<TailFileArgs>, R"(["a", 5, 6])",
     "invalid length 3, expected fewer elements in array"},
    {"no_fields_any_object", "get_system_info", failure<GetSystemInfoArgs>, R"({"verbose":true})", ""},
    {"no_fields_empty_array", "get_system_info", failure<GetSystemInfoArgs>, "[]", ""},
};

// Row names turn into test names, so they must be unique and free of blanks and punctuation other
// than the underscore.
INSTANTIATE_TEST_SUITE_P(Records, DeserializeArgs, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The positional form nests: the outer array stands for the record, and each edit is an array of
// its own fields in order.
TEST(DeserializeArgsForms, ObjectPositionalStringAndRepairedStringGiveTheSameRecord) {
  // The braces deduce an initializer list, which works because `tree` and `string_of` both give
  // the same JSON type.
  const auto forms = {
      tree(R"({"path":"notes.md","edits":[{"search_text":"a","replace_text":"b\nc"}]})"),
      tree(R"(["notes.md", [["a", "b\nc"]]])"),
      string_of(R"({"path":"notes.md","edits":[{"search_text":"a","replace_text":"b\nc"}]})"),
      // Raw line break, trailing comma and the closers cut off, as a model's streamed text can end.
      string_of("{\"path\":\"notes.md\",\"edits\":[{\"search_text\":\"a\",\"replace_text\":\"b\nc\",}"),
  };
  for (const auto& args : forms) {
    auto record = deserialize_args<BulkPatchArgs>(args, "bulk_patch_file");
    ASSERT_TRUE(record) << args.dump() << ": " << record.error().message;
    // Comparing the written text checks all fields at once, including that the raw line break came
    // through as an escaped one.
    EXPECT_EQ(morvane::json::write_compact(*record),
              R"({"path":"notes.md","edits":[{"search_text":"a","replace_text":"b\nc"}]})")
        << args.dump();
  }
}

TEST(DeserializeArgsForms, ObjectAndStringFormsLogNothingARepairLogsTwoInfoLines) {
  // `of` clears earlier lines and sets the target to keep, so it must come before the calls being
  // watched.
  CapturedLog& log = CapturedLog::of(log_target);
  ASSERT_TRUE(deserialize_args<ReadFileArgs>(tree(R"({"path":"a"})"), "read_file"));
  ASSERT_TRUE(deserialize_args<ReadFileArgs>(string_of(R"({"path":"a"})"), "read_file"));
  // Both calls above are covered by this one check, so a plain string argument counts as normal
  // and not as a repair.
  EXPECT_TRUE(log.lines().empty());

  auto record = deserialize_args<ReadFileArgs>(string_of(R"({"path": "a", })"), "read_file");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->path, "a");
  // The text `{"path": "a", }` has 15 characters, and dropping the comma leaves 14. The repair
  // logs before the executor does, and the whole list is compared, so an extra line or another
  // order fails. The added parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO [JSON Repair] Successfully repaired malformed JSON arguments (15 → 14 chars)",
                             "INFO [ToolExecutor] JSON repair succeeded for tool 'read_file' (repaired 15 chars)",
                         }));
}

// The text has an unquoted key and a string that is never closed. The reported place, column 2, is
// the `p` right after the brace, counted in the text as sent and not in a half-repaired one.
TEST(DeserializeArgsFailures, AStringBeyondRepairNamesItsOwnFirstFault) {
  CapturedLog& log = CapturedLog::of(log_target);
  // The model is told where its own text first goes wrong.
  const std::string text = "{path: \"" + std::string(300, 'x');
  auto record = deserialize_args<ReadFileArgs>(string_of(text), "read_file");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message,
            "Invalid arguments for tool 'read_file': arguments string is not valid JSON (key must be a string at line "
            "1 column 2). Please provide a valid JSON object with the required fields.");
  const auto lines = log.lines();
  // Stops the test before the indexing below if a line is missing.
  ASSERT_EQ(lines.size(), 2u);
  // Only the start is compared, which leaves the repair's own reason free to vary.
  EXPECT_TRUE(lines[0].starts_with("WARN [JSON Repair] Repair attempt failed: ")) << lines[0];
  // The preview keeps the first 200 characters: `{path: "` takes 8, which leaves 192 of the 300 x.
  // It is logged as a quoted string, so the inner quote appears escaped.
  EXPECT_EQ(lines[1], "WARN [ToolExecutor] Failed to parse stringified arguments for tool 'read_file': key must be a "
                      "string at line 1 column 2. JSON repair also failed. Raw preview: \"{path: \\\"" +
                          std::string(192, 'x') + "\"");
}

// The model is told just "Invalid argument type", while the log keeps the reader's raw error with
// the offending value and the expected type.
TEST(DeserializeArgsFailures, ReaderFailuresAreLoggedWholeBesideTheShortText) {
  CapturedLog& log = CapturedLog::of(log_target);
  ASSERT_FALSE(deserialize_args<ReadFileArgs>(tree(R"({"path":"a","start_line":"3"})"), "read_file"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN [ToolExecutor] Deserialization failed for tool 'read_file': Invalid argument type "
                             "(raw error: invalid type: string \"3\", expected usize)"});
}

// A record outside the tool family whose reader can fail with a long text no rule shortens.
enum class Pace { Slow, Fast };
// The unnamed parameter carries no value; its type alone selects this table for Pace.
constexpr auto json_enum(Pace) {
  return morvane::json::enum_table<Pace>({{"slow", Pace::Slow}, {"fast", Pace::Fast}});
}
// The reader's message for an unknown variant quotes the name it was given, so the input controls
// the length of the failure text.
struct PaceArgs {
  Pace pace = Pace::Slow;
  static constexpr std::string_view json_name = "PaceArgs";
  static auto json_fields() { return std::tuple{morvane::json::field("pace", &PaceArgs::pace)}; }
};

// Cutting by bytes would give a shorter text and could split an é in the middle, leaving invalid
// UTF-8.
TEST(DeserializeArgsFailures, LongReaderTextsAreCutAtThreeHundredCharactersNotBytes) {
  std::string name;
  // The name comes to 400 characters in 800 bytes, well over the limit by either count.
  for (int i = 0; i < 400; ++i)
    name += "\xc3\xa9"; // é, two bytes
  auto record = deserialize_args<PaceArgs>(nlohmann::json{{"pace", name}}, "pace");
  ASSERT_FALSE(record);
  // The prefix is plain ASCII with 17 characters, so its byte size can start a count of
  // characters. The loop then adds 283 é, which makes 300 characters in 583 bytes.
  std::string first_300 = "unknown variant `";
  for (std::size_t i = first_300.size(); i < 300; ++i)
    first_300 += "\xc3\xa9";
  // The advice follows the cut directly, with no ellipsis, and does not count towards the 300.
  EXPECT_EQ(record.error().message, "Invalid arguments for tool 'pace': " + first_300 + std::string(schema_advice));
}

} // namespace
