// Code metrics on generated trees: line classes per language, the skipped folders, the exact extensions, the
// size and file bounds.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "system/code_metrics.hpp"
#include "json/write.hpp"

namespace {

namespace fs = std::filesystem;
namespace sys = morvane::commands::system;
using morvane::test_support::TempFolder;
using morvane::test_support::write_file;

class CodeMetrics : public ::testing::Test {
protected:
  TempFolder workspace{"morvane-metrics"};
  fs::path at(const std::string& name) const { return workspace.path() / name; }
  // Resolves a path against the test's workspace and gives either the compact JSON or the error
  // message, so one string comparison covers both outcomes.
  std::string metrics(const std::string& path) {
    auto result = sys::code_metrics(path, workspace.path().string());
    return result ? morvane::json::write_compact(*result) : result.error().message;
  }
};

// Six files count, with 5 + 2 + 3 + 0 + 2 + 1 = 13 lines. The C file has two code lines, one
// comment and two blanks, since a trailing comment leaves its line as code and a line of spaces is
// blank. The hidden TypeScript file counts, and so does the empty Rust file, with no lines.
TEST_F(CodeMetrics, CountsATree) {
  write_file(at("p/src/main.c"), "int x = 1; // set\n  // only a comment\n\n   \nint y;\n");
  write_file(at("p/src/crlf.py"), "# c\r\n\r\nx = 1\r\n");
  write_file(at("p/conf.toml"), "# toml has no # comments here\nkey = 1\n");
  write_file(at("p/empty.rs"), "");
  write_file(at("p/page.html"), "<!-- c -->\n<p>\n");
  write_file(at("p/main.RS"), "fn main() {}\n");
  write_file(at("p/tmp"), "a file named tmp\n");
  write_file(at("p/notes.txt"), "unlisted\n");
  // A lone 0xE9 byte is not valid UTF-8, and this file is absent from the totals.
  write_file(at("p/latin1.js"), "var s = '\xe9';\n");
  write_file(at("p/.hidden.ts"), "let a = 1;\n");
  // One byte over the limit is enough to leave the file out.
  write_file(at("p/big.json"), std::string(sys::kMetricsFileSizeLimit + 1, ' '));
  for (const char* skipped : {"node_modules", "build", ".git", "target", "tmp2/tmp", "x/__pycache__", ".venv"})
    write_file(at("p") / skipped / "skip.js", "var skipped;\n");
  // Following this link would count the C and Python files twice.
  fs::create_directory_symlink(at("p/src"), at("p/link"));

  EXPECT_EQ(metrics("p"),
            R"({"totalFiles":6,"totalLines":13,"codeLines":7,"commentLines":3,"blankLines":3,)"
            R"("languages":{"C":{"files":1,"lines":5},"HTML":{"files":1,"lines":2},"Python":{"files":1,"lines":3},)"
            R"("Rust":{"files":1,"lines":0},"TOML":{"files":1,"lines":2},"TypeScript":{"files":1,"lines":1}}})");
  EXPECT_EQ(metrics("p/src/crlf.py"), R"({"totalFiles":1,"totalLines":3,"codeLines":1,"commentLines":1,"blankLines":1,)"
                                      R"("languages":{"Python":{"files":1,"lines":3}}})");
  const std::string nothing =
      R"({"totalFiles":0,"totalLines":0,"codeLines":0,"commentLines":0,"blankLines":0,"languages":{}})";
  // A skipped folder gives nothing even when it is asked for directly, and the absolute path with
  // a trailing slash below gives the same.
  EXPECT_EQ(metrics("p/build"), nothing);
  EXPECT_EQ(metrics((at("p") / "build/").string()), nothing);
  EXPECT_EQ(metrics("missing/dir"), "Path not found: missing/dir");
}

// Spreads 10,050 files over eleven folders, numbered 0 to 10 by i / 1000, so the limit has to hold
// across the whole walk and not per folder.
TEST_F(CodeMetrics, StopsAtTenThousandFiles) {
  for (int i = 0; i < 10'050; ++i)
    write_file(at("many") / std::to_string(i / 1000) / (std::to_string(i) + ".sh"), "echo\n");
  auto result = sys::code_metrics("many", workspace.path().string());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->total_files, sys::kMetricsFileLimit);
  // Each file holds one line, so the line count must equal the number of files counted.
  EXPECT_EQ(result->languages.at("Shell").lines, sys::kMetricsFileLimit);
}

} // namespace
