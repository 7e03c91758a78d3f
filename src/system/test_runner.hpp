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

// Runs the chosen or detected runner in the folder `args.cwd` (absent: the workspace folder) through `executor`.
Result<TestResult> run_tests(const RunTestsArgs& args, workspace_executor::WorkspaceExecutor& executor,
                             const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
