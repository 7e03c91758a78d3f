// The text patches as a scripted model uses them in a run of the headless program: the model reads a file's lines
// without their carriage returns, so its search texts have bare line feeds, and a file with "\r\n" line ends must
// still match them and keep its line ends.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "support/tool_user.hpp"

namespace {

namespace fs = std::filesystem;
using morvane::test_support::read_file;
using morvane::test_support::ToolCall;
using morvane::test_support::ToolUser;
using morvane::test_support::write_file;
using nlohmann::json;

// Checks that text patches match across line end styles. Every case writes its own file, all the
// calls go through a single scripted run, and then each file's bytes and each answer are compared
// by index. Since no two cases share a file, one patch cannot affect another's result.
constexpr const char* kNotFound = "Error: The exact search_text was not found in the file.";

TEST(PatchThroughTheModel, SearchTextsMatchLineEndsAsTheReaderShowedThem) {
  morvane::test_support::TempFolder root{"morvane-patch-model"};
  const fs::path workspace = root.path() / "workspace";
  const std::string crlf = "alpha\r\nbeta\r\ngamma\r\n";
  // The file's bytes before and after the call; a refused case expects the same bytes in both.
  struct Case {
    std::string name;
    std::string before;
    ToolCall call;
    std::string after;
    bool refused = false;
  };
  auto patch = [](const std::string& file, const std::string& search, const std::string& replace) {
    return ToolCall{"patch_file", {{"path", file}, {"search_text", search}, {"replace_text", replace}}};
  };
  // "leading" starts its search with a bare line feed, which must take in the carriage return
  // before it, or a stray one would remain. "written" already has "\r\n" and must not get it
  // doubled. "twice" replaces both matches. "mixed" turns the bare line feed after b into "\r\n",
  // while "plain" gains no carriage returns. "absent" names two lines that are not adjacent, so
  // nothing may match.
  const std::vector<Case> cases = {
      {"lines.txt", crlf, patch("lines.txt", "alpha\nbeta", "one\ntwo"), "one\r\ntwo\r\ngamma\r\n"},
      {"added.txt", crlf, patch("added.txt", "beta", "beta\nbeta two"), "alpha\r\nbeta\r\nbeta two\r\ngamma\r\n"},
      {"leading.txt", crlf, patch("leading.txt", "\nbeta\n", "\nBETA\n"), "alpha\r\nBETA\r\ngamma\r\n"},
      {"written.txt", crlf, patch("written.txt", "alpha\r\nbeta", "A\r\nB"), "A\r\nB\r\ngamma\r\n"},
      {"twice.txt", "x\r\ny\r\nx\r\ny\r\n", patch("twice.txt", "x\ny", "z"), "z\r\nz\r\n"},
      {"mixed.txt", "a\r\nb\nc\r\n", patch("mixed.txt", "a\nb\nc", "x\ny\nz"), "x\r\ny\r\nz\r\n"},
      {"plain.txt", "a\nb\n", patch("plain.txt", "a\nb", "x\ny"), "x\ny\n"},
      {"absent.txt", crlf, patch("absent.txt", "alpha\ngamma", "no"), crlf, true},
      {"bulk.txt",
       crlf,
       {"bulk_patch_file",
        {{"path", "bulk.txt"},
         {"edits",
          {{{"search_text", "alpha\nbeta"}, {"replace_text", "A\nB"}},
           {{"search_text", "gamma"}, {"replace_text", "G"}}}}}},
       "A\r\nB\r\nG\r\n"},
  };
  std::vector<ToolCall> calls;
  for (const auto& c : cases) {
    // The files must be in place before the run starts, because the patches are applied during it.
    write_file(workspace / c.name, c.before);
    calls.push_back(c.call);
  }
  ToolUser user(root.path());
  const auto results = user.run(workspace, calls);
  // Stops here if an answer is lacking, as the loop reads results by the index of the case.
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file(workspace / c.name), c.after);
    // A refusal must be exactly the error object, with no other field; a success is recognised by
    // the "@@" of its diff.
    if (c.refused)
      EXPECT_EQ(json::parse(results[k]), json({{"error", kNotFound}}));
    else
      EXPECT_NE(results[k].find("@@"), std::string::npos) << results[k];
  }
}

} // namespace
