// Argument records of the system tools, read from tool-call argument trees.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"
#include "system/system_tool_args.hpp"

namespace {

using namespace morvane::commands::system;
using morvane::test_support::read_record;
using morvane::test_support::record_failure;

using Case = morvane::test_support::RecordCase;

// One test body serves the whole table below; each row carries its own reader function, so records
// of different types fit in one array.
class SystemRecords : public ::testing::TestWithParam<Case> {};

TEST_P(SystemRecords, ReadOrFailWithTheReaderText) {
  const Case& c = GetParam();
  // The reader returns the failure text, and an empty string stands for arguments that were read
  // without error. The JSON is printed when a row fails.
  EXPECT_EQ(c.read(c.args), c.failure) << c.args;
}

// Several rows fix which failure wins. {"db_path":5} also lacks query, but the wrong type is
// reported; {} for SaveMemoryArgs names key and not value. Numbers are strict: 30.0 is refused for
// an unsigned field although it is whole. Field names are case-sensitive, so Command leaves
// command missing. A record may also come as an array read by position: ["Build","Done"] fills
// NotifyArgs, while ["Build"] fails with its length. Values are not judged here, so the framework
// mocha reads without error. GetSystemInfoArgs accepts any members in an object, but no array
// elements and no null.
const Case system_cases[] = {
    {"command_only", record_failure<ExecuteCommandArgs>, R"({"command":"ls"})", ""},
    {"timeout_float", record_failure<ExecuteCommandArgs>, R"({"command":"ls","timeout_secs":30.0})",
     "invalid type: floating point `30.0`, expected u64"},
    {"timeout_fraction", record_failure<ExecuteCommandArgs>, R"({"command":"ls","timeout_secs":1.5})",
     "invalid type: floating point `1.5`, expected u64"},
    {"timeout_negative", record_failure<ExecuteCommandArgs>, R"({"command":"ls","timeout_secs":-5})",
     "invalid value: integer `-5`, expected u64"},
    {"timeout_string", record_failure<ExecuteCommandArgs>, R"({"command":"ls","timeout_secs":"30"})",
     "invalid type: string \"30\", expected u64"},
    {"capital_command", record_failure<ExecuteCommandArgs>, R"({"Command":"ls"})", "missing field `command`"},
    {"python_empty", record_failure<ExecutePythonArgs>, R"({})", ""},
    {"python_timeout_float", record_failure<ExecutePythonArgs>, R"({"timeout_secs":2.5})",
     "invalid type: floating point `2.5`, expected u64"},
    {"npm_dev_string", record_failure<NpmInstallArgs>, R"({"dev":"true"})",
     "invalid type: string \"true\", expected a boolean"},
    {"npm_packages_string", record_failure<NpmInstallArgs>, R"({"packages":"left-pad"})",
     "invalid type: string \"left-pad\", expected a sequence"},
    {"lint_file_not_text", record_failure<LintArgs>, R"({"files":[true]})",
     "invalid type: boolean `true`, expected a string"},
    {"save_memory_without_value", record_failure<SaveMemoryArgs>, R"({"key":"k"})", "missing field `value`"},
    {"save_memory_key_first", record_failure<SaveMemoryArgs>, R"({})", "missing field `key`"},
    {"recall_without_query", record_failure<RecallMemoryArgs>, R"({"workspace_path":"/w"})", "missing field `query`"},
    {"http_without_method_and_url", record_failure<HttpRequestArgs>, R"({})", "missing field `method`"},
    {"http_headers_array", record_failure<HttpRequestArgs>, R"({"method":"GET","url":"u","headers":[]})",
     "invalid type: sequence, expected a map"},
    {"sql_wrong_kind_before_missing", record_failure<SqlQueryArgs>, R"({"db_path":5})",
     "invalid type: integer `5`, expected a string"},
    {"sql_only_db_path", record_failure<SqlQueryArgs>, R"({"db_path":"a.db"})", "missing field `query`"},
    {"patch_python_order", record_failure<PatchSavedPythonArgs>, R"({"name":"n","replace_text":"r"})",
     "missing field `search_text`"},
    {"env_var_without_key", record_failure<GetEnvVarArgs>, R"({"cwd":"."})", "missing field `key`"},
    {"diff_without_second_file", record_failure<DiffFilesArgs>, R"({"file_a":"a"})", "missing field `file_b`"},
    {"read_python_names_its_record", record_failure<ReadSavedPythonArgs>, R"([])",
     "invalid length 0, expected struct ReadSavedPythonArgs with 1 element"},
    {"delete_python_names_its_record", record_failure<DeleteSavedPythonArgs>, R"(null)",
     "invalid type: null, expected struct DeleteSavedPythonArgs"},
    {"notify_positional", record_failure<NotifyArgs>, R"(["Build","Done"])", ""},
    {"notify_short_array", record_failure<NotifyArgs>, R"(["Build"])",
     "invalid length 1, expected struct NotifyArgs with 2 elements"},
    {"list_python_empty_array", record_failure<ListSavedPythonArgs>, R"([])",
     "invalid length 0, expected struct ListSavedPythonArgs with 1 element"},
    {"run_tests_any_framework", record_failure<RunTestsArgs>, R"({"framework":"mocha"})", ""},
    {"system_info_any_object", record_failure<GetSystemInfoArgs>, R"({"verbose":true,"x":null})", ""},
    {"system_info_empty_array", record_failure<GetSystemInfoArgs>, R"([])", ""},
    {"system_info_array_with_elements", record_failure<GetSystemInfoArgs>, R"([1])",
     "invalid length 1, expected fewer elements in array"},
    {"system_info_null", record_failure<GetSystemInfoArgs>, R"(null)",
     "invalid type: null, expected struct GetSystemInfoArgs"},
    {"git_diff_empty_object", record_failure<GetGitDiffArgs>, R"({})", ""},
};
// The row's name becomes part of the test name, so a new row needs a unique one made of letters,
// digits and underscores; GoogleTest rejects others.
INSTANTIATE_TEST_SUITE_P(System, SystemRecords, ::testing::ValuesIn(system_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SystemToolArgs, HeadersKeepValuesOfAnyKindAndTextStaysAsWritten) {
  auto request = read_record<HttpRequestArgs>(
      R"({"method":"post","url":"http://127.0.0.1/","headers":{"X-B":1,"X-A":"a","X-C":null},"timeout_secs":500})");
  // The method stays in lower case: reading the record does not normalize it.
  EXPECT_EQ(request.method, "post");
  EXPECT_EQ(request.timeout_secs, 500u);
  // These two assertions stop the test before the optional is dereferenced and before the first
  // entry of the map is used.
  ASSERT_TRUE(request.headers.has_value());
  ASSERT_EQ(request.headers->size(), 3u);
  // X-B is written first in the JSON, yet iteration starts at X-A: the headers are ordered by name
  // and not by their place in the input.
  EXPECT_EQ(request.headers->begin()->first, "X-A");
  // Header values stay JSON values, so the number 1 is not turned into text at this stage.
  EXPECT_EQ(request.headers->at("X-B"), nlohmann::json(1));
  // A null inside the map is kept as an entry with a null value, unlike a null given for an
  // optional field, which reads as absent.
  EXPECT_TRUE(request.headers->at("X-C").is_null());

  // Covers four inputs at once: cwd is null and call_id is left out, and both read as absent; the
  // unknown member timeout is ignored; and a timeout_secs of 0 is kept as 0, not taken for a
  // missing value.
  auto command = read_record<ExecuteCommandArgs>(R"({"command":"ls","cwd":null,"timeout":30,"timeout_secs":0})");
  EXPECT_FALSE(command.cwd.has_value());
  EXPECT_FALSE(command.call_id.has_value());
  EXPECT_EQ(command.timeout_secs, 0u);
  // An empty string is a present value, so code using the record can tell it from a cwd that was
  // null or not given.
  EXPECT_EQ(read_record<ExecuteCommandArgs>(R"({"command":"ls","cwd":""})").cwd, "");

  // The same rule holds across records: null clears an optional text or boolean, while an empty
  // text remains set.
  EXPECT_FALSE(read_record<DeleteMemoryArgs>(R"({"key":"k","workspace_path":null})").workspace_path.has_value());
  EXPECT_EQ(read_record<SaveMemoryArgs>(R"({"key":"k","value":"v","workspace_path":""})").workspace_path, "");
  EXPECT_FALSE(read_record<NpmInstallArgs>(R"({"dev":null})").dev.has_value());
  // An empty list is likewise present and merely has no elements, which keeps it distinct from
  // packages being left out.
  auto npm = read_record<NpmInstallArgs>(R"({"packages":[]})");
  ASSERT_TRUE(npm.packages.has_value());
  EXPECT_TRUE(npm.packages->empty());
}

} // namespace
