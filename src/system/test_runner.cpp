#include "system/test_runner.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "system/command_safety.hpp"
#include "system/dev_program.hpp"
#include "workspace/executor.hpp"

namespace morvane::commands::system {

namespace {

constexpr std::size_t kTestOutputLimit = 50'000;

struct Runner {
  std::string_view framework;
  // npx never fetches: a project without its runner fails instead of running code downloaded for the call.
  std::vector<std::string> argv;
};

const Runner* runner_named(std::string_view framework) {
  static const std::array<Runner, 4> kRunners{{
      {"cargo", {"cargo", "test"}},
      {"vitest", {"npx", "--no-install", "vitest", "run"}},
      {"jest", {"npx", "--no-install", "jest", "--verbose"}},
      {"pytest", {"python3", "-m", "pytest", "-v"}},
  }};
  for (const Runner& runner : kRunners)
    if (runner.framework == framework)
      return &runner;
  return nullptr;
}

// The first marker file found decides; configuration files come before the bare package.json.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kMarkers{{
    {"Cargo.toml", "cargo"},
    {"vitest.config.ts", "vitest"},
    {"vitest.config.js", "vitest"},
    {"jest.config.js", "jest"},
    {"jest.config.ts", "jest"},
    {"pytest.ini", "pytest"},
    {"setup.py", "pytest"},
    {"package.json", "jest"},
}};

TestResult make_result(std::string_view framework, std::string_view out, std::string_view err, std::int32_t exit_code) {
  const std::string combined = fmt::format("{}\n{}", out, err);
  const auto [passed, failed] = parse_test_results(framework, combined);
  return TestResult{std::string(framework), passed,    failed,
                    passed + failed,        exit_code, truncate_output(combined, kTestOutputLimit)};
}

} // namespace

std::optional<std::uint64_t> count_before_keyword(std::string_view line, std::string_view keyword) {
  if (keyword.empty())
    return std::nullopt;
  // Compared byte by byte on the line as written, so a position found is a position in `line` (lower-casing first
  // would move it past letters whose lower-case form is longer). An occurrence with no count before it is passed
  // over: in cargo's "test result: FAILED. 1 passed; 1 failed" the count of failures follows the verdict.
  for (std::size_t at = 0; at + keyword.size() <= line.size(); ++at) {
    bool match = true;
    for (std::size_t k = 0; k < keyword.size() && match; ++k)
      match = ascii_lower(line[at + k]) == ascii_lower(keyword[k]);
    if (!match)
      continue;
    std::size_t end = at;
    while (end > 0 && !(line[end - 1] >= '0' && line[end - 1] <= '9'))
      --end;
    std::size_t begin = end;
    while (begin > 0 && line[begin - 1] >= '0' && line[begin - 1] <= '9')
      --begin;
    if (begin == end)
      continue;
    std::uint64_t value = 0;
    for (char digit : line.substr(begin, end - begin)) {
      const auto d = static_cast<std::uint64_t>(digit - '0');
      if (value > (UINT64_MAX - d) / 10)
        return std::nullopt;
      value = value * 10 + d;
    }
    return value;
  }
  return std::nullopt;
}

std::pair<std::uint64_t, std::uint64_t> parse_test_results(std::string_view framework, std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::uint64_t passed = 0, failed = 0;
  if (framework == "cargo") {
    for (std::string_view line : lines)
      if (line.find("test result:") != std::string_view::npos) {
        passed += count_before_keyword(line, "passed").value_or(0);
        failed += count_before_keyword(line, "failed").value_or(0);
      }
  } else if (framework == "jest" || framework == "vitest" || framework == "pytest") {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      std::string_view line = *it;
      if (line.ends_with('\r'))
        line.remove_suffix(1);
      line = trim_ascii_space(line);
      if (line.find("passed") == std::string_view::npos && line.find("failed") == std::string_view::npos)
        continue;
      passed = count_before_keyword(line, "passed").value_or(0);
      failed = count_before_keyword(line, "failed").value_or(0);
      break;
    }
  }
  return {passed, failed};
}

Result<TestResult> run_tests(const RunTestsArgs& args, workspace_executor::WorkspaceExecutor& executor,
                             const CancellationToken& token) {
  const Runner* runner = nullptr;
  if (args.framework) {
    runner = runner_named(*args.framework);
    if (runner == nullptr)
      return fail("Unknown framework: '{}'. Supported: jest, vitest, cargo, pytest", *args.framework);
  } else {
    for (const auto& [marker, framework] : kMarkers) {
      if (MORVANE_TRY(executor.exists(in_folder(args.cwd, marker), token))) {
        runner = runner_named(framework);
        break;
      }
    }
    if (runner == nullptr)
      return fail_text(
          "Could not auto-detect test framework. Please specify 'framework' (jest, vitest, cargo, pytest).");
  }
  const auto run = MORVANE_TRY(run_dev_program(
      executor, runner->argv, args.cwd.value_or(""),
      [&](const std::string& error) {
        return fmt::format("Failed to run {}: {}. Is {} installed?", runner->framework, error, runner->argv.front());
      },
      token));
  return make_result(runner->framework, run.stdout, run.stderr, run.exit_code);
}

} // namespace morvane::commands::system
