#include "system/test_runner.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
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

constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// A console line as a runner means it: without colour codes (escape, "[", parameters, a final letter), a trailing
// carriage return and surrounding white space.
std::string plain_line(std::string_view line) {
  std::string plain;
  plain.reserve(line.size());
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] == '\x1b' && at + 1 < line.size() && line[at + 1] == '[') {
      at += 2;
      while (at < line.size() && !(line[at] >= '@' && line[at] <= '~'))
        ++at;
      continue;
    }
    plain += line[at];
  }
  return std::string(trim_ascii_space(plain));
}

// The counts of pytest's closing summary, "N failed, M passed, K errors in 0.12s" with or without its frame of
// "=" signs, or "no tests ran in 0.01s"; nothing for any other line.
struct PytestSummary {
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t errors = 0;
};

std::optional<PytestSummary> pytest_summary(std::string_view line) {
  while (!line.empty() && (line.front() == '=' || line.front() == ' '))
    line.remove_prefix(1);
  while (!line.empty() && (line.back() == '=' || line.back() == ' '))
    line.remove_suffix(1);
  const std::size_t in = line.rfind(" in ");
  if (in == std::string_view::npos || in + 4 >= line.size() || !is_ascii_digit(line[in + 4]))
    return std::nullopt;
  std::string_view counts = line.substr(0, in);
  PytestSummary summary;
  if (counts == "no tests ran")
    return summary;
  while (!counts.empty()) {
    const std::size_t comma = counts.find(", ");
    const std::string_view part = counts.substr(0, comma);
    counts = comma == std::string_view::npos ? std::string_view() : counts.substr(comma + 2);
    const std::size_t space = part.find(' ');
    if (space == 0 || space == std::string_view::npos)
      return std::nullopt;
    std::uint64_t number = 0;
    for (char digit : part.substr(0, space)) {
      if (!is_ascii_digit(digit) || number > (UINT64_MAX - 9) / 10)
        return std::nullopt;
      number = number * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    const std::string_view word = part.substr(space + 1);
    if (word.empty() || !std::ranges::all_of(word, [](char c) { return c >= 'a' && c <= 'z'; }))
      return std::nullopt;
    if (word == "passed")
      summary.passed += number;
    else if (word == "failed")
      summary.failed += number;
    else if (word == "error" || word == "errors")
      summary.errors += number;
  }
  return summary;
}

// The last closing summary decides. A test that errored in its set-up did not pass and counts as failed; errors
// while collecting mean that no test ran, and pytest says so in its "Interrupted:" line.
std::pair<std::uint64_t, std::uint64_t> pytest_counts(const std::vector<std::string>& lines) {
  const bool interrupted = std::ranges::any_of(lines, [](const std::string& line) {
    return line.starts_with("!") && line.find("Interrupted:") != std::string::npos &&
           line.find("during collection") != std::string::npos;
  });
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (auto summary = pytest_summary(*it))
      return {summary->passed, summary->failed + (interrupted ? 0 : summary->errors)};
  }
  return {0, 0};
}

TestResult make_result(std::string_view framework, std::string_view out, std::string_view err, std::int32_t exit_code) {
  const std::string combined = fmt::format("{}\n{}", out, err);
  const auto [passed, failed] = parse_test_results(framework, combined);
  return TestResult{std::string(framework), passed,    failed,
                    passed + failed,        exit_code, shorten_test_output(combined, kTestOutputLimit)};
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
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(text, LineEnd::dropped))
    lines.push_back(plain_line(line));
  std::uint64_t passed = 0, failed = 0;
  if (framework == "cargo") {
    // One summary per test target: unit, integration and documentation tests add up.
    for (const std::string& line : lines)
      if (line.starts_with("test result:")) {
        passed += count_before_keyword(line, "passed").value_or(0);
        failed += count_before_keyword(line, "failed").value_or(0);
      }
    return {passed, failed};
  }
  if (framework == "pytest")
    return pytest_counts(lines);
  // Jest's "Tests:" and Vitest's "Tests" line; "Test Suites:" and "Test Files" count files, not tests.
  const std::string_view heading = framework == "jest" ? "Tests:" : framework == "vitest" ? "Tests " : "";
  if (heading.empty())
    return {0, 0};
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->starts_with(heading))
      return {count_before_keyword(*it, "passed").value_or(0), count_before_keyword(*it, "failed").value_or(0)};
  return {0, 0};
}

bool names_failed_test(std::string_view line) {
  const std::string plain = plain_line(line);
  const std::string_view text = plain;
  if (text.starts_with("FAILED ") || text.starts_with("ERROR ") || text.starts_with("FAIL "))
    return true;
  // pytest -v's "path::test FAILED [ 50%]" and "path::test ERROR", cargo's "test name ... FAILED".
  if (text.find("::") != std::string_view::npos &&
      (text.find(" FAILED") != std::string_view::npos || text.find(" ERROR") != std::string_view::npos))
    return true;
  if (text.starts_with("test ") && text.ends_with(" ... FAILED"))
    return true;
  // Jest's "✕ name" and "● Suite › name", Vitest's "× name".
  return text.starts_with("\u2715 ") || text.starts_with("\u00d7 ") ||
         (text.starts_with("\u25cf ") && !text.starts_with("\u25cf Console"));
}

bool opens_failure_section(std::string_view line) {
  const std::string plain = plain_line(line);
  const std::string_view text = plain;
  if (text.starts_with("=") && text.ends_with("=") &&
      (text.find(" FAILURES ") != std::string_view::npos || text.find(" ERRORS ") != std::string_view::npos))
    return true;
  if (text == "failures:")
    return true;
  if (text.find("Failed Tests") != std::string_view::npos && text.starts_with("\u23af"))
    return true;
  return text.starts_with("\u25cf ") && !text.starts_with("\u25cf Console");
}

std::optional<ExitMeaning> exit_meaning(std::string_view framework, std::int64_t exit_code, std::string_view output) {
  if (exit_code == -1)
    return ExitMeaning{ExitMeaning::Kind::either, "ended by a signal"};
  if (framework == "pytest") {
    switch (exit_code) {
    case 1:
      if (output.find("No module named pytest") != std::string_view::npos)
        return ExitMeaning{ExitMeaning::Kind::not_run, "python3 has no pytest module"};
      return ExitMeaning{ExitMeaning::Kind::tests_failed, "pytest ran the tests and some failed"};
    case 2:
      return ExitMeaning{ExitMeaning::Kind::not_run, "pytest was interrupted, as by an error while collecting"};
    case 3:
      return ExitMeaning{ExitMeaning::Kind::not_run, "pytest's internal error"};
    case 4:
      return ExitMeaning{ExitMeaning::Kind::not_run, "pytest's command line was refused"};
    case 5:
      return ExitMeaning{ExitMeaning::Kind::not_run, "pytest collected no tests"};
    default:
      return std::nullopt;
    }
  }
  // Jest, Vitest and cargo use one code for failing tests and for a suite that never ran.
  if ((framework == "jest" || framework == "vitest") && exit_code == 1)
    return ExitMeaning{ExitMeaning::Kind::either, "failing tests, or a suite that could not run"};
  if (framework == "cargo" && exit_code == 101)
    return ExitMeaning{ExitMeaning::Kind::either, "a failing test, or a build that failed"};
  return std::nullopt;
}

std::string shorten_test_output(std::string_view text, std::size_t limit) {
  if (text.size() <= limit)
    return std::string(text);
  // The end holds the failure section and the summary of every runner: it gets most of the room. The head says
  // what ran; the lines naming failed tests between them take what is left.
  constexpr std::size_t kHead = 2'000;
  constexpr std::size_t kNotes = 200;
  const std::size_t tail_room = limit * 3 / 5;
  const std::vector<std::string_view> lines = split_lines(text, LineEnd::kept);
  std::size_t head_end = 0, head_size = 0;
  while (head_end < lines.size() && head_size + lines[head_end].size() <= kHead)
    head_size += lines[head_end++].size();
  std::size_t tail_begin = lines.size(), tail_size = 0;
  while (tail_begin > head_end && tail_size + lines[tail_begin - 1].size() <= tail_room)
    tail_size += lines[--tail_begin].size();
  std::string shortened;
  shortened.reserve(limit);
  for (std::size_t i = 0; i < head_end; ++i)
    shortened += lines[i];
  // A last line longer than the tail's room (a runner that ends without a line feed) keeps its last bytes.
  const bool partial_last = tail_begin == lines.size() && tail_begin > head_end;
  const std::size_t middle_end = partial_last ? lines.size() - 1 : tail_begin;
  const std::size_t named_room = limit - std::min(limit, head_size + tail_size + kNotes);
  std::size_t left_out = 0, named_size = 0;
  bool named_full = false;
  auto left_out_note = [&] {
    return left_out == 0 ? std::string() : fmt::format("... [{} lines left out] ...\n", left_out);
  };
  for (std::size_t i = head_end; i < middle_end; ++i) {
    if (!named_full && names_failed_test(lines[i])) {
      std::string piece = left_out_note();
      piece += lines[i];
      if (named_size + piece.size() <= named_room) {
        shortened += piece;
        named_size += piece.size();
        left_out = 0;
        continue;
      }
      named_full = true;
    }
    ++left_out;
  }
  shortened += left_out_note();
  if (partial_last) {
    const std::string_view last = lines.back();
    shortened += last.substr(utf8_ceil(last, last.size() - std::min(last.size(), tail_room)));
  }
  for (std::size_t i = tail_begin; i < lines.size(); ++i)
    shortened += lines[i];
  return shortened;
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
