// The test runner: the count reading on recorded outputs of the four runners, the choice of runner on both kinds of
// workspace, a real run of each, and the time limit that ends a run with everything it started.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "both_ways.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "system/dev_program.hpp"
#include "system/dev_tools_support.hpp"
#include "system/test_runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace sys = morvane::commands::system;
using morvane::test_support::read_file;
using morvane::test_support::recorded;
using morvane::test_support::TempFolder;
using morvane::test_support::write_file;
using morvane::workspace_executor::LocalExecutor;

TEST(TestCounts, NumberBeforeKeyword) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> passed;
    std::optional<std::uint64_t> failed;
  };
  const std::vector<Case> cases{
      {"test result: ok. 12 passed; 0 failed; 1 ignored", 12, 0},
      {"Tests:       1 failed, 4 passed, 5 total", 4, 1},
      {"===== 3 passed, 1 failed in 0.12s =====", 3, 1},
      {"Tests  4 passed (4)", 4, std::nullopt},
      {"3 tests, all passed", 3, std::nullopt},
      {"All tests passed", std::nullopt, std::nullopt},
      {"7 PASSED", 7, std::nullopt},
      // The verdict word before the counts is not a count.
      {"test result: FAILED. 1 passed; 2 failed; 0 ignored", 1, 2},
      // Letters whose lower-case form is longer (İ) before the count: positions stay those of the line.
      {"İİİİ Ⱥ 5 Passed, İ 2 failed", 5, 2},
      {"99999999999999999999 passed", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(sys::count_before_keyword(c.line, "passed"), c.passed);
    EXPECT_EQ(sys::count_before_keyword(c.line, "failed"), c.failed);
  }
}

TEST(TestCounts, RecordedRunnerOutputs) {
  struct Case {
    const char* framework;
    std::string text;
    std::uint64_t passed;
    std::uint64_t failed;
  };
  const std::vector<Case> cases{
      {"cargo", recorded("cargo_test.txt"), 1, 1},
      {"cargo",
       "test result: ok. 12 passed; 0 failed; 0 ignored\nrunning 4 tests\ntest result: FAILED. 3 passed; 1 failed;\n",
       15, 1},
      {"vitest", recorded("vitest.txt"), 2, 1},
      {"jest", recorded("jest.txt"), 1, 1},
      // Per-test lines end in PASSED or FAILED; only the summary counts.
      {"pytest", recorded("pytest.txt"), 2, 1},
      // A test whose set-up errored did not pass; errors while collecting mean no test ran at all.
      {"pytest", "test_a.py::test_x ERROR\n===== 1 passed, 2 errors in 0.31s =====\n", 1, 2},
      {"pytest", "!!!!! Interrupted: 2 errors during collection !!!!!\n===== 2 errors in 0.12s =====\n", 0, 0},
      // -q prints the summary without its frame; a line after it that only mentions the words is not a summary.
      {"pytest", "..F\n1 failed, 2 passed in 0.05s\nteardown: 0 failed\n", 2, 1},
      {"jest", "Tests:       2 passed, 2 total\nTime: 1 s\nnote: 0 failed\n", 2, 0},
      {"jest", "Segmentation fault\n", 0, 0},
      {"mocha", "3 passed\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framework);
    EXPECT_EQ(sys::parse_test_results(c.framework, c.text), std::make_pair(c.passed, c.failed));
  }
}

class LocalTests : public ::testing::Test {
protected:
  TempFolder workspace{"morvane-tests"};
  morvane::test_support::OfflineNpm npm;
  morvane::test_support::DebianToolsFirst tools;
  LocalExecutor executor{workspace.path().string()};
  fs::path at(const std::string& name) const { return workspace.path() / name; }
};

class RunTests : public morvane::test_support::BothWays {
protected:
  morvane::test_support::OfflineNpm npm;
  morvane::test_support::DebianToolsFirst tools;
};
MORVANE_BOTH_WAYS(RunTests);

// The marker files decide; the runners then fail fast on the empty projects, and the result names the choice.
// Output over the bound keeps its head, every line naming a failed test, and its end, within the bound; output
// within it stays whole.
TEST(TestOutput, ALongRunKeepsItsFailuresWithinTheBound) {
  std::string text = "platform linux\ncollected 902 items\n\nt.py::test_a FAILED [  0%]\n";
  for (int i = 0; i < 900; ++i) {
    text += "t.py::test_case_with_a_long_descriptive_name[" + std::to_string(i) + "] PASSED [ 50%]\n";
    if (i == 200)
      text += "t.py::test_b FAILED [ 22%]\n";
  }
  text += "=== FAILURES ===\n_____ test_a _____\nE   assert 3 == 4\n=== 2 failed, 900 passed in 1.2s ===\n";
  ASSERT_GT(text.size(), 50'000u);
  const std::string shortened = sys::shorten_test_output(text, 50'000);
  EXPECT_LE(shortened.size(), 50'000u);
  EXPECT_TRUE(shortened.starts_with("platform linux\ncollected 902 items\n")) << shortened.substr(0, 300);
  EXPECT_TRUE(shortened.ends_with("E   assert 3 == 4\n=== 2 failed, 900 passed in 1.2s ===\n"));
  EXPECT_NE(shortened.find("t.py::test_a FAILED"), std::string::npos);
  EXPECT_NE(shortened.find("lines left out] ...\nt.py::test_b FAILED [ 22%]\n... ["), std::string::npos);
  EXPECT_EQ(sys::shorten_test_output("short\n", 50'000), "short\n");
  // One endless line without a line feed keeps its end.
  const std::string endless(80'000, 'x');
  const std::string cut = sys::shorten_test_output("head\n" + endless + "END", 50'000);
  EXPECT_LE(cut.size(), 50'000u);
  EXPECT_TRUE(cut.ends_with("xxEND"));
}

TEST_P(RunTests, ChoosesTheRunnerFromTheProject) {
  struct Case {
    std::vector<std::string> files;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {{"package.json", "Cargo.toml"}, "cargo"},
      {{"setup.py", "jest.config.ts"}, "jest"},
      {{"package.json", "vitest.config.js"}, "vitest"},
      {{"package.json"}, "jest"},
      {{"pytest.ini"}, "pytest"},
      {{"README.md"},
       "Could not auto-detect test framework. Please specify 'framework' (jest, vitest, cargo, pytest)."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "p" + std::to_string(n++);
    SCOPED_TRACE(name);
    for (const auto& file : c.files)
      write_file(at(name) / file, "");
    // npm on the host reads the project's .npmrc: its registry is a closed loopback port there too.
    write_file(at(name) / ".npmrc", morvane::test_support::kOfflineNpmrc);
    auto result = sys::run_tests(sys::RunTestsArgs{name, std::nullopt}, *executor);
    EXPECT_EQ(result ? result->framework : result.error().message, c.outcome);
  }
  auto unknown = sys::run_tests(sys::RunTestsArgs{std::nullopt, "Jest"}, *executor);
  EXPECT_EQ(unknown.error().message, "Unknown framework: 'Jest'. Supported: jest, vitest, cargo, pytest");
}

TEST_F(LocalTests, RealRunsOfTheFourRunners) {
  morvane::test_support::write_crate(at("crate"));
  morvane::test_support::write_js_project(at("vitest"));
  write_file(at("vitest/vitest.config.js"), "export default {};\n");
  write_file(at("vitest/math.test.js"), "import { test, expect } from 'vitest';\n"
                                        "test('adds', () => expect(1 + 1).toBe(2));\n"
                                        "test('fails', () => expect(1).toBe(2));\n");
  morvane::test_support::write_js_project(at("jest"));
  write_file(at("jest/package.json"), R"({"name":"jest-fixture","private":true})");
  write_file(at("jest/math.test.js"), "test('adds', () => expect(1 + 1).toBe(2));\n"
                                      "test('also', () => expect(2).toBe(2));\n");
  write_file(at("py/pytest.ini"), "");
  write_file(at("py/test_math.py"), "def test_adds():\n    assert 1 + 1 == 2\n\n"
                                    "def test_fails():\n    assert 1 == 2\n");
  struct Case {
    const char* folder;
    std::string framework;
    std::uint64_t passed;
    std::uint64_t failed;
    std::int32_t exit_code;
  };
  const std::vector<Case> cases{
      {"crate", "cargo", 1, 1, 101},
      {"vitest", "vitest", 1, 1, 1},
      {"jest", "jest", 2, 0, 0},
      {"py", "pytest", 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto result = sys::run_tests(sys::RunTestsArgs{c.folder, std::nullopt}, executor);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->framework, c.framework);
    EXPECT_EQ(result->passed, c.passed) << result->output;
    EXPECT_EQ(result->failed, c.failed);
    EXPECT_EQ(result->total, c.passed + c.failed);
    EXPECT_EQ(result->exit_code, c.exit_code);
  }
}

TEST_F(LocalTests, ARunnerEndedBySignalReportsMinusOne) {
  write_file(at("setup.py"), "");
  write_file(at("test_kill.py"), "import os, signal\n\ndef test_dies():\n    os.kill(os.getpid(), signal.SIGKILL)\n");
  auto result = sys::run_tests(sys::RunTestsArgs{}, executor);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->framework, "pytest");
  EXPECT_EQ(result->exit_code, -1);
}

class RunProgram : public morvane::test_support::BothWays {};
MORVANE_BOTH_WAYS(RunProgram);

// The executors' program runs the developer tools start: arguments reach the program as given, a failed status is
// an answer, and a program that never started is told apart from one that failed.
TEST_P(RunProgram, AnswersAndStartFailures) {
  write_file(at("sub/x"), "");
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> folder;
    std::string expected; // "{exit code}|{ending}|{stdout}|{stderr}", or "not started" or "ERR:..."
  };
  const std::vector<Case> cases{
      {{"sh", "-c", "printf 'a b'; echo err >&2; exit 3"}, std::nullopt, "3|exit status: 3|a b|err\n"},
      {{"printf", "%s|", "it's", "two words", "$HOME;", "-x"},
       std::nullopt,
       "0|exit status: 0|it's|two words|$HOME;|-x||"},
      {{"ls"}, "sub", "0|exit status: 0|x\n|"},
      {{"morvane-no-such-program"}, std::nullopt, "not started"},
      {{"ls"}, "missing", "not started"},
  };
  for (const auto& c : cases) {
    auto run = executor->run_program(c.argv, c.folder, std::chrono::seconds(60), morvane::never_cancelled());
    const std::string answer =
        run ? std::to_string(run->exit_code) + "|" + run->ending + "|" + run->stdout + "|" + run->stderr
        : run.error().is(morvane::ErrorKind::not_started) ? "not started"
                                                          : "ERR:" + run.error().message;
    EXPECT_EQ(answer, c.expected) << c.argv.front();
  }
}

TEST_F(LocalTests, TheTimeLimitEndsTheWholeGroup) {
  const fs::path pid_file = at("child.pid");
  auto start_failure = [](const std::string& error) { return error; };
  auto result = sys::run_dev_program(executor, {"sh", "-c", "sleep 300 & echo $! > child.pid; wait"}, "", start_failure,
                                     morvane::never_cancelled(), std::chrono::seconds(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "sh -c sleep 300 & echo $! > child.pid; wait was stopped after 1 seconds "
                                    "without finishing");
  const pid_t child = std::stoi(read_file(pid_file));
  // The background sleep was in the group: it is gone (or a zombie about to be reaped by init).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    const std::string state = read_file("/proc/" + std::to_string(child) + "/stat");
    gone = state.empty() || state.find(") Z") != std::string::npos;
    if (!gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

} // namespace
