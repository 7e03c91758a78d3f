#pragma once

// The `run_tests` tool's body: a project's test suite run with cargo, Vitest, Jest or pytest through the workspace's
// executor, with the passed and failed counts read from the console text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "system/system_tool_args.hpp"
#include "json/record.hpp"

namespace morvane::workspace_executor {
class WorkspaceExecutor;
} // namespace morvane::workspace_executor

namespace morvane::commands::system {

struct TestResult {
  std::string framework;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t total = 0;
  std::int32_t exit_code = 0;
  std::string output;

  static constexpr std::string_view json_name = "TestResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("framework", &TestResult::framework), field("passed", &TestResult::passed),
                      field("failed", &TestResult::failed),       field("total", &TestResult::total),
                      field("exitCode", &TestResult::exit_code),  field("output", &TestResult::output)};
  }
};

// (passed, failed) read from the runner's own summary in its combined console text: every cargo "test result:"
// line summed, the last pytest closing summary (errors counted as failures unless collecting failed), the last
// Jest "Tests:" or Vitest "Tests" line. (0, 0) when the runner printed no summary: other lines that mention passed
// or failed, a hook's note on standard error after the summary say, are not the runner's count.
std::pair<std::uint64_t, std::uint64_t> parse_test_results(std::string_view framework, std::string_view text);

// The decimal number nearest before the first occurrence of `keyword` (ASCII case ignored) in `line` that has one,
// or nothing.
std::optional<std::uint64_t> count_before_keyword(std::string_view line, std::string_view keyword);

// Whether a console line names a test that failed or errored, in any of the four runners' words: pytest's
// "path::test FAILED" and "FAILED path::test - ...", cargo's "test name ... FAILED", Jest's "✕" and "●", Vitest's
// "×" and "FAIL". Colour codes are looked through.
bool names_failed_test(std::string_view line);

// Whether a console line opens the runner's account of its failures: pytest's "= FAILURES =" or "= ERRORS =",
// cargo's "failures:", Vitest's "Failed Tests" bar, Jest's first "●".
bool opens_failure_section(std::string_view line);

// What a runner's exit code tells when its output gave no count: the suite did not run, or tests failed without a
// summary to count them; nothing for a code that runner does not define. The output tells pytest's 1 from the 1 of
// a python3 that has no pytest.
struct ExitMeaning {
  enum class Kind { tests_failed, not_run, either };
  Kind kind = Kind::either;
  std::string_view text;
};
std::optional<ExitMeaning> exit_meaning(std::string_view framework, std::int64_t exit_code, std::string_view output);

// The console text within `limit` bytes, keeping what tells why a run failed: when it is longer, its first lines
// (the runner's header), every line in between that names a failed test, and as much of its end (the failure
// section and the closing summary) as fits, with a note where lines were left out.
std::string shorten_test_output(std::string_view text, std::size_t limit);

// Runs the chosen or detected runner in the folder `args.cwd` (absent: the workspace folder) through `executor`.
Result<TestResult> run_tests(const RunTestsArgs& args, workspace_executor::WorkspaceExecutor& executor,
                             const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
