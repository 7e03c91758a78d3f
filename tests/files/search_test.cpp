// The listing, search and find operations on temporary folders: what they show of each file and in which order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "files/filesystem.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "workspace/ignore.hpp"

namespace morvane::commands::filesystem {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;
using workspace_executor::walk_files;

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty())
      lines.insert(line);
  return lines;
}

void put(const fs::path& path, const std::string& text = "x\n") {
  test_support::write_file(path, text);
}

class Operations : public ::testing::Test {
protected:
  TempFolder temp{"morvane-search"};
  std::string ws = (temp.path() / "ws").string();
  void SetUp() override { fs::create_directories(ws); }
  std::string search(const std::string& query, const std::string& where) { return *search_files(ws, {query, where}); }
  std::set<std::string> find(std::vector<std::string> patterns, const std::string& where = ".") {
    return lines_of(*find_files(ws, {std::move(patterns), where}));
  }
};

TEST_F(Operations, ListDirectory) {
  put(ws + "/folder/inner.txt");
  put(ws + "/file.txt");
  fs::create_directory_symlink(ws + "/folder", ws + "/link");
  const auto out = *list_directory(ws, {""});
  EXPECT_EQ(lines_of(out), (std::set<std::string>{"[DIR] folder", "[FILE] file.txt", "[FILE] link"}));
  EXPECT_FALSE(out.ends_with("\n"));
  fs::create_directory(ws + "/empty");
  EXPECT_EQ(*list_directory(ws, {"empty"}), "");
  EXPECT_EQ(list_directory(ws, {"file.txt"}).error().message, "Not a directory (os error 20)");
  EXPECT_EQ(list_directory(ws, {"none"}).error().message, "No such file or directory (os error 2)");
}

TEST_F(Operations, SearchFiles) {
  put(ws + "/sub/code.txt", "alpha\n  needle here  \nbeta needle\n");
  put(ws + "/.env", "needle=1\n");
  put(ws + "/.github/ci.yml", "run: needle\n");
  put(ws + "/latin1.txt", "needle \xE9\n");
  EXPECT_EQ(lines_of(search("needle", ".")),
            (std::set<std::string>{"sub/code.txt:2: needle here", "sub/code.txt:3: beta needle", ".env:1: needle=1",
                                   ".github/ci.yml:1: run: needle", "latin1.txt:1: needle \uFFFD"}));
  // Paths stay relative to the workspace, not to the search folder.
  EXPECT_EQ(search("alpha", "sub"), "sub/code.txt:1: alpha");
  EXPECT_EQ(search("absent", "sub"), "No matches found for \"absent\" in sub");
  EXPECT_EQ(search("x", "missing"), "No matches found for \"x\" in missing");

  // Ignored inside a repository, searched outside one.
  put(ws + "/.gitignore", "ignored.txt\n");
  put(ws + "/ignored.txt", "needle2\n");
  EXPECT_EQ(search("needle2", "."), "ignored.txt:1: needle2");
  fs::create_directory(ws + "/.git");
  EXPECT_EQ(search("needle2", "."), "No matches found for \"needle2\" in .");

  // An empty query matches every line, 100 rows at most, and a last line says that there are more.
  std::string many;
  for (int i = 0; i < 150; ++i)
    many += "row\n";
  put(ws + "/many.txt", many);
  const std::string notice =
      "[Showing the first 100 matching lines; there are more. Search a narrower folder or a longer text to see the "
      "rest.]";
  EXPECT_EQ(lines_of(search("", "many.txt")).size(), 101u);
  EXPECT_TRUE(search("", "many.txt").starts_with("many.txt:1: row\nmany.txt:2: row\n"));
  EXPECT_TRUE(search("", "many.txt").ends_with("many.txt:100: row\n" + notice));
  const auto rows = search("row", ".");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 100);
  EXPECT_TRUE(rows.ends_with(notice));

  // A folder outside the workspace shows full paths.
  put(temp.path() / "outside/o.txt", "needle3\n");
  EXPECT_EQ(search("needle3", "../outside"), ws + "/../outside/o.txt:1: needle3");
}

// Files are searched side by side; the rows still come in the walk's order, file after file, and stop at 100.
TEST_F(Operations, SearchFilesGivesTheWalksOrderOverManyFiles) {
  for (int i = 0; i < 400; ++i) {
    std::string text(static_cast<std::size_t>(i % 7), '\n');
    if (i % 3 != 0) // every third file holds no match
      text += "x needle " + std::to_string(i) + "\n";
    put(ws + "/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt", text + std::string(i % 11, 'y'));
  }
  std::string expected;
  int rows = 0;
  walk_files(ws, [&](const std::string& path) {
    const std::string name = path.substr(ws.size() + 1);
    const int i = std::stoi(name.substr(name.find("/f") + 2));
    if (i % 3 != 0) {
      expected += (rows ? "\n" : "") + name + ":" + std::to_string(i % 7 + 1) + ": x needle " + std::to_string(i);
      ++rows;
    }
    return rows < 100;
  });
  expected += "\n[Showing the first 100 matching lines; there are more. Search a narrower folder or a longer text to "
              "see the rest.]";
  EXPECT_EQ(search("needle", "."), expected);
}

// A long walk with few matches far apart: every file is searched, and the rows still come in the walk's order.
TEST_F(Operations, SearchFilesKeepsTheWalksOrderOverALongWalk) {
  for (int i = 0; i < 1500; ++i)
    put(ws + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
        i % 97 == 5 ? "a\nneedle " + std::to_string(i) + "\n" : "nothing here\n");
  std::string expected;
  walk_files(ws, [&](const std::string& path) {
    const std::string name = path.substr(ws.size() + 1);
    const int i = std::stoi(name.substr(name.find("/f") + 2));
    if (i % 97 == 5)
      expected += (expected.empty() ? "" : "\n") + name + ":2: needle " + std::to_string(i);
    return true;
  });
  for (int round = 0; round < 5; ++round)
    EXPECT_EQ(search("needle", "."), expected);
}

TEST_F(Operations, FindFiles) {
  for (const char* name : {"README.md", "docs/guide.md", "docs/deep/x.md", "src/main.c", "src/main.h", "Makefile"})
    put(ws + "/" + name);
  EXPECT_EQ(find({"*.md"}), (std::set<std::string>{"README.md", "docs/guide.md", "docs/deep/x.md"}));
  EXPECT_EQ(find({"main.c"}), std::set<std::string>{});
  EXPECT_EQ(find({"Makefile"}), std::set<std::string>{"Makefile"});
  EXPECT_EQ(find({"src/main.[ch]"}), (std::set<std::string>{"src/main.c", "src/main.h"}));
  EXPECT_EQ(find({"(unclosed", "src/*", "*.md"}, "src"), (std::set<std::string>{"src/main.c", "src/main.h"}));
  EXPECT_EQ(find({"(?=lookahead)", "Make?file", "Makef?le"}), std::set<std::string>{"Makefile"});
  put(temp.path() / "outside/o.md");
  EXPECT_EQ(*find_files(ws, {{"*"}, "../outside"}), "");
}

// Patterns of stars and plain characters, on names that start, end or repeat what a star must skip, on characters
// past ASCII, and on a name with a line feed, which a star passes as a shell's does (the name is listed as it is, so
// it reads as two lines here).
TEST_F(Operations, FindFilesWithStarPatterns) {
  for (const char* name : {"a.c", "a.c.c", "b/a.cc", "ab", "b/x-y_z.c", "é.c", "d/é/f.txt", "line\nfeed.c"})
    put(ws + "/" + name);
  const struct {
    std::vector<std::string> patterns;
    std::set<std::string> found;
  } kCases[] = {
      {{"*.c"}, {"a.c", "a.c.c", "b/x-y_z.c", "é.c", "line", "feed.c"}},
      {{"*.c*"}, {"a.c", "a.c.c", "b/a.cc", "b/x-y_z.c", "é.c", "line", "feed.c"}},
      {{"a*"}, {"a.c", "a.c.c", "ab"}},
      {{"*a*c"}, {"a.c", "a.c.c", "b/a.cc"}},
      {{"**"}, {"a.c", "a.c.c", "b/a.cc", "ab", "b/x-y_z.c", "é.c", "d/é/f.txt", "line", "feed.c"}},
      {{"*/*/*"}, {"d/é/f.txt"}},
      {{"b/*_z.c", "ab"}, {"ab", "b/x-y_z.c"}},
      {{"line*"}, {"line", "feed.c"}},
      {{"line?feed.c"}, {"line", "feed.c"}},
      {{"*.C", "a"}, {}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(find(c.patterns), c.found) << ::testing::PrintToString(c.patterns);
}

} // namespace
} // namespace morvane::commands::filesystem
