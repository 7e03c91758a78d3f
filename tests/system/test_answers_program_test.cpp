// What the model reads from run_tests, through the headless program's tool path, for real runs of pytest, Jest,
// Vitest and cargo on small projects: a suite that fails is never reported as passing, the runner's own summary
// gives the counts whatever is printed after it, and a run without a count says what its exit code means for that
// runner, with the end of its output.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/headless_program.hpp"
#include "support/temp_folder.hpp"
#include "system/dev_tools_support.hpp"

namespace {

namespace fs = std::filesystem;
using morvane::test_support::HeadlessProgram;
using morvane::test_support::TempFolder;
using morvane::test_support::write_file;
using nlohmann::json;

// pytest projects: a library with a syntax error (collection fails, exit 2), a real failure with a hook that
// writes to standard error after pytest's summary, and a clean pass.
void write_pytest_projects(const fs::path& root) {
  write_file(root / "py-collect/pytest.ini", "");
  write_file(root / "py-collect/shapes.py", "def area(w, h)\n    return w * h\n");
  write_file(root / "py-collect/test_shapes.py",
             "from shapes import area\n\ndef test_area():\n    assert area(2, 3) == 6\n");
  write_file(root / "py-hook/pytest.ini", "");
  write_file(root / "py-hook/conftest.py", "import sys\n\ndef pytest_unconfigure(config):\n"
                                           "    sys.stderr.write('cleanup hook: 0 failed, 0 passed\\n')\n");
  write_file(root / "py-hook/test_math.py", "def test_adds():\n    assert 1 + 1 == 2\n\n"
                                            "def test_fails():\n    assert 1 == 2\n\n"
                                            "def test_also_fails():\n    assert 'a' == 'b'\n");
  write_file(root / "py-pass/pytest.ini", "");
  write_file(root / "py-pass/test_ok.py", "def test_one():\n    assert True\n\ndef test_two():\n    assert 2 > 1\n");
}

// Jest and Vitest projects on the test peers of tests/npm: a test file that does not parse, a real failure with a
// note on standard error after Jest's summary, and a clean pass.
void write_js_projects(const fs::path& root) {
  for (const char* name : {"jest-parse", "jest-hook", "vitest-fail", "vitest-parse"})
    morvane::test_support::write_js_project(root / name);
  write_file(root / "jest-parse/package.json", R"({"name":"jest-parse","private":true})");
  write_file(root / "jest-parse/math.test.js", "test('adds', () => { expect(1 + 1).toBe(2);\n");
  write_file(root / "jest-hook/package.json",
             R"({"name":"jest-hook","private":true,"jest":{"globalTeardown":"./teardown.js"}})");
  write_file(root / "jest-hook/teardown.js",
             "module.exports = async () => { process.stderr.write('teardown: 0 failed\\n'); };\n");
  write_file(root / "jest-hook/math.test.js", "test('adds', () => expect(1 + 1).toBe(2));\n"
                                              "test('fails', () => expect(1).toBe(2));\n");
  write_file(root / "vitest-fail/vitest.config.js", "export default {};\n");
  write_file(root / "vitest-fail/math.test.js", "import { test, expect } from 'vitest';\n"
                                                "test('adds', () => expect(1 + 1).toBe(2));\n"
                                                "test('fails', () => expect(1).toBe(2));\n");
  write_file(root / "vitest-parse/vitest.config.js", "export default {};\n");
  write_file(root / "vitest-parse/math.test.js", "import { test } from 'vitest';\ntest('adds', () => {\n");
}

// A crate whose test does not compile (no test ran, exit 101) and one with a real failure.
void write_crates(const fs::path& root) {
  morvane::test_support::write_crate(root / "crate-fail");
  write_file(root / "crate-build/Cargo.toml",
             "[package]\nname = \"broken\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write_file(root / "crate-build/src/lib.rs", "#[test]\nfn adds() {\n    assert_eq!(missing_function(), 4);\n}\n");
}

std::string text_of(const json& answer) {
  if (!answer.contains("ok"))
    return "ERR:" + answer.value("err", answer.dump());
  const json& content = answer["ok"]["content"];
  return content.is_array() && !content.empty() ? content[0].value("text", "") : answer.dump();
}

TEST(TestAnswersProgram, TheRunnersOwnSummaryAndExitDecide) {
  TempFolder root{"morvane-test-answers"};
  morvane::test_support::OfflineNpm npm;
  morvane::test_support::DebianToolsFirst tools;
  const fs::path ws = fs::canonical(root.path()) / "ws";
  write_pytest_projects(ws);
  write_js_projects(ws);
  write_crates(ws);
  HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});

  struct Case {
    std::string folder;
    std::string framework;
    std::string first_line;
    std::string in_tail; // a text the shown end of the output holds
  };
  const std::vector<Case> cases{
      {"py-collect", "pytest",
       "✗ FAILED (pytest): the suite did not run (exit 2: pytest was interrupted, as by an error while collecting)",
       "1 error"},
      {"py-hook", "pytest", "✗ FAILED (pytest): 1/3 passed, 2 failed (exit 1)", "cleanup hook"},
      {"py-pass", "pytest", "✓ PASSED (pytest): 2/2 passed, 0 failed (exit 0)", "2 passed"},
      {"jest-parse", "jest", "✗ FAILED (jest): no test counted (exit 1: failing tests, or a suite that could not run)",
       "Test Suites: 1 failed"},
      {"jest-hook", "jest", "✗ FAILED (jest): 1/2 passed, 1 failed (exit 1)", "teardown: 0 failed"},
      {"vitest-fail", "vitest", "✗ FAILED (vitest): 1/2 passed, 1 failed (exit 1)", "expected 1 to be 2"},
      {"vitest-parse", "vitest",
       "✗ FAILED (vitest): no test counted (exit 1: failing tests, or a suite that could not run)",
       "Failed to parse source"},
      {"crate-build", "cargo", "✗ FAILED (cargo): no test counted (exit 101: a failing test, or a build that failed)",
       "missing_function"},
      {"crate-fail", "cargo", "✗ FAILED (cargo): 1/2 passed, 1 failed (exit 101)", "test result: FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const json answer = program.call("call_mcp_tool",
                                     {{"name", "run_tests"},
                                      {"args", {{"cwd", (ws / c.folder).string()}, {"framework", c.framework}}},
                                      {"workspacePath", ws.string()},
                                      {"workspaceProfileId", 0}},
                                     std::chrono::minutes(4));
    const std::string text = text_of(answer);
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << text;
    EXPECT_NE(text.find(c.in_tail), std::string::npos) << text;
  }
  EXPECT_EQ(program.finish(), 0);
}

} // namespace
