// The readers of git's output, on texts shaped like git's own (including the odd corners git can produce).

#include <gtest/gtest.h>

#include "git/parse.hpp"

namespace morvane::git {
namespace {

TEST(GitParse, StatusWordsOfShortStatusCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"M ", "modified"},  {" M", "modified"}, {"A ", "added"},    {" D", "deleted"},
      {"R ", "renamed"},   {" C", "copied"},   {"U ", "unmerged"}, {"UU", "unmerged"},
      {"??", "untracked"}, {"!!", "ignored"},  {"m ", "unknown"},  {"M", "unknown"},
      {"M  ", "unknown"},  {"", "unknown"},    {"DM", "unknown"},  {"XY", "unknown"},
  };
  for (const auto& [code, word] : cases)
    EXPECT_EQ(porcelain_to_status(code), word) << "'" << code << "'";
}

TEST(GitParse, StatusEntries) {
  using namespace std::string_view_literals;
  // -z output: names as stored (spaces, accents, a trailing blank, an arrow), a rename's source in a field of its
  // own, and a final entry without its terminator.
  auto files = parse_status(" M a.txt\0R  new.txt\0old.txt\0?? dir/deep/f.txt\0?? sp\xc3\xa9"
                            "cial name.txt\0"
                            "A  a -> b\0 C copy.txt\0orig.txt\0MM  padded.txt \0X\0\0AM"sv);
  const std::vector<GitFileStatus> expected = {
      {" M", "a.txt", "modified"},
      {"R ", "new.txt", "renamed"},
      {"??", "dir/deep/f.txt", "untracked"},
      {"??",
       "sp\xc3\xa9"
       "cial name.txt",
       "untracked"},
      {"A ", "a -> b", "added"},
      {" C", "copy.txt", "copied"},
      {"MM", " padded.txt ", "modified in index, modified in work tree"},
  };
  EXPECT_EQ(files, expected);
  // The leading space is the first entry's index column, not padding.
  EXPECT_EQ(parse_status(" D gone"sv).front().code, " D");
}

// Names as the model reads them: quoted in git's C style only when a byte would break the line or the quoting, and
// read back to the same bytes; a text that is not such a form is no quoted name.
TEST(GitParse, QuotedPathsReadBack) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::string_view> quoted[] = {
      {"a b.txt", "a b.txt"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {"line\nfeed\t\"x\"\\", R"("line\nfeed\t\"x\"\\")"},
      {"bell\x07\x01\x7f\r"sv, R"("bell\a\001\177\r")"},
      {"\"quoted\"", R"("\"quoted\"")"},
      {"notes.txt ", R"("notes.txt ")"},
      {" notes.txt", R"(" notes.txt")"},
      {"in side.txt", "in side.txt"},
  };
  for (const auto& [name, shown] : quoted) {
    EXPECT_EQ(quote_path(name), shown);
    if (shown != name) {
      EXPECT_EQ(unquote_path(shown), std::string(name)) << shown;
    }
  }
  for (std::string_view text : {"plain.txt", "\"", "\"a\"b\"", R"("a\q")", R"("a\")", R"("\40")", R"("\400")"})
    EXPECT_EQ(unquote_path(text), std::nullopt) << text;
}

TEST(GitParse, UpstreamCounts) {
  struct Case {
    const char* output;
    std::uint32_t behind;
    std::uint32_t ahead;
  };
  const Case cases[] = {
      {"2\t3\n", 2, 3},
      {"  +7   0  9\n", 7, 0},
      {"", 0, 0},
      {"5", 0, 0},
      {"x 3", 0, 0},
      {"-1 2", 0, 0},
      {"4294967295 1", 4294967295u, 1},
      {"4294967296 1", 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_left_right(c.output), std::make_pair(c.behind, c.ahead)) << c.output;
}

TEST(GitParse, ShortstatNumbers) {
  using Triple = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  EXPECT_EQ(parse_shortstat("\n 3 files changed, 10 insertions(+), 2 deletions(-)\n"), Triple(3, 10, 2));
  EXPECT_EQ(parse_shortstat(" 1 file changed, 1 deletion(-)\n"), Triple(1, 0, 1));
  EXPECT_EQ(parse_shortstat(" 2 files changed, 5 insertions(+)\r\n"), Triple(2, 5, 0));
  EXPECT_EQ(parse_shortstat(""), Triple(0, 0, 0));
  EXPECT_EQ(parse_shortstat("no summary here\n"), Triple(0, 0, 0));

  struct Case {
    const char* line;
    const char* keyword;
    std::uint64_t number;
  };
  const Case cases[] = {
      {"12abc FILE", "file", 12},                // letters between the digits and the keyword, case ignored
      {"file 3", "file", 0},                     // keyword first: nothing before it
      {"x 4 y 5 deletion", "deletion", 5},       // the nearest run
      {"99999999999999999999 files", "file", 0}, // does not fit
      {"7 files", "insertion", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stat_number_before(c.line, c.keyword), c.number) << c.line;
}

TEST(GitParse, LogLines) {
  const std::string sep(kLogSeparator);
  auto line = [&](std::vector<std::string> fields) {
    std::string text;
    for (const auto& f : fields)
      text += f + sep;
    return text;
  };
  const std::string output = line({"a1", "a", "Subject", "Ann", "ann@x", "2024-01-02T03:04:05+00:00"}) + "\r\n" +
                             line({"b2", "b", "", "Bob", "bob@x", "2024-01-01T00:00:00+00:00"}) + "\n" + "c3" + sep +
                             "c" + sep + "cut" + sep + "Cy" + sep + "cy@x" + "\n" + // five pieces
                             line({"d4", "d", "too short"}) + "\n";
  auto commits = parse_log(output);
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[0], (GitCommit{"a1", "a", "Subject", "Ann", "ann@x", "2024-01-02T03:04:05+00:00"}));
  EXPECT_EQ(commits[1].subject, "");
  EXPECT_EQ(commits[2].date, "");
  EXPECT_EQ(commits[2].author_email, "cy@x");
  EXPECT_FALSE(commits[0].files_changed || commits[0].insertions || commits[0].deletions);
  EXPECT_TRUE(parse_log("").empty());
}

TEST(GitParse, BlameTable) {
  const std::string output = "0123456789abcdef0123456789abcdef01234567 1 1 2\n"
                             "author Ann\n"
                             "author-mail <ann@x>\n"
                             "author-time 1704164645\n"
                             "author-tz +0000\n"
                             "committer Ann\n"
                             "summary first\n"
                             "previous 1111111111111111111111111111111111111111 a.txt\n"
                             "filename a.txt\n"
                             "\tint main() {\n"
                             "fedcba9876543210fedcba9876543210fedcba98 2 2\n"
                             "author A Very Long Author Name Indeed\n"
                             "author-time -86400\n"
                             "boundary\n"
                             "filename a.txt\n"
                             "\t}\r\n"
                             "abc 3 3\n"
                             "author Zoë\n"
                             "author-time soon\n"
                             "\t\n";
  EXPECT_EQ(parse_blame_porcelain(output), "   1  01234567  Ann                   2024-01-02  | int main() {\n"
                                           "   2  fedcba98  A Very Long Author Name Indeed  1969-12-31  | }\n"
                                           "   3  abc  Zoë                   1970-01-01  | \n");
  EXPECT_EQ(parse_blame_porcelain(""), "No blame data (file may be empty or not tracked).");
}

TEST(GitParse, Branches) {
  EXPECT_EQ(collect_branch_set("* main\n  feature\n+ in-worktree\n**  starred \n\n"),
            (std::set<std::string>{"main", "feature", "+ in-worktree", "starred"}));

  const std::string nul(1, '\0');
  const std::string output = " " + nul + "zeta" + nul + "\n" +                //
                             "*" + nul + "middle" + nul + "origin/middle\n" + //
                             " " + nul + "Alpha" + nul + "\r\n" +             //
                             " " + nul + "alpha" + nul + "origin/alpha\n" +   //
                             "no-separator\n";
  auto branches = parse_branches(output, {"zeta", "middle"});
  const std::vector<GitBranch> expected = {
      {"middle", true, true, "origin/middle"},
      {"Alpha", false, false, std::nullopt},
      {"alpha", false, false, "origin/alpha"},
      {"zeta", false, true, std::nullopt},
  };
  EXPECT_EQ(branches, expected);
}

TEST(GitParse, StashLines) {
  auto stashes = parse_stash_list("stash@{0}: On main: fix the build\r\n\n"
                                  "stash@{1}: WIP on main: 1a2b3c4 subject\n"
                                  "stash@{2}: On main: note: later\n"
                                  "stash@{3}: autostash\n"
                                  "stash@{4}: On On main: x\n"
                                  "stash@{5}: on main: x\n"
                                  "no separator\n");
  const std::vector<GitStash> expected = {
      {"stash@{0}", "main", "fix the build"},
      {"stash@{1}", "WIP on main", "1a2b3c4 subject"},
      {"stash@{2}", "main", "note: later"},
      {"stash@{3}", "", "autostash"},
      {"stash@{4}", "main", "x"},
      {"stash@{5}", "on main", "x"},
  };
  EXPECT_EQ(stashes, expected);
  EXPECT_TRUE(parse_stash_list("one\ntwo\n").empty());
}

TEST(GitParse, RemoteLinesAndCredentials) {
  auto remotes = parse_remote_list("origin\t/srv/git/app.git (fetch)\norigin\t/srv/git/app.git (push)\r\n"
                                   "mirror\t/srv/a (b).git (push)\norigin\turl (fetch))\norigin\turl (fetch) [tail]\n"
                                   "origin\turl-without-suffix\norigin without a tab\n");
  const std::vector<GitRemote> expected = {
      {"origin", "/srv/git/app.git", "fetch"}, {"origin", "/srv/git/app.git", "push"},
      {"mirror", "/srv/a (b).git", "push"},    {"origin", "url", "fetch"},
      {"origin", "url", "fetch) [tail]"},
  };
  EXPECT_EQ(remotes, expected);

  const std::pair<const char*, const char*> urls[] = {
      {"https://user:ghp_secret@github.example/org/repo.git", "https://github.example/org/repo.git"},
      {"https://tok@host", "https://host"},
      {"ssh://git@host:22/repo.git", "ssh://host:22/repo.git"},
      {"https://host/path@not-userinfo", "https://host/path@not-userinfo"},
      {"git@host:org/repo.git", "git@host:org/repo.git"},
      {"/srv/git/app.git", "/srv/git/app.git"},
  };
  for (const auto& [url, shown] : urls)
    EXPECT_EQ(without_credentials(url), shown) << url;
}

TEST(GitParse, TagLines) {
  EXPECT_EQ(parse_tag_list("v2\r\n  v1  \n\n \nrel-7\n"), (std::vector<std::string>{"v2", "v1", "rel-7"}));
  EXPECT_TRUE(parse_tag_list("").empty());
}

} // namespace
} // namespace morvane::git
