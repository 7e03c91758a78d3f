// The ignore-aware walk against ripgrep and git, and the listing, search and find operations built on it. Fixture
// trees, repositories and a fixture HOME (for the global excludes file) are made in temporary folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "files/filesystem.hpp"
#include "files/ignore.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace morvane::commands::filesystem {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempFolder;

// Collects the command's standard output only. The exit status is dropped, and a pipe that cannot
// be opened gives an empty string, so a missing tool looks the same as a tool that printed
// nothing.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

// Single quotes keep spaces and other shell characters literal. The text must hold no single quote
// itself, as that would end the quoting early.
std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

// Order, duplicates and blank lines are lost in the set, so comparisons through it check which
// lines are there, not how they are arranged.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty())
      lines.insert(line);
  return lines;
}

std::set<std::string> walked(const fs::path& root) {
  std::set<std::string> files;
  const std::string prefix = root.string() + "/";
  // Every path handed over must start with the root as spelled here, since the prefix is cut by
  // length alone. Returning true keeps the walk going.
  walk_files(root.string(), [&](const std::string& path) {
    files.insert(path.substr(prefix.size()));
    return true;
  });
  return files;
}

void put(const fs::path& path, const std::string& text = "x\n") {
  test_support::write_file(path, text);
}

// A repository with most of gitignore's pattern forms, nested rules, the exclude file and the global file.
class WalkFixture : public ::testing::Test {
protected:
  // Must stay ahead of home and repo: members are initialised in declaration order and both are
  // built from its path.
  TempFolder temp{"morvane-walk"};
  fs::path home = temp.path() / "home";
  fs::path repo = temp.path() / "repo";
  ScopedEnv home_env{"HOME", nullptr};
  // Git and ripgrep look for the global excludes under XDG_CONFIG_HOME before they try .config in
  // HOME, so a value from the developer's shell would hide the fixture's file.
  ScopedEnv xdg_env{"XDG_CONFIG_HOME", nullptr};

  void SetUp() override {
    ::setenv("HOME", home.c_str(), 1);
    // The weakest rules of the tree. A name without a slash matches at any depth, so
    // sub/global.txt is ignored as well.
    put(home / ".config/git/ignore", "global.txt\n*.glob\n");
    fs::create_directories(repo);
    run("git -C " + quoted(repo.string()) + " init -q");
    put(repo / ".git/info/exclude", "excluded.txt\n");
    put(repo / ".gitignore", "# comment\n*.log\n!keep.log\nbuild/\n/rootonly.txt\ndocs/**/*.tmp\n**/cache\n"
                             "a/b/c.txt\n[abc]x.txt\n\\#hash.txt\ntrailing.txt   \nnested/**\n!nested/back.txt\n"
                             "*.glob\n!reinclude.glob\n");
    // Most rules get a file they catch and a near miss: ax.txt against dx.txt, docs/c.tmp against
    // other/c.tmp, one.glob against reinclude.glob.
    for (const char* name : {"main.c",
                             "x.log",
                             "keep.log",
                             "build/out.o",
                             "sub/build/o2.o",
                             "rootonly.txt",
                             "sub/rootonly.txt",
                             "docs/a/b/c.tmp",
                             "docs/c.tmp",
                             "other/c.tmp",
                             "deep/er/cache/f",
                             "cache/g",
                             "a/b/c.txt",
                             "z/a/b/c.txt",
                             "ax.txt",
                             "dx.txt",
                             "#hash.txt",
                             "trailing.txt",
                             "nested/in.txt",
                             "nested/back.txt",
                             "global.txt",
                             "sub/global.txt",
                             "excluded.txt",
                             "sub/excluded.txt",
                             "one.glob",
                             "reinclude.glob",
                             ".env",
                             ".github/workflows/ci.yml",
                             "sub/inner.log",
                             "sub/local/l.txt",
                             "sub/kept.txt",
                             "sub/x.bak",
                             "sub/deeper/y.bak",
                             "sub/deeper/keep.bak"})
      put(repo / name);
    // A nested file outranks the ones above it: sub/inner.log comes back although the root ignores
    // *.log.
    put(repo / "sub/.gitignore", "!inner.log\nlocal/\n*.bak\n");
    // One level further down, keep.bak is restored while y.bak stays ignored by the *.bak rule in
    // sub.
    put(repo / "sub/deeper/.gitignore", "!keep.bak\n");
    // Neither link may show up in a walk, and the folder link must not be entered, or the files of
    // sub would be listed twice.
    fs::create_directory_symlink(repo / "sub", repo / "link_to_sub");
    fs::create_symlink(repo / "main.c", repo / "link.c");
  }
};

TEST_F(WalkFixture, GivesRipgrepsFileSet) {
  // Running from inside the folder makes ripgrep print paths relative to it, the form that walked
  // gives.
  const auto expected =
      lines_of(run("cd " + quoted(repo.string()) + " && rg --files --hidden --no-follow 2>/dev/null"));
  // Without this, a machine lacking ripgrep would give an empty expected set, which a walk that
  // finds nothing would match.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(walked(repo), expected);
  // A search folder inside the repository still sees the rules above it.
  const auto inner = lines_of(run("cd " + quoted((repo / "sub").string()) + " && rg --files --hidden --no-follow"));
  // Rules from above keep their own anchor: /rootonly.txt belongs to the repository root, so the
  // rootonly.txt directly in this search folder is still listed.
  EXPECT_EQ(walked(repo / "sub"), inner);
}

// Without hidden entries the walk gives ripgrep's default file set; `walk_admits` says yes to exactly the files the
// walk reaches, so a watcher that asks it about single paths admits what a walk would.
TEST_F(WalkFixture, WithoutHiddenEntriesGivesRipgrepsDefaultSetAndAdmitsWhatItWalks) {
  std::set<std::string> hidden_skipped;
  const std::string prefix = repo.string() + "/";
  // Spelled out instead of calling walked, which passes no options.
  walk_files(repo.string(),
             [&](const std::string& path) {
               hidden_skipped.insert(path.substr(prefix.size()));
               return true;
             },
             {.skip_hidden = true});
  EXPECT_EQ(hidden_skipped, lines_of(run("cd " + quoted(repo.string()) + " && rg --files --no-follow 2>/dev/null")));
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
    // Purely textual on purpose: fs::relative resolves links and would turn link_to_sub into sub,
    // so the link itself would never be asked about.
    const std::string relative = it->path().lexically_relative(repo).string();
    if (relative == ".git") {
      // Keeps the iterator out of the folder; the continue alone would only skip this one entry.
      it.disable_recursion_pending();
      continue;
    }
    // Real folders are not files a walk could give. A link to a folder also counts as a directory
    // here, so the second test lets it through to be checked as not admitted.
    if (it->is_directory() && !it->is_symlink())
      continue;
    // Comparing the two answers catches both errors: admitting a file the walk skips and refusing
    // one it gives.
    EXPECT_EQ(walk_admits(repo.string(), relative, {.skip_hidden = true}), hidden_skipped.contains(relative))
        << relative;
  }
  // A path that no longer exists is judged by its names.
  EXPECT_TRUE(walk_admits(repo.string(), "gone/main.c", {.skip_hidden = true}));
  EXPECT_FALSE(walk_admits(repo.string(), "gone/x.log", {.skip_hidden = true}));
  // One hidden folder anywhere in the path is enough, even when the file's own name is plain.
  EXPECT_FALSE(walk_admits(repo.string(), ".gone/main.c", {.skip_hidden = true}));
  // The same file is admitted as sub/kept.txt, but the walk never goes through a link, so this
  // spelling is refused.
  EXPECT_FALSE(walk_admits(repo.string(), "link_to_sub/kept.txt", {.skip_hidden = true}));
}

// A second judge, independent of ripgrep: all regular files minus those git calls ignored must
// equal what the walk gives.
TEST_F(WalkFixture, AgreesWithGitCheckIgnore) {
  std::string all;
  std::set<std::string> every;
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), repo).string();
    if (relative == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows links, so link.c would pass without the second test.
    if (it->is_regular_file() && !it->is_symlink())
      every.insert(relative), all += relative + "\n";
  }
  // The pipe in run only reads, so git gets its input from a file. It lies outside the repository
  // and cannot turn up in the walk.
  test_support::write_file(temp.path() / "paths", all);
  // Git prints back just the ignored paths; --no-index makes it judge by the rules without
  // consulting the index.
  const auto ignored = lines_of(run("cd " + quoted(repo.string()) + " && git check-ignore --no-index --stdin < " +
                                    quoted((temp.path() / "paths").string())));
  ASSERT_FALSE(ignored.empty());
  std::set<std::string> kept;
  // The walk includes hidden entries and so lists git's own files, which the loop above left out.
  for (const auto& path : walked(repo))
    if (!path.starts_with(".git/"))
      kept.insert(path);
  std::set<std::string> expected;
  // Needs both ranges sorted, which std::set guarantees.
  std::set_difference(every.begin(), every.end(), ignored.begin(), ignored.end(),
                      std::inserter(expected, expected.begin()));
  EXPECT_EQ(kept, expected);
}

// Relies on the temporary folder not lying inside a repository, where plain/.gitignore would take
// effect and drop a.txt.
TEST(Walk, GitFilesApplyOnlyInsideRepositoriesAndDotIgnoreEverywhere) {
  TempFolder temp("morvane-walk-plain");
  const auto root = temp.path();
  put(root / "plain/.gitignore", "*.txt\n");
  put(root / "plain/.ignore", "hidden_by_ignore.md\n");
  put(root / "plain/a.txt");
  put(root / "plain/hidden_by_ignore.md");
  put(root / "plain/b.md");
  put(root / "repo/.gitignore", "*.txt\n");
  // .ignore outranks .gitignore in the same folder, so wanted.txt returns while a.txt stays out.
  put(root / "repo/.ignore", "!wanted.txt\n");
  // An empty .git folder is enough to mark a repository, and it adds no files to the expected set.
  fs::create_directories(root / "repo/.git");
  put(root / "repo/a.txt");
  put(root / "repo/wanted.txt");
  const std::set<std::string> expected{"plain/.gitignore", "plain/.ignore", "plain/a.txt",    "plain/b.md",
                                       "repo/.gitignore",  "repo/.ignore",  "repo/wanted.txt"};
  EXPECT_EQ(walked(root), expected);
  EXPECT_EQ(lines_of(run("cd " + quoted(root.string()) + " && rg --files --hidden --no-follow")), expected);
}

TEST(Wildmatch, GitPatternForms) {
  struct Case {
    const char *pattern, *text;
    bool match;
  } cases[] = {
      {"*.c", "a.c", true},
      {"*.c", "d/a.c", false},
      {"**/a", "x/y/a", true},
      {"**/a", "a", true},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a**b", "axb", true},
      {"a**b", "a/b", false},
      {"?", "/", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a]x", "bx", true},
      {"[[:digit:]]", "5", true},
      {"[]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[unclosed", "[unclosed", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildmatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

class Operations : public ::testing::Test {
protected:
  TempFolder temp{"morvane-search"};
  // One level below the temporary folder, so that tests can put files beside the workspace and
  // reach them through "..".
  std::string ws = (temp.path() / "ws").string();
  void SetUp() override { fs::create_directories(ws); }
  // Dereferences the result without a check, so it suits only searches expected to succeed; find
  // does the same.
  std::string search(const std::string& query, const std::string& where) { return *search_files(ws, {query, where}); }
  std::set<std::string> find(std::vector<std::string> patterns, const std::string& where = ".") {
    return lines_of(*find_files(ws, {std::move(patterns), where}));
  }
};

TEST_F(Operations, ListDirectory) {
  put(ws + "/folder/inner.txt");
  put(ws + "/file.txt");
  fs::create_directory_symlink(ws + "/folder", ws + "/link");
  // An empty path stands for the workspace itself.
  const auto out = *list_directory(ws, {""});
  // The link is listed as a file although it points to a folder: entries are judged without
  // following them.
  EXPECT_EQ(lines_of(out), (std::set<std::string>{"[DIR] folder", "[FILE] file.txt", "[FILE] link"}));
  EXPECT_FALSE(out.ends_with("\n"));
  fs::create_directory(ws + "/empty");
  // An empty folder is a success with empty text, unlike the two failures below.
  EXPECT_EQ(*list_directory(ws, {"empty"}), "");
  EXPECT_EQ(list_directory(ws, {"file.txt"}).error().message, "Not a directory (os error 20)");
  EXPECT_EQ(list_directory(ws, {"none"}).error().message, "No such file or directory (os error 2)");
}

TEST_F(Operations, SearchFiles) {
  put(ws + "/sub/code.txt", "alpha\n  needle here  \nbeta needle\n");
  put(ws + "/.env", "needle=1\n");
  put(ws + "/.github/ci.yml", "run: needle\n");
  // A lone E9 byte is not valid UTF-8. The file holds the word but is absent from the expected
  // rows.
  put(ws + "/latin1.txt", "needle \xE9\n");
  // Line numbers start at 1 and the matched line is trimmed at both ends.
  EXPECT_EQ(lines_of(search("needle", ".")),
            (std::set<std::string>{"sub/code.txt:2: needle here", "sub/code.txt:3: beta needle", ".env:1: needle=1",
                                   ".github/ci.yml:1: run: needle"}));
  // Paths stay relative to the workspace, not to the search folder.
  EXPECT_EQ(search("alpha", "sub"), "sub/code.txt:1: alpha");
  EXPECT_EQ(search("absent", "sub"), "No matches found for \"absent\" in sub");
  // A missing folder gives the same answer as a search without matches, not an error.
  EXPECT_EQ(search("x", "missing"), "No matches found for \"x\" in missing");

  // Ignored inside a repository, searched outside one.
  put(ws + "/.gitignore", "ignored.txt\n");
  put(ws + "/ignored.txt", "needle2\n");
  EXPECT_EQ(search("needle2", "."), "ignored.txt:1: needle2");
  // From here on the workspace counts as a repository, so the .gitignore written above starts to
  // apply.
  fs::create_directory(ws + "/.git");
  EXPECT_EQ(search("needle2", "."), "No matches found for \"needle2\" in .");

  // An empty query matches every line, 100 rows at most.
  std::string many;
  for (int i = 0; i < 150; ++i)
    many += "row\n";
  put(ws + "/many.txt", many);
  // The line numbers make each row distinct, so the set does not merge them and its size is the
  // true row count.
  EXPECT_EQ(lines_of(search("", "many.txt")).size(), 100u);
  EXPECT_TRUE(search("", "many.txt").starts_with("many.txt:1: row\nmany.txt:2: row\n"));
  const auto rows = search("row", ".");
  // 100 rows are joined by 99 line breaks, with none after the last.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 99);

  // A folder outside the workspace shows full paths.
  put(temp.path() / "outside/o.txt", "needle3\n");
  // The path is shown as joined, with the ".." left in place.
  EXPECT_EQ(search("needle3", "../outside"), ws + "/../outside/o.txt:1: needle3");
}

// Files are searched side by side; the rows still come in the walk's order, file after file, and stop at 100.
TEST_F(Operations, SearchFilesGivesTheWalksOrderOverManyFiles) {
  for (int i = 0; i < 400; ++i) {
    // Blank lines move the match to line i % 7 + 1. For i = 8 the file is d3/f8.txt and its row
    // reads "d3/f8.txt:2: x needle 8". The tail of y's varies the file sizes without adding
    // matches.
    std::string text(static_cast<std::size_t>(i % 7), '\n');
    if (i % 3 != 0) // every third file holds no match
      text += "x needle " + std::to_string(i) + "\n";
    put(ws + "/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt", text + std::string(i % 11, 'y'));
  }
  std::string expected;
  int rows = 0;
  // The expected rows follow the walk's own order, so the test assumes no particular one. 266 of
  // the 400 files match, once each, so the limit falls in the middle of the walk.
  walk_files(ws, [&](const std::string& path) {
    const std::string name = path.substr(ws.size() + 1);
    // Skips past "/f" to the digits; stoi stops at the dot of ".txt".
    const int i = std::stoi(name.substr(name.find("/f") + 2));
    if (i % 3 != 0) {
      expected += (rows ? "\n" : "") + name + ":" + std::to_string(i % 7 + 1) + ": x needle " + std::to_string(i);
      ++rows;
    }
    return rows < 100;
  });
  EXPECT_EQ(search("needle", "."), expected);
}

TEST_F(Operations, FindFiles) {
  for (const char* name : {"README.md", "docs/guide.md", "docs/deep/x.md", "src/main.c", "src/main.h", "Makefile"})
    put(ws + "/" + name);
  // The star crosses folders here, unlike in the ignore rules.
  EXPECT_EQ(find({"*.md"}), (std::set<std::string>{"README.md", "docs/guide.md", "docs/deep/x.md"}));
  // A pattern has to fit the whole path from the workspace, so a bare name finds only a file at
  // the top, as Makefile shows next.
  EXPECT_EQ(find({"main.c"}), std::set<std::string>{});
  EXPECT_EQ(find({"Makefile"}), std::set<std::string>{"Makefile"});
  EXPECT_EQ(find({"src/main.[ch]"}), (std::set<std::string>{"src/main.c", "src/main.h"}));
  // The broken pattern is passed over and the others still count. Patterns are read against the
  // workspace path even when the search starts in src, and *.md adds nothing because no such file
  // lies there.
  EXPECT_EQ(find({"(unclosed", "src/*", "*.md"}, "src"), (std::set<std::string>{"src/main.c", "src/main.h"}));
  // The question mark makes the letter before it optional, as in a regular expression; it does not
  // stand for one character.
  EXPECT_EQ(find({"(?=lookahead)", "Make?file"}), std::set<std::string>{"Makefile"});
  put(temp.path() / "outside/o.md");
  // Outside the workspace nothing is found, even for a bare star, whereas the text search does
  // give rows there.
  EXPECT_EQ(*find_files(ws, {{"*"}, "../outside"}), "");
}

} // namespace
} // namespace morvane::commands::filesystem
