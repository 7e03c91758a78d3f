// The linters: both parsers on recorded and hand-made outputs, the choice of linter, real ESLint and Clippy runs on
// small projects, and the refusals on both kinds of workspace.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "both_ways.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "system/dev_tools_support.hpp"
#include "system/lint.hpp"
#include "json/write.hpp"

namespace {

namespace fs = std::filesystem;
namespace sys = morvane::commands::system;
using morvane::test_support::recorded;
using morvane::test_support::TempFolder;
using morvane::test_support::write_file;
using morvane::workspace_executor::LocalExecutor;

// Feeds recorded and made-up linter output to the two parsers, then drives sys::lint against
// projects written into temporary folders. The parser table starts no linter, so it checks how
// output is read apart from how a linter is chosen and started. LocalLint gives its tests a local
// executor rooted in a fresh workspace, while Lint repeats the refusals on each kind of workspace.
// Issues are compared as one compact JSON string, which checks their fields, their order and the
// nulls in one go.
std::string issues_json(const std::vector<sys::LintIssue>& issues) {
  return morvane::json::write_compact(issues);
}

// One row of the table: clippy selects the parser, issues is the exact JSON expected, and the two
// counts are checked separately from the list.
struct ParserCase {
  const char* name;
  bool clippy;
  std::string text;
  std::string issues;
  std::uint64_t errors;
  std::uint64_t warnings;
};

TEST(LintParsers, ReadFindingsOfBothLinters) {
  // In "eslint odd shapes" the severity is the text "2", not the number, so the finding is a
  // warning. Line -1 and column 2.0 become null, message 5 becomes an empty text, and a missing
  // filePath becomes "unknown". The bare 7 and the entry without messages add nothing, which
  // leaves 0 errors and 1 warning.
  const std::vector<ParserCase> cases{
      {"eslint recorded", false, recorded("eslint.json"),
       R"([{"severity":"error","file":"/home/dev/web/bad.js","line":1,"column":7,"message":"'unused' is assigned a value but never used.","rule":"no-unused-vars"},)"
       R"({"severity":"warning","file":"/home/dev/web/bad.js","line":2,"column":1,"message":"Unexpected console statement.","rule":"no-console"},)"
       R"({"severity":"error","file":"/home/dev/web/broken.js","line":1,"column":1,"message":"Parsing error: The keyword 'let' is reserved","rule":null}])",
       2, 1},
      {"eslint empty", false, "[]", "[]", 0, 0},
      {"eslint not json", false, "Oops! Something went wrong", "[]", 0, 0},
      {"eslint object", false, R"({"messages":[{"severity":2}]})", "[]", 0, 0},
      {"eslint odd shapes", false,
       R"([{"messages":[{"severity":"2","line":-1,"column":2.0,"message":5}]}, 7, {"filePath":"a.js"}])",
       R"([{"severity":"warning","file":"unknown","line":null,"column":null,"message":"","rule":null}])", 0, 1},
      {"clippy recorded", true, recorded("clippy.jsonl"),
       R"([{"severity":"warning","file":"src/lib.rs","line":2,"column":null,"message":"unused variable: `unused`","rule":null},)"
       R"({"severity":"warning","file":"src/lib.rs","line":3,"column":null,"message":"unneeded `return` statement","rule":null},)"
       R"({"severity":"warning","file":"unknown","line":null,"column":null,"message":"2 warnings emitted","rule":null}])",
       0, 3},
      {"clippy levels", true,
       "not json\n"
       R"({"reason":"compiler-message","message":{"level":"error","message":"boom","spans":[{"file_name":"a.rs","line_start":4}]}})"
       "\n"
       R"({"message":{"level":"note","spans":[7]}})"
       "\n"
       R"({"message":"text"})"
       "\n"
       R"({"message":{"level":3,"message":"m","spans":[]}})",
       R"([{"severity":"error","file":"a.rs","line":4,"column":null,"message":"boom","rule":null},)"
       R"({"severity":"note","file":"unknown","line":null,"column":null,"message":"","rule":null},)"
       R"({"severity":"warning","file":"unknown","line":null,"column":null,"message":"m","rule":null}])",
       1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clippy text is read line by line: in "clippy levels" the line that is not JSON and the one
    // whose message is plain text are skipped, and the three others still yield issues.
    const auto parsed = c.clippy ? sys::parse_clippy_output(c.text) : sys::parse_eslint_output(c.text);
    EXPECT_EQ(issues_json(parsed.issues), c.issues);
    EXPECT_EQ(parsed.error_count, c.errors);
    // Whatever is not an error counts here, notes included. "clippy levels" has one error, one
    // note and one numeric level, giving 1 and 2; the recorded run's closing "2 warnings emitted"
    // is counted too, giving 3.
    EXPECT_EQ(parsed.warning_count, c.warnings);
  }
}

class LocalLint : public ::testing::Test {
protected:
  TempFolder workspace{"morvane-lint"};
  morvane::test_support::OfflineNpm npm;
  morvane::test_support::DebianToolsFirst tools;
  // Built from the workspace's path, so it has to stay declared after workspace: members are
  // initialised in declaration order.
  LocalExecutor executor{workspace.path().string()};
  fs::path at(const std::string& name) const { return workspace.path() / name; }
};

// Which linter runs is read from the project; the linters themselves fail quickly here (no ESLint installed, no
// crate at the top), which the result's "linter" still names.
TEST_F(LocalLint, ChoosesTheLinterFromTheProject) {
  // The outcome is the chosen linter's name, or the error message when none could be chosen.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"native crate wins over package.json",
       {"package.json", std::string(sys::NATIVE_PROJECT_DIR) + "/Cargo.toml"},
       "clippy"},
      {"native folder without a crate", {"package.json", std::string(sys::NATIVE_PROJECT_DIR) + "/README"}, "eslint"},
      {"top-level crate only",
       {"Cargo.toml"},
       "Could not auto-detect linter. Please specify 'linter' ('eslint' or 'clippy')."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, so files written for one row cannot sway the detection
    // in the next.
    const fs::path project = at(c.name);
    for (const auto& file : c.files)
      write_file(project / file, "{}");
    // Relative to the workspace, never to this process's folder.
    auto result = sys::lint(sys::LintArgs{c.name, std::nullopt, std::nullopt}, executor);
    // A linter that was chosen but failed still gives a result; only a failed choice ends in an
    // error here.
    EXPECT_EQ(result ? result->linter : result.error().message, c.outcome);
  }
}

class Lint : public morvane::test_support::BothWays {};
MORVANE_BOTH_WAYS(Lint);

TEST_P(Lint, RefusalsAndStartFailures) {
  write_file(at("package.json"), "{}");
  struct Case {
    sys::LintArgs args;
    std::string error;
    // Over SSH, where the reason is the host's own: the start of the text.
    std::string over_ssh;
  };
  // Linter names are case-sensitive, hence the refusal of "ESLint". The folder "missing" fails in
  // two ways: with clippy named the start itself fails, while without a name detection finds no
  // project and nothing is started.
  const std::vector<Case> cases{
      {{std::nullopt, "ESLint", std::nullopt}, "Unknown linter: 'ESLint'. Supported: eslint, clippy"},
      {{std::nullopt, std::nullopt, std::vector<std::string>{"src/a.js", "--fix"}},
       "File argument '--fix' begins with '-' and would be read as an option; write it as ./--fix"},
      {{"missing", "clippy", std::nullopt},
       "Failed to run clippy: No such file or directory (os error 2). Is cargo installed?",
       "Failed to run clippy: "},
      {{"missing", std::nullopt, std::nullopt},
       "Could not auto-detect linter. Please specify 'linter' ('eslint' or 'clippy')."},
  };
  for (const auto& c : cases) {
    auto result = sys::lint(c.args, *executor);
    // Stops at the first unexpected success, since error() below may only be read when there is no
    // value.
    ASSERT_FALSE(result.has_value());
    // Rows without an over_ssh text must give the same message on both kinds of workspace.
    if (here() || c.over_ssh.empty())
      EXPECT_EQ(result.error().message, c.error);
    else
      EXPECT_TRUE(result.error().message.starts_with(c.over_ssh) &&
                  result.error().message.ends_with("Is cargo installed?"))
          << result.error().message;
  }
}

TEST_F(LocalLint, NpxNeverFetchesAMissingLinter) {
  // npm keeps its cache under HOME by default, so a package fetched by npx would show up inside
  // the workspace, where the last check looks for it.
  morvane::test_support::ScopedEnv home{"HOME", workspace.path().c_str()};
  write_file(at("package.json"), R"({"name":"bare"})");
  auto result = sys::lint(sys::LintArgs{}, executor);
  // A missing ESLint is no error of the call: the result has no issues, and npm's complaint is
  // found in its output.
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->linter, "eslint");
  EXPECT_TRUE(result->issues.empty());
  EXPECT_TRUE(morvane::test_support::has_npm_error(result->output)) << result->output;
  EXPECT_FALSE(fs::exists(at("node_modules")));
  EXPECT_FALSE(fs::exists(at(".npm/_npx")));
}

TEST_F(LocalLint, RealEslintRun) {
  morvane::test_support::write_js_project(workspace.path());
  write_file(at("src/bad.js"), "const unused = 1;\nconsole.log(\"x\");\n");
  write_file(at("src/good.js"), "export const used = 1;\n");
  // "src/.." leads back to the workspace through a folder that must exist, so the sources are
  // written first. The file arguments are relative to the resulting folder.
  auto result =
      sys::lint(sys::LintArgs{"src/..", "eslint", std::vector<std::string>{"src/bad.js", "src/good.js"}}, executor);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->error_count, 1U);
  EXPECT_EQ(result->warning_count, 1U);
  ASSERT_EQ(result->issues.size(), 2U);
  EXPECT_EQ(result->issues[0].rule, "no-unused-vars");
  // ESLint reports absolute paths with links resolved, hence canonical: the temporary folder may
  // itself be reached through a link.
  EXPECT_EQ(result->issues[0].file, fs::canonical(at("src/bad.js")).string());
  EXPECT_TRUE(result->output.starts_with("[{")) << result->output;
}

TEST_F(LocalLint, RealClippyRunOnACrateWithoutDependencies) {
  morvane::test_support::write_crate(at("crate"));
  // With an empty root there is no workspace to resolve against, so the crate is given by its
  // absolute path.
  LocalExecutor rootless("");
  auto result = sys::lint(sys::LintArgs{at("crate").string(), "clippy", std::nullopt}, rootless);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->error_count, 0U);
  EXPECT_EQ(result->warning_count, 3U) << result->output;
  ASSERT_FALSE(result->issues.empty());
  // Cargo names files relative to the crate, unlike the absolute paths in the ESLint run.
  EXPECT_EQ(result->issues[0].file, "src/lib.rs");
  EXPECT_EQ(result->issues[0].line, 2U);
}

} // namespace
