// What the model reads back from its own tool calls, through the program against the scripted model, on small real
// trees made here: find_files on a table of globs judged by Python's fnmatch, search_files on files that are not
// UTF-8 and on more matches than one answer holds, run_tests on a generated suite of 900 tests with two failures and
// on projects whose settings drop pytest's summary, and MCP reads of the tests' own server after its writes.

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/mcp_peers.hpp"
#include "support/files.hpp"
#include "support/programs.hpp"
#include "support/temp_folder.hpp"
#include "support/tool_user.hpp"
#include "system/dev_tools_support.hpp"
#include "json/write.hpp"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ToolCall;
using test_support::ToolUser;

// The workspace the model's calls act on; each test starts its program once the workspace holds what it needs.
class ToolAnswers : public ::testing::Test {
protected:
  ToolAnswers() { fs::create_directories(workspace); }

  test_support::TempFolder root{"morvane-e2e"};
  fs::path workspace = root.path() / "workspace";
};

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      lines.insert(line);
  return lines;
}

// The files each glob names, by Python's fnmatchcase over the paths below `root` (every file, "/" between folders):
// a "{a,b}" expands first as a shell expands it, and "**/" stands for any run of folders, none included, as a shell
// with globstar and ripgrep read it.
std::vector<std::set<std::string>> judged_by_fnmatch(const fs::path& root, const std::vector<std::string>& globs) {
  const std::string script = R"(
import fnmatch, json, os, re, sys
root = sys.argv[1]
paths = []
for folder, _, files in os.walk(root):
    for name in files:
        paths.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
def expand(glob):
    m = re.search(r"\{([^{}]*)\}", glob)
    if not m:
        return [glob]
    return [e for alt in m.group(1).split(",") for e in expand(glob[:m.start()] + alt + glob[m.end():])]
def matches(path, glob):
    i = glob.find("**/")
    if i >= 0 and (i == 0 or glob[i - 1] == "/"):
        return matches(path, glob[:i] + glob[i + 3:]) or matches(path, glob[:i] + "*/" + glob[i + 3:])
    return fnmatch.fnmatchcase(path, glob)
print(json.dumps([sorted(p for p in paths if any(matches(p, g) for g in expand(glob)))
                  for glob in json.loads(sys.stdin.read())]))
)";
  const auto judged = test_support::run_program({"python3", "-c", script, root.string()}, json(globs).dump());
  EXPECT_EQ(judged.exit_code, 0) << judged.err;
  std::vector<std::set<std::string>> found;
  for (const auto& paths : json::parse(judged.out, nullptr, false))
    found.emplace_back(paths.begin(), paths.end());
  return found;
}

TEST_F(ToolAnswers, FindFilesReadsGlobsAsAShellDoes) {
  for (const char* name : {"src/cert.py",
                           "src/cert1.py",
                           "src/certs.py",
                           "test_1.py",
                           "test_10.py",
                           "a/test_2.py",
                           "app.js",
                           "lib/app.ts",
                           "lib/app.tsx",
                           "notes (2).md",
                           "2024 plan.md",
                           "main.c++",
                           "main.c",
                           "maincc",
                           "pkg/_a_1.py",
                           "pkg/sub/_b_2.py",
                           "_c_3.py",
                           "pkg/_long_12.py",
                           "x[1].txt",
                           "src/a+b.txt",
                           "src/aab.txt",
                           "docs/deep/g.md",
                           "src/deep/er/cert2.py",
                           "price$.txt"})
    test_support::write_file(workspace / name, "x\n");
  const std::vector<std::string> globs = {
      "*.{js,ts}",  "test_?.py",  "src/cert?.py",        "*(2)*",       "*.c++",  "*/_*_?.py",   "*.md",
      "[ab]pp.*",   "*[!0-9].py", "x[[]1].txt",          "src/a+b.txt", "main.c", "src/**/*.py", "**/g.md",
      "price$.txt", "*.{c,c++}",  "src/{cert,certs}.py", "lib/app.t?",  "?",      "[unclosed",   "*",
  };
  const auto judged = judged_by_fnmatch(workspace, globs);
  ASSERT_EQ(judged.size(), globs.size());
  std::vector<ToolCall> calls;
  for (const auto& glob : globs)
    calls.push_back({"find_files", {{"patterns", {glob}}, {"searchPath", "."}}});
  const auto answers = ToolUser(root.path()).run(workspace, calls);
  ASSERT_EQ(answers.size(), globs.size());
  for (std::size_t i = 0; i < globs.size(); ++i)
    EXPECT_EQ(lines_of(answers[i]), judged[i]) << globs[i] << "\n" << answers[i];
  // The issue's own cases, spelled out.
  EXPECT_EQ(lines_of(answers[0]), (std::set<std::string>{"app.js", "lib/app.ts"}));
  EXPECT_EQ(lines_of(answers[1]), (std::set<std::string>{"test_1.py"}));
  EXPECT_EQ(lines_of(answers[2]), (std::set<std::string>{"src/cert1.py", "src/certs.py"}));
  EXPECT_EQ(lines_of(answers[3]), (std::set<std::string>{"notes (2).md"}));
  EXPECT_EQ(lines_of(answers[4]), (std::set<std::string>{"main.c++"}));
}

TEST_F(ToolAnswers, SearchFilesFindsTextInFilesThatAreNotUtf8) {
  test_support::write_file(workspace / "legacy.c", "/* caf\xE9 cr\xE8me */\nint legacy_total = 0;\n");
  test_support::write_file(workspace / "stray.txt", "clean line\nstray \xFF byte with legacy_total\n");
  test_support::write_file(workspace / "blob.bin", std::string("legacy_total\0\x01\x02", 15));
  std::string many;
  for (int i = 1; i <= 130; ++i)
    many += "row " + std::to_string(i) + " marker\n";
  test_support::write_file(workspace / "logs/many.log", many);
  std::string hundred;
  for (int i = 1; i <= 100; ++i)
    hundred += "line " + std::to_string(i) + " exact\n";
  test_support::write_file(workspace / "exact/h.txt", hundred);

  struct Case {
    json args;
    std::vector<std::string> rows; // the answer's lines, the notice included
  };
  const std::vector<Case> cases = {
      {{{"query", "caf"}, {"searchPath", "."}},
       {"legacy.c:1: /* caf\xEF\xBF\xBD cr\xEF\xBF\xBD"
        "me */"}},
      {{{"query", "legacy_total"}, {"searchPath", "."}},
       {"legacy.c:2: int legacy_total = 0;", "stray.txt:2: stray \xEF\xBF\xBD byte with legacy_total"}},
      {{{"query", "exact"}, {"searchPath", "exact"}}, {}},
  };
  std::vector<ToolCall> calls;
  for (const auto& c : cases)
    calls.push_back({"search_files", c.args});
  calls.push_back({"search_files", {{"query", "marker"}, {"searchPath", "logs"}}});
  const auto answers = ToolUser(root.path()).run(workspace, calls);
  ASSERT_EQ(answers.size(), calls.size());
  EXPECT_EQ(answers[0], cases[0].rows[0]);
  EXPECT_EQ(lines_of(answers[1]), std::set<std::string>(cases[1].rows.begin(), cases[1].rows.end())) << answers[1];
  // Exactly 100 matches: all of them, and no notice.
  EXPECT_EQ(std::count(answers[2].begin(), answers[2].end(), '\n'), 99) << answers[2];
  EXPECT_TRUE(answers[2].ends_with("exact/h.txt:100: line 100 exact")) << answers[2];
  // 130: the first 100 and a notice that there are more.
  EXPECT_TRUE(answers[3].starts_with("logs/many.log:1: row 1 marker\n")) << answers[3];
  EXPECT_NE(answers[3].find("logs/many.log:100: row 100 marker\n[Showing the first 100 matching lines; there are "
                            "more."),
            std::string::npos)
      << answers[3];
  EXPECT_EQ(answers[3].find("row 101 "), std::string::npos);
}

// A suite of 900 passing tests and two failures, under pytest -v: the failures' names, their tracebacks and the
// summary reach the model; and a project whose settings drop pytest's summary is said to have failing tests.
TEST_F(ToolAnswers, RunTestsShowsTheFailuresOfALongRun) {
  test_support::DebianToolsFirst tools;
  const auto pytest = test_support::run_program({"python3", "-m", "pytest", "--version"});
  ASSERT_EQ(pytest.exit_code, 0) << "python3 with pytest is needed (scripts/setup installs python3-pytest): "
                                 << pytest.err;
  auto suite = [&](const fs::path& folder, const std::string& ini) {
    test_support::write_file(folder / "pytest.ini", ini);
    // One failure before the long run of passing cases, one in its middle.
    const std::string cases = "import pytest\n\n"
                              "def test_totals_add_up():\n    assert sum([1, 2]) == 4, 'totals differ'\n\n"
                              "@pytest.mark.parametrize('n', range(450))\n"
                              "def test_first_half_of_many_cases_with_long_names(n):\n    assert n >= 0\n\n"
                              "def test_names_are_kept():\n    assert 'alpha'.upper() == 'ALPHA!'\n\n"
                              "@pytest.mark.parametrize('n', range(450))\n"
                              "def test_second_half_of_many_cases_with_long_names(n):\n    assert n >= 0\n";
    test_support::write_file(folder / "test_suite.py", cases);
  };
  suite(workspace / "verbose", "");
  suite(workspace / "quiet", "[pytest]\naddopts = -qqq\n");
  suite(workspace / "silent", "[pytest]\naddopts = -p no:terminal\n");
  ToolUser user(root.path()); // started now, the program finds the same python3 as this test

  struct Case {
    std::string folder;
    std::string first_line;
    std::vector<std::string> shown; // texts the answer holds
  };
  const std::vector<Case> cases = {
      {"verbose",
       "✗ FAILED (pytest): 900/902 passed, 2 failed (exit 1)",
       {"test_suite.py::test_totals_add_up FAILED", "test_suite.py::test_names_are_kept FAILED",
        "AssertionError: totals differ", "assert 'ALPHA' == 'ALPHA!'", "FAILED test_suite.py::test_totals_add_up",
        "2 failed, 900 passed"}},
      {"quiet",
       "✗ FAILED (pytest): tests failed; the output holds no count of them (exit 1: pytest ran the tests and some "
       "failed)",
       {"totals differ"}},
      {"silent",
       "✗ FAILED (pytest): tests failed; the output holds no count of them (exit 1: pytest ran the tests and some "
       "failed)",
       {}},
  };
  std::vector<ToolCall> calls;
  for (const auto& c : cases)
    calls.push_back({"run_tests", {{"cwd", (workspace / c.folder).string()}, {"framework", "pytest"}}});
  const auto answers = user.run(workspace, calls);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].folder);
    EXPECT_EQ(answers[i].substr(0, answers[i].find('\n')), cases[i].first_line) << answers[i];
    for (const auto& shown : cases[i].shown)
      EXPECT_NE(answers[i].find(shown), std::string::npos) << shown << "\n" << answers[i];
    EXPECT_EQ(answers[i].find("test_first_half_of_many_cases_with_long_names[300] PASSED"), std::string::npos);
  }
}

// The tests' own MCP server: a read after a write of the same server answers what the write left, whether the
// server or the name says which tools only read; a tool that declares it changes something is never answered from
// the cache; reads with no write between them still are.
TEST_F(ToolAnswers, McpReadsAfterWritesAnswerWhatTheWritesLeft) {
  ToolUser user(root.path());
  ASSERT_EQ(user.program()
                .ok("add_mcp_server",
                    {{"config",
                      json(morvane::json::to_json(test_support::stdio_config("notes", {test_support::kNotesServer})))}})
                .value("status", ""),
            "connected");
  auto call = [](const std::string& tool, json args = json::object()) {
    return ToolCall{"mcp__notes__" + tool, std::move(args)};
  };
  struct Case {
    ToolCall call;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {call("read_note", {{"name", "plan"}}), "draft [read 1]"},
      {call("read_note", {{"name", "plan"}}), "draft [read 1]"}, // no write between: from the cache
      {call("note_names"), "plan"},
      {call("write_note", {{"name", "plan"}, {"text", "final"}}), "saved plan"},
      {call("read_note", {{"name", "plan"}}), "final [read 2]"},
      {call("write_note", {{"name", "todo"}, {"text", "ship"}}), "saved todo"},
      {call("note_names"), "plan,todo"}, // declared read-only, its name no read's: cached, and cleared
      {call("read_note", {{"name", "plan"}}), "final [read 3]"},
      {call("tidy_notes"), "tidy"}, // declared read-only: clears nothing
      {call("read_note", {{"name", "plan"}}), "final [read 3]"},
      {call("get_ticket"), "ticket 1"}, // declared not read-only: never cached, whatever its name
      {call("get_ticket"), "ticket 2"},
      {call("read_note", {{"name", "plan"}}), "final [read 4]"}, // and it clears the server's reads
      {call("note_names"), "plan,todo"},
      {call("fetch_and_clear", {{"name", "todo"}}), "ship"},
      {call("note_names"), "plan"},
  };
  std::vector<ToolCall> calls;
  for (const auto& c : cases)
    calls.push_back(c.call);
  const auto answers = user.run(workspace, calls);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json content = json::parse(answers[i], nullptr, false);
    const std::string shown = content.is_object() && content.contains("content")
                                  ? content["content"][0].value("text", answers[i])
                                  : answers[i];
    EXPECT_EQ(shown, cases[i].answer) << i << " " << cases[i].call.tool << "\n" << answers[i];
  }
}

} // namespace
} // namespace morvane::e2e
