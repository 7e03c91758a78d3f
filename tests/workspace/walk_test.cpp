// The ignore-aware walk against ripgrep and git. Fixture trees, repositories and a fixture HOME (for the global
// excludes file) are made in temporary folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "workspace/ignore.hpp"

namespace morvane::workspace_executor {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempFolder;

// Returns only what the command writes to standard output. The exit status is dropped, so a
// command that could not run looks like one that printed nothing; a caller that needs the
// difference checks for an empty result.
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

// Single quotes stop the shell from expanding anything inside them. The text itself must hold no
// single quote, since that would end the quoting early.
std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

// A set makes the comparison independent of order, which ripgrep does not keep stable between runs
// as it searches folders in parallel.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty())
      lines.insert(line);
  return lines;
}

// Paths are cut down to the part below `root`, as ripgrep prints them when run from that folder:
// with root `/t/repo`, `/t/repo/sub/kept.txt` becomes `sub/kept.txt`. `root` must not end in a
// slash, or the prefix would be one character too long.
std::set<std::string> walked(const fs::path& root) {
  std::set<std::string> files;
  const std::string prefix = root.string() + "/";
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
  // Declared first because `home` and `repo` are built from its path; members are initialised in
  // the order of their declaration.
  TempFolder temp{"morvane-walk"};
  fs::path home = temp.path() / "home";
  fs::path repo = temp.path() / "repo";
  ScopedEnv home_env{"HOME", nullptr};
  // Git looks for its global ignore file under XDG_CONFIG_HOME before it falls back to `.config`
  // in HOME, so a value from the developer's own session would hide the fixture's file.
  ScopedEnv xdg_env{"XDG_CONFIG_HOME", nullptr};

  void SetUp() override {
    ::setenv("HOME", home.c_str(), 1);
    put(home / ".config/git/ignore", "global.txt\n*.glob\n");
    fs::create_directories(repo);
    // Without a repository here the `.gitignore` files and the exclude file would not count. The
    // exclude file is written afterwards, replacing any that git puts there from its template.
    run("git -C " + quoted(repo.string()) + " init -q");
    put(repo / ".git/info/exclude", "excluded.txt\n");
    put(repo / ".gitignore", "# comment\n*.log\n!keep.log\nbuild/\n/rootonly.txt\ndocs/**/*.tmp\n**/cache\n"
                             "a/b/c.txt\n[abc]x.txt\n\\#hash.txt\ntrailing.txt   \nnested/**\n!nested/back.txt\n"
                             "*.glob\n!reinclude.glob\n");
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
    // Rules nearer to the file win: `inner.log` returns despite the root's `*.log`, and the next
    // file brings back `sub/deeper/keep.bak` while `y.bak` beside it stays ignored.
    put(repo / "sub/.gitignore", "!inner.log\nlocal/\n*.bak\n");
    put(repo / "sub/deeper/.gitignore", "!keep.bak\n");
    // Neither link should be listed, nor `sub` a second time through the folder link.
    fs::create_directory_symlink(repo / "sub", repo / "link_to_sub");
    fs::create_symlink(repo / "main.c", repo / "link.c");
  }
};

// ripgrep with hidden files but without the repository's own store, which the walk passes over.
TEST_F(WalkFixture, GivesRipgrepsFileSet) {
  const auto expected =
      lines_of(run("cd " + quoted(repo.string()) + " && rg --files --hidden --no-follow -g '!.git' 2>/dev/null"));
  // Standard error is discarded above, so a missing `rg` would show up only as an empty set.
  ASSERT_FALSE(expected.empty());
  // Shows that there are files in `.git` for the walk to pass over.
  ASSERT_TRUE(fs::exists(repo / ".git" / "HEAD"));
  EXPECT_EQ(walked(repo), expected);
  // A search folder inside the repository still sees the rules above it.
  const auto inner =
      lines_of(run("cd " + quoted((repo / "sub").string()) + " && rg --files --hidden --no-follow -g '!.git'"));
  // Paths are now relative to `sub`. `build/o2.o` is still left out by the root's `build/`, while
  // `rootonly.txt` stays, since that rule is tied to the root.
  EXPECT_EQ(walked(repo / "sub"), inner);
}

// Without hidden entries the walk gives ripgrep's default file set; `walk_admits` says yes to exactly the files the
// walk reaches, so a watcher that asks it about single paths admits what a walk would.
TEST_F(WalkFixture, WithoutHiddenEntriesGivesRipgrepsDefaultSetAndAdmitsWhatItWalks) {
  std::set<std::string> hidden_skipped;
  const std::string prefix = repo.string() + "/";
  walk_files(repo.string(),
             [&](const std::string& path) {
               hidden_skipped.insert(path.substr(prefix.size()));
               return true;
             },
             {.skip_hidden = true});
  EXPECT_EQ(hidden_skipped, lines_of(run("cd " + quoted(repo.string()) + " && rg --files --no-follow 2>/dev/null")));
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
    // `lexically_relative` works on the text alone. `fs::relative` would resolve links and turn
    // `link.c` into `main.c`, so the links would never be asked about.
    const std::string relative = it->path().lexically_relative(repo).string();
    if (relative == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // Real folders are skipped because the walk reports files only; links to folders go on to the
    // check and must be refused.
    if (it->is_directory() && !it->is_symlink())
      continue;
    EXPECT_EQ(walk_admits(repo.string(), relative, {.skip_hidden = true}), hidden_skipped.contains(relative))
        << relative;
  }
  // A path that no longer exists is judged by its names.
  EXPECT_TRUE(walk_admits(repo.string(), "gone/main.c", {.skip_hidden = true}));
  // `*.log` applies by name alone, with no file to look at.
  EXPECT_FALSE(walk_admits(repo.string(), "gone/x.log", {.skip_hidden = true}));
  // A hidden folder on the way is enough to refuse the path, though `main.c` itself is not hidden.
  EXPECT_FALSE(walk_admits(repo.string(), ".gone/main.c", {.skip_hidden = true}));
  // The file exists and is admitted as `sub/kept.txt`, but not by a path that leads through a
  // link.
  EXPECT_FALSE(walk_admits(repo.string(), "link_to_sub/kept.txt", {.skip_hidden = true}));
}

TEST_F(WalkFixture, AgreesWithGitCheckIgnore) {
  std::string all;
  std::set<std::string> every;
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), repo).string();
    if (relative == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // `is_regular_file` follows links, so the second test is needed to drop `link.c`.
    if (it->is_regular_file() && !it->is_symlink())
      every.insert(relative), all += relative + "\n";
  }
  // The list lies beside the repository, not in it, so the walk doesn't find it as an extra file.
  test_support::write_file(temp.path() / "paths", all);
  // Git prints back just the ignored paths of the list. `--no-index` makes it judge by the
  // patterns alone, whatever is tracked.
  const auto ignored = lines_of(run("cd " + quoted(repo.string()) + " && git check-ignore --no-index --stdin < " +
                                    quoted((temp.path() / "paths").string())));
  ASSERT_FALSE(ignored.empty());
  const std::set<std::string> kept = walked(repo);
  std::set<std::string> expected;
  // What git does not ignore is what the walk must give. Both inputs have to be sorted, which a
  // `std::set` guarantees.
  std::set_difference(every.begin(), every.end(), ignored.begin(), ignored.end(),
                      std::inserter(expected, expected.begin()));
  EXPECT_EQ(kept, expected);
}

TEST(Walk, GitFilesApplyOnlyInsideRepositoriesAndDotIgnoreEverywhere) {
  TempFolder temp("morvane-walk-plain");
  const auto root = temp.path();
  // No `.git` lies in or above this folder, so the rule has no effect and `a.txt` is expected
  // below. The temporary folder must therefore not be inside a repository itself.
  put(root / "plain/.gitignore", "*.txt\n");
  put(root / "plain/.ignore", "hidden_by_ignore.md\n");
  put(root / "plain/a.txt");
  put(root / "plain/hidden_by_ignore.md");
  put(root / "plain/b.md");
  put(root / "repo/.gitignore", "*.txt\n");
  // `.ignore` outranks `.gitignore` in the same folder: `wanted.txt` comes back while `a.txt`
  // stays ignored.
  put(root / "repo/.ignore", "!wanted.txt\n");
  // An empty `.git` folder is enough to count as a repository here, and as it holds no files the
  // `rg` call below needs no glob to leave it out.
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

} // namespace
} // namespace morvane::workspace_executor
