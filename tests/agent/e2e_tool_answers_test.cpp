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

// The "path:line" of every row of a search answer or of rg's output ("path:line:text" both, the answer with a blank
// after the second colon); the answer's notes in brackets are no rows.
std::set<std::string> row_places(const std::string& text) {
  std::set<std::string> places;
  for (const auto& line : lines_of(text)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second != std::string::npos && !line.starts_with("["))
      places.insert(line.substr(0, second));
  }
  return places;
}

// A project with history: its .git holds logs, hooks and objects that name the project's words, and none of them is
// found or searched; other hidden files are, as rg --hidden without the repository's store and git's own listing
// of its files show them.
TEST_F(ToolAnswers, SearchAndFindPassOverTheRepositorysOwnStore) {
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", workspace.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"});
    const auto ran = test_support::run_program(args);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.out;
  };
  git({"init", "-q", "-b", "main"});
  test_support::write_file(workspace / "app.py", "print('marker one')\n");
  test_support::write_file(workspace / ".github" / "workflows" / "ci.yml", "run: marker\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "marker: first"});
  test_support::write_file(workspace / "app.py", "print('marker one')\nprint('marker two')\n");
  git({"commit", "-q", "-am", "marker: second"});
  git({"tag", "marker-tag"});
  test_support::write_file(workspace / ".env", "MARKER=marker\n");

  const auto answers = ToolUser(root.path())
                           .run(workspace, {{"find_files", {{"patterns", {"*"}}, {"searchPath", "."}}},
                                            {"search_files", {{"query", "marker"}, {"searchPath", "."}}}});
  ASSERT_EQ(answers.size(), 2u);
  const std::set<std::string> listed = lines_of(git({"ls-files", "--cached", "--others", "--exclude-standard"}));
  EXPECT_EQ(lines_of(answers[0]), listed) << answers[0];
  EXPECT_EQ(listed.size(), 3u);
  const auto rg = test_support::run_program({"rg", "--hidden", "-g", "!.git", "--fixed-strings", "--line-number",
                                             "--no-heading", "--color", "never", "marker", workspace.string()});
  std::string rg_relative;
  for (const auto& line : lines_of(rg.out))
    rg_relative += line.substr(workspace.string().size() + 1) + "\n";
  EXPECT_EQ(row_places(answers[1]), row_places(rg_relative)) << answers[1];
  EXPECT_EQ(row_places(answers[1]).size(), 4u) << answers[1];
  EXPECT_EQ(answers[1].find(".git/"), std::string::npos) << answers[1];
}

// A minified bundle of 3 MB on one line that matches, among fifty other matching lines: every row rg finds reaches
// the model, the bundle's cut around its match and saying so, and the answer stays small.
TEST_F(ToolAnswers, SearchShowsALongLineAroundItsMatch) {
  std::string bundle = "!function(){";
  while (bundle.size() < 1'500'000)
    bundle += "var a=function(b){return b*2};";
  const std::size_t match_at = bundle.size();
  bundle += "window.needle_config={debug:!1};";
  while (bundle.size() < 3'000'000)
    bundle += "var c=function(d){return d+1};";
  bundle += "}();";
  test_support::write_file(workspace / "dist" / "app.min.js", bundle);
  for (int i = 1; i <= 50; ++i)
    test_support::write_file(workspace / "src" / ("part" + std::to_string(i) + ".js"),
                             "// part " + std::to_string(i) + "\nconst value = needle_config.debug;\n");
  const std::string answer =
      ToolUser(root.path()).call(workspace, "search_files", {{"query", "needle_config"}, {"searchPath", "."}});
  const auto rg = test_support::run_program({"rg", "--fixed-strings", "--line-number", "--no-heading", "--color",
                                             "never", "needle_config", workspace.string()});
  std::string rg_relative;
  for (const auto& line : lines_of(rg.out))
    rg_relative += line.substr(workspace.string().size() + 1) + "\n";
  EXPECT_EQ(row_places(answer), row_places(rg_relative)) << answer.substr(0, 2000);
  EXPECT_EQ(row_places(answer).size(), 51u);
  EXPECT_LT(answer.size(), 20'000u);
  const auto row = answer.find("dist/app.min.js:1: ");
  ASSERT_NE(row, std::string::npos) << answer.substr(0, 2000);
  const std::string bundle_row = answer.substr(row, answer.find('\n', row) - row);
  EXPECT_NE(bundle_row.find(bundle.substr(match_at - 40, 80)), std::string::npos) << bundle_row;
  EXPECT_NE(bundle_row.find("[long line cut: "), std::string::npos) << bundle_row;
  EXPECT_NE(bundle_row.find(" of its " + std::to_string(bundle.size()) + " bytes shown"), std::string::npos)
      << bundle_row;
  EXPECT_LT(bundle_row.size(), 600u) << bundle_row;
}

// Text that is not UTF-8: a UTF-16 file with a byte-order mark is searched and read decoded, as rg and Python decode
// it; a Latin-1 file is read with U+FFFD where its bytes are not UTF-8, and the answer says so; the patch tools
// refuse both with the reason, leaving their bytes as they were.
TEST_F(ToolAnswers, TextThatIsNotUtf8IsReadAndLeftAlone) {
  const std::string text16 = "first line\nthe needle caf\u00e9 \U0001F600\n";
  std::string utf16 = "\xFF\xFE";
  for (std::size_t at = 0; at < text16.size();) {
    const auto point = [&]() -> std::uint32_t {
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text16[i]); };
      if (byte(at) < 0x80)
        return byte(at++);
      if (byte(at) < 0xE0) {
        const std::uint32_t p = (byte(at) & 0x1F) << 6 | (byte(at + 1) & 0x3F);
        at += 2;
        return p;
      }
      const std::uint32_t p =
          (byte(at) & 0x07) << 18 | (byte(at + 1) & 0x3F) << 12 | (byte(at + 2) & 0x3F) << 6 | (byte(at + 3) & 0x3F);
      at += 4;
      return p;
    }();
    auto unit = [&](std::uint32_t u) {
      utf16 += static_cast<char>(u & 0xFF);
      utf16 += static_cast<char>(u >> 8);
    };
    if (point >= 0x10000) {
      unit(0xD800 + ((point - 0x10000) >> 10));
      unit(0xDC00 + ((point - 0x10000) & 0x3FF));
    } else {
      unit(point);
    }
  }
  test_support::write_file(workspace / "notes16.txt", utf16);
  const std::string latin1 = "caf\xE9 cr\xE8me\nthe needle\n";
  test_support::write_file(workspace / "legacy.txt", latin1);
  // What Python reads of the UTF-16 file, line by line.
  const auto python = test_support::run_program(
      {"python3", "-c", "import sys; sys.stdout.write(open(sys.argv[1], encoding='utf-16').read())",
       (workspace / "notes16.txt").string()});
  ASSERT_EQ(python.out, text16);

  const auto answers =
      ToolUser(root.path())
          .run(workspace,
               {{"search_files", {{"query", "needle"}, {"searchPath", "."}}},
                {"read_file", {{"path", "notes16.txt"}}},
                {"read_file", {{"path", "legacy.txt"}}},
                {"patch_file", {{"path", "legacy.txt"}, {"search_text", "needle"}, {"replace_text", "pin"}}},
                {"patch_file", {{"path", "notes16.txt"}, {"search_text", "needle"}, {"replace_text", "pin"}}},
                {"tail_file", {{"path", "notes16.txt"}, {"lines", 1}}}});
  ASSERT_EQ(answers.size(), 6u);
  const auto rg = test_support::run_program(
      {"rg", "--fixed-strings", "--line-number", "--no-heading", "--color", "never", "needle", workspace.string()});
  std::string rg_relative;
  for (const auto& line : lines_of(rg.out))
    rg_relative += line.substr(workspace.string().size() + 1) + "\n";
  EXPECT_EQ(row_places(answers[0]), row_places(rg_relative)) << answers[0] << "\nrg:\n" << rg.out;
  EXPECT_NE(answers[0].find("notes16.txt:2: the needle caf\u00e9 \U0001F600"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find("legacy.txt:2: the needle"), std::string::npos) << answers[0];

  EXPECT_NE(answers[1].find("[Not UTF-8: this file is UTF-16 (little-endian) text with a byte-order mark, shown "
                            "decoded."),
            std::string::npos)
      << answers[1];
  EXPECT_NE(answers[1].find(" | first line\n"), std::string::npos) << answers[1];
  EXPECT_NE(answers[1].find(" | the needle caf\u00e9 \U0001F600\n"), std::string::npos) << answers[1];
  EXPECT_NE(answers[2].find("[Not UTF-8: this file is text in another encoding (such as Latin-1)"), std::string::npos)
      << answers[2];
  EXPECT_NE(answers[2].find(" | caf\uFFFD cr\uFFFDme\n"), std::string::npos) << answers[2];
  EXPECT_NE(answers[3].find("legacy.txt is not UTF-8: it is text in another encoding"), std::string::npos)
      << answers[3];
  EXPECT_NE(answers[4].find("notes16.txt is not UTF-8: it is UTF-16 (little-endian) text with a byte-order mark"),
            std::string::npos)
      << answers[4];
  EXPECT_NE(answers[5].find("2 | the needle caf\u00e9 \U0001F600"), std::string::npos) << answers[5];
  EXPECT_EQ(test_support::read_file(workspace / "legacy.txt"), latin1);
  EXPECT_EQ(test_support::read_file(workspace / "notes16.txt"), utf16);
}

// A file whose name is not UTF-8 (Latin-1 "café.txt") is listed, found and searched under the name git gives it,
// quoted with the byte in octal, and the tools take that name back: it reads and patches that very file.
TEST_F(ToolAnswers, ANameThatIsNotUtf8IsShownAsTheToolsTakeItBack) {
  const std::string name = "caf\xE9.txt";
  test_support::write_file(workspace / "docs" / name, "latin name needle\n");
  test_support::write_file(workspace / "docs" / "plain.txt", "plain\n");
  ASSERT_EQ(test_support::run_program({"git", "init", "-q", workspace.string()}).exit_code, 0);
  const auto quoted = test_support::run_program(
      {"git", "-c", "core.quotePath=true", "-C", workspace.string(), "ls-files", "--others", "docs/" + name});
  ASSERT_EQ(quoted.out, "\"docs/caf\\351.txt\"\n"); // git's own quoting of the name
  const auto answers =
      ToolUser(root.path())
          .run(workspace,
               {{"list_directory", {{"path", "docs"}}},
                {"find_files", {{"patterns", {"*.txt"}}, {"searchPath", "."}}},
                {"search_files", {{"query", "needle"}, {"searchPath", "."}}},
                {"read_file", {{"path", "\"docs/caf\\351.txt\""}}},
                {"patch_file", {{"path", "\"docs/caf\\351.txt\""}, {"search_text", "needle"}, {"replace_text", "pin"}}},
                {"read_file", {{"path", "\"../caf\\351.txt\""}}}});
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(lines_of(answers[0]), (std::set<std::string>{"[FILE] \"caf\\351.txt\"", "[FILE] plain.txt"}));
  EXPECT_EQ(lines_of(answers[1]), (std::set<std::string>{"\"docs/caf\\351.txt\"", "docs/plain.txt"}));
  EXPECT_EQ(answers[2], "\"docs/caf\\351.txt\":1: latin name needle");
  EXPECT_NE(answers[3].find(" | latin name needle\n"), std::string::npos) << answers[3];
  EXPECT_FALSE(answers[4].starts_with("Error")) << answers[4];
  EXPECT_EQ(test_support::read_file(workspace / "docs" / name), "latin name pin\n");
  // A quoted form never leads out of the folder it names: it is read as the name it spells.
  EXPECT_NE(answers[5].find("No such file"), std::string::npos) << answers[5];
  std::set<std::string> on_disk;
  for (const auto& entry : fs::directory_iterator(workspace / "docs"))
    on_disk.insert(entry.path().filename().string());
  EXPECT_EQ(on_disk, (std::set<std::string>{name, "plain.txt"}));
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

// The tests' own MCP server: a read after a write of the same server answers what the write left; a tool that
// declares it changes something, or declares nothing whatever its name, is never answered from the cache; reads
// with no write between them still are.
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
      // Names like reads, no annotations: each changes the server's state, so each call reaches it.
      {call("get_next_job"), "job 1"},
      {call("get_next_job"), "job 2"},
      {call("fetch_unread"), "unread 2"},
      {call("fetch_unread"), "unread 0"},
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

// The program's own tools change what an MCP server reads: after a file written, patched or changed by a command,
// a read of the server answers the file as it is on disk; tools that only read leave the server's cached reads.
TEST_F(ToolAnswers, McpReadsAfterTheProgramsOwnChangesAnswerWhatIsOnDisk) {
  test_support::write_file(workspace / "notes.txt", "one\n");
  ToolUser user(root.path());
  ASSERT_EQ(user.program()
                .ok("add_mcp_server",
                    {{"config",
                      json(morvane::json::to_json(test_support::stdio_config("notes", {test_support::kNotesServer})))}})
                .value("status", ""),
            "connected");
  const std::string file = fs::canonical(workspace / "notes.txt").string();
  const ToolCall read_text{"mcp__notes__read_text", {{"path", file}}};
  const ToolCall read_note{"mcp__notes__read_note", {{"name", "plan"}}};
  struct Case {
    ToolCall call;
    std::string answer; // of the server's tools; empty for the program's own
  };
  const std::vector<Case> cases = {
      {read_text, "one\n"},
      {read_note, "draft [read 1]"},
      {{"read_file", {{"path", "notes.txt"}}}, ""},
      {{"search_files", {{"query", "one"}, {"searchPath", "."}}}, ""},
      {{"git_status", json::object()}, ""},
      {read_note, "draft [read 1]"}, // the program only read: still from the cache
      {{"write_file", {{"path", "notes.txt"}, {"content", "two\n"}}}, ""},
      {read_text, "two\n"},
      {read_note, "draft [read 2]"}, // every server's cached reads went
      {{"patch_file", {{"path", "notes.txt"}, {"search_text", "two"}, {"replace_text", "patched"}}}, ""},
      {read_text, "patched\n"},
      {{"execute_command", {{"command", "printf 'three\\n' > notes.txt"}}}, ""},
      {read_text, "three\n"},
      {{"append_to_file", {{"path", "notes.txt"}, {"content", "four\n"}}}, ""},
      {read_text, "three\n\nfour\n"}, // appended after a line feed of its own
  };
  std::vector<ToolCall> calls;
  for (const auto& c : cases)
    calls.push_back(c.call);
  const auto answers = user.run(workspace, calls);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].answer.empty()) {
      EXPECT_FALSE(answers[i].starts_with("Error")) << i << " " << cases[i].call.tool << "\n" << answers[i];
      continue;
    }
    const json content = json::parse(answers[i], nullptr, false);
    const std::string shown = content.is_object() && content.contains("content")
                                  ? content["content"][0].value("text", answers[i])
                                  : answers[i];
    EXPECT_EQ(shown, cases[i].answer) << i << " " << cases[i].call.tool << "\n" << answers[i];
  }
  EXPECT_EQ(test_support::read_file(workspace / "notes.txt"), "three\n\nfour\n");
}

} // namespace
} // namespace morvane::e2e
