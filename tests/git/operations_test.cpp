// The git operations on real repositories, each test run four times: through a local executor, through a workspace
// executor connected to the test's own sshd, through one whose host's shell prints text before every command, and
// through one whose account's start-up file sets strict options and defines a `cd` that lists the folder. Every
// side gives the same answers.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "git/parse.hpp"
#include "git/sandbox.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "workspace/local_executor.hpp"

namespace morvane::git {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

enum class Form { local, ssh, chatty_ssh, strict_ssh };

class GitOps : public ::testing::TestWithParam<Form> {
protected:
  Sandbox box{GetParam() != Form::local, false,
              GetParam() == Form::chatty_ssh   ? test_support::kChattyStartupScript
              : GetParam() == Form::strict_ssh ? test_support::kStrictStartupScript
                                               : ""};
  bool remote() const { return box.is_remote(); }
  std::string path() const { return box.work().string(); }

  Result<void> stage_all(const std::optional<std::vector<std::string>>& exclude) const {
    return git_stage_all(box.executor(), exclude);
  }
  // The status on the test's side; the executor's form fails only when its connection does.
  GitStatus status() const { return status_in(box.work()); }
  GitStatus status_in(const fs::path& folder) const {
    auto got = git_status(*box.executor_for(folder));
    EXPECT_TRUE(got) << got.error().message;
    return got.value_or(GitStatus{});
  }
  // The short status as git prints it, for checking effects independently of the code under test.
  std::string porcelain() const { return box.git({"status", "--porcelain", "-uall"}); }
  void commit_file(const std::string& name, const std::string& text, const std::string& subject) const {
    box.write(name, text);
    box.git({"add", "--", name});
    box.git({"commit", "-q", "-m", subject});
  }
};

std::string error_of(const auto& result) {
  return result ? std::string("(success)") : result.error().message;
}

const GitFileStatus* find_file(const GitStatus& status, const std::string& path) {
  auto it = std::find_if(status.files.begin(), status.files.end(), [&](const auto& f) { return f.path == path; });
  return it == status.files.end() ? nullptr : &*it;
}

TEST_P(GitOps, StatusReadsBranchFilesAndRoot) {
  GitStatus clean = status();
  EXPECT_EQ(clean, (GitStatus{true, "main", {}, 0, 0, false, fs::canonical(box.work()).string()}));

  commit_file("old.txt", "old\n", "old");
  box.git({"mv", "old.txt", "new.txt"});
  box.write("a.txt", "two\n");
  box.git({"add", "a.txt"});
  box.write("a.txt", "three\n");
  box.write("dir/deep/n.txt", "n\n");
  GitStatus changed = status();
  EXPECT_TRUE(changed.has_changes);
  ASSERT_EQ(changed.files.size(), 3u) << porcelain();
  EXPECT_EQ(*find_file(changed, "new.txt"), (GitFileStatus{"R ", "new.txt", "renamed"}));
  EXPECT_EQ(*find_file(changed, "a.txt"), (GitFileStatus{"MM", "a.txt", "modified in index, modified in work tree"}));
  EXPECT_EQ(*find_file(changed, "dir/deep/n.txt"), (GitFileStatus{"??", "dir/deep/n.txt", "untracked"}));

  box.git({"stash", "-u", "-q"});
  box.git({"checkout", "-q", "--detach"});
  GitStatus detached = status();
  EXPECT_EQ(detached.current_branch, std::nullopt);
  EXPECT_EQ(detached.ahead + detached.behind, 0u);
}

TEST_P(GitOps, StatusOfUnbornAndNonRepositoryFolders) {
  const fs::path unborn = box.root() / "unborn";
  const fs::path plain = box.root() / "plain";
  fs::create_directories(plain);
  fs::create_directories(unborn);
  testing::git(unborn, {"init", "-q"});
  test_support::write_file(unborn / "sub" / "f.txt", "f\n");
  GitStatus fresh = status_in(unborn);
  EXPECT_TRUE(fresh.is_repo);
  EXPECT_EQ(fresh.current_branch, "main"); // as git status names it: "On branch main", "No commits yet"
  EXPECT_EQ(fresh.repo_root, fs::canonical(unborn).string()); // git names it though the branch has no commit
  EXPECT_EQ(fresh.files, (std::vector<GitFileStatus>{{"??", "sub/f.txt", "untracked"}}));
  EXPECT_EQ(fresh.ahead + fresh.behind, 0u);
  EXPECT_EQ(status_in(plain), GitStatus{});
  // Inside the repository's own folder git answers "false" and then fails to name a top level.
  EXPECT_EQ(status_in(unborn / ".git"), GitStatus{});
}

TEST_P(GitOps, UpstreamCountsFetchPullAndPush) {
  box.git({"push", "-q", "-u", "origin", "main"});
  const fs::path other = box.root() / "other";
  testing::git(box.root(), {"clone", "-q", box.bare().string(), other.string()});
  for (const char* name : {"o1", "o2"}) {
    test_support::write_file(other / name, name);
    testing::git(other, {"add", name});
    testing::git(other, {"commit", "-q", "-m", name});
  }
  testing::git(other, {"push", "-q"});
  for (const char* name : {"l1", "l2", "l3"})
    commit_file(name, name, name);
  EXPECT_EQ(status().ahead, 3u);

  ASSERT_EQ(error_of(git_fetch(box.executor(), std::nullopt, false)), "(success)");
  GitStatus fetched = status();
  EXPECT_EQ(std::make_pair(fetched.behind, fetched.ahead), std::make_pair(2u, 3u));

  ASSERT_EQ(error_of(git_pull(box.executor(), std::string("origin"), true)), "(success)");
  GitStatus pulled = status();
  EXPECT_EQ(std::make_pair(pulled.behind, pulled.ahead), std::make_pair(0u, 3u));
  EXPECT_TRUE(box.exists("o2"));

  ASSERT_EQ(error_of(git_push(box.executor(), std::nullopt, std::nullopt, false, false)), "(success)");
  GitStatus pushed = status();
  EXPECT_EQ(pushed.ahead + pushed.behind, 0u);

  // A failure is git's own text.
  EXPECT_NE(error_of(git_fetch(box.executor(), std::string("nowhere"), true)).find("nowhere"), std::string::npos);
}

// A branch without a remote goes where a plain push would send the current branch, never to a remote named like
// the branch.
TEST_P(GitOps, PushOfABranchWithoutRemote) {
  const fs::path backup = box.root() / "backup.git";
  testing::git(box.root(), {"init", "-q", "--bare", backup.string()});
  box.git({"remote", "add", "backup", backup.string()});
  box.git({"branch", "topic"});
  ASSERT_EQ(error_of(git_push(box.executor(), std::nullopt, std::string("topic"), false, false)), "(success)");
  EXPECT_FALSE(testing::git(box.bare(), {"branch", "--list", "topic"}).empty());

  box.git({"config", "remote.pushDefault", "backup"});
  ASSERT_EQ(error_of(git_push(box.executor(), std::nullopt, std::string("topic"), false, true)), "(success)");
  EXPECT_FALSE(testing::git(backup, {"branch", "--list", "topic"}).empty());
}

TEST_P(GitOps, DiffsOfTreeIndexAndOneFile) {
  EXPECT_EQ(git_diff(box.executor(), false), "");
  EXPECT_EQ(git_diff(box.executor(), true), "");
  box.write("a.txt", "two\n");
  box.git({"add", "a.txt"});
  box.write("a.txt", "three\n");
  box.write("-untracked.txt", "u\n");
  auto unstaged = git_diff(box.executor(), false);
  auto staged = git_diff(box.executor(), true);
  ASSERT_TRUE(unstaged && staged);
  EXPECT_NE(unstaged->find("-two\n+three\n"), std::string::npos) << *unstaged;
  EXPECT_NE(staged->find("-one\n+two\n"), std::string::npos) << *staged;
  EXPECT_EQ(unstaged->find("untracked"), std::string::npos);
  EXPECT_TRUE(unstaged->ends_with("\n"));
  EXPECT_EQ(git_diff_file(box.executor(), "a.txt", true), staged);
  // A name beginning with "-" is still a path.
  box.git({"add", "--", "-untracked.txt"});
  auto dashed = git_diff_file(box.executor(), "-untracked.txt", true);
  ASSERT_TRUE(dashed);
  EXPECT_NE(dashed->find("+u\n"), std::string::npos);
  EXPECT_FALSE(git_diff_file(box.executor(), "", false));
}

TEST_P(GitOps, StagingAndUnstaging) {
  box.write("a.txt", "two\n");
  box.write("notes.md", "n\n");
  box.write("b.txt", "b\n");
  ASSERT_EQ(error_of(stage_all(std::vector<std::string>{"notes.md"})), "(success)");
  EXPECT_EQ(porcelain(), "M  a.txt\nA  b.txt\n?? notes.md\n");

  ASSERT_EQ(error_of(git_unstage_all(box.executor())), "(success)");
  EXPECT_EQ(porcelain(), " M a.txt\n?? b.txt\n?? notes.md\n");
  ASSERT_EQ(error_of(git_stage_file(box.executor(), "b.txt")), "(success)");
  EXPECT_EQ(porcelain(), " M a.txt\nA  b.txt\n?? notes.md\n");
  ASSERT_EQ(error_of(git_unstage_file(box.executor(), "b.txt")), "(success)");
  EXPECT_EQ(porcelain(), " M a.txt\n?? b.txt\n?? notes.md\n");

  // A missing name excludes nothing; a name leading out of the repository is refused before anything is staged.
  auto failed = stage_all(std::vector<std::string>{"b.txt", "../notes.md"});
  EXPECT_NE(error_of(failed).find("'../notes.md' is outside the repository"), std::string::npos) << error_of(failed);
  EXPECT_EQ(porcelain(), " M a.txt\n?? b.txt\n?? notes.md\n");
  ASSERT_EQ(error_of(stage_all(std::vector<std::string>{"b.txt", "missing.txt"})), "(success)");
  EXPECT_EQ(porcelain(), "M  a.txt\nA  notes.md\n?? b.txt\n");
  ASSERT_EQ(error_of(stage_all(std::nullopt)), "(success)");
  EXPECT_EQ(porcelain(), "M  a.txt\nA  b.txt\nA  notes.md\n");
  EXPECT_NE(error_of(git_stage_file(box.executor(), "")), "(success)");
}

TEST_P(GitOps, DiscardRestoresTrackedAndDeletesUntracked) {
  box.write("a.txt", "changed\n");
  box.write("new.txt", "n\n");
  // A name is the file's own, byte for byte: " a.txt " and "new.txt\t" are no files here, and nothing changes.
  EXPECT_NE(error_of(git_discard_file(box.executor(), " a.txt ")), "(success)");
  EXPECT_NE(error_of(git_discard_file(box.executor(), "new.txt\t")), "(success)");
  EXPECT_EQ(box.read("a.txt"), "changed\n");
  EXPECT_TRUE(box.exists("new.txt"));
  ASSERT_EQ(error_of(git_discard_file(box.executor(), "a.txt")), "(success)");
  EXPECT_EQ(box.read("a.txt"), "one\n");
  ASSERT_EQ(error_of(git_discard_file(box.executor(), "new.txt")), "(success)");
  EXPECT_FALSE(box.exists("new.txt"));
  EXPECT_EQ(error_of(git_discard_file(box.executor(), " \n ")), "File path cannot be empty");
}

// Names git quotes in its line output (a space, a letter outside ASCII) come back as the files' own names, and every
// operation takes them back as given.
TEST_P(GitOps, NamesWithSpacesAndAccentsWorkLikeAnyOther) {
  const std::string spaced = "My Notes.txt";
  const std::string accented = "caf\xc3\xa9.txt";
  commit_file(spaced, "one\n", "notes");
  box.write(spaced, "two\n");
  box.write(accented, "new\n");
  EXPECT_EQ(status().files, (std::vector<GitFileStatus>{{" M", spaced, "modified"}, {"??", accented, "untracked"}}));
  EXPECT_NE(git_diff_file(box.executor(), spaced, false).value_or("").find("+two"), std::string::npos);
  ASSERT_EQ(error_of(git_stage_file(box.executor(), spaced)), "(success)");
  EXPECT_EQ(porcelain(), "M  \"My Notes.txt\"\n?? \"caf\\303\\251.txt\"\n");
  ASSERT_EQ(error_of(git_discard_file(box.executor(), accented)), "(success)");
  EXPECT_FALSE(box.exists(accented));
}

// Status lines name paths from the top level. In a sub-folder workspace the untracked top-level x.txt is the file
// meant, never the tracked sub/x.txt that shares its name; and "*.txt" is one file's name, not a pattern.
TEST_P(GitOps, DiscardInASubFolderTakesTheListedFile) {
  commit_file("sub/x.txt", "tracked\n", "sub");
  box.write("x.txt", "untracked\n");
  box.write("*.txt", "star\n");
  box.write("keep.txt", "keep\n");
  const fs::path sub = box.work() / "sub";
  auto discard = [&](const std::string& file) { return git_discard_file(*box.executor_for(sub), file); };
  ASSERT_EQ(error_of(discard("x.txt")), "(success)");
  EXPECT_FALSE(box.exists("x.txt"));
  EXPECT_EQ(box.read("sub/x.txt"), "tracked\n");
  ASSERT_EQ(error_of(discard("*.txt")), "(success)");
  EXPECT_FALSE(box.exists("*.txt"));
  EXPECT_TRUE(box.exists("keep.txt"));
}

TEST_P(GitOps, CommitsAndReverts) {
  EXPECT_EQ(error_of(git_commit(box.executor(), " \n\t\n")), "Commit message cannot be empty");
  box.write("a.txt", "one\ntwo\nthree\n");
  box.write("b.txt", "b\n");
  box.git({"add", "-A"});
  auto one_line = git_commit(box.executor(), "  spaced  ");
  ASSERT_TRUE(one_line) << one_line.error().message;
  EXPECT_EQ(one_line->message, "  spaced  ");
  EXPECT_EQ(std::tie(one_line->files_changed, one_line->insertions, one_line->deletions),
            std::make_tuple(2ull, 3ull, 0ull));
  EXPECT_EQ(one_line->short_sha, box.git({"rev-parse", "--short", "HEAD"}).substr(0, one_line->short_sha.size()));
  EXPECT_EQ(box.git({"log", "-1", "--format=%B"}), "  spaced\n\n") << "git's own clean-up of trailing blanks";

  box.write("a.txt", "one\n");
  box.git({"add", "-A"});
  auto multi = git_commit(box.executor(), "Subject\r\n\nBody line\n");
  ASSERT_TRUE(multi) << multi.error().message;
  EXPECT_EQ(multi->message, "Subject");
  EXPECT_EQ(std::tie(multi->files_changed, multi->insertions, multi->deletions), std::make_tuple(1ull, 0ull, 2ull));
  EXPECT_EQ(box.git({"log", "-1", "--format=%b"}), "Body line\n\n");

  EXPECT_NE(error_of(git_commit(box.executor(), "nothing staged")), "(success)");

  EXPECT_EQ(error_of(git_revert(box.executor(), "  ", std::nullopt)), "Commit SHA cannot be empty");
  ASSERT_EQ(error_of(git_revert(box.executor(), multi->short_sha, true)), "(success)");
  EXPECT_EQ(porcelain(), "M  a.txt\n");
  box.git({"reset", "-q", "--hard"});
  ASSERT_EQ(error_of(git_revert(box.executor(), multi->short_sha, std::nullopt)), "(success)");
  EXPECT_EQ(box.read("a.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(porcelain(), "");
}

// The message file: private to the user, one per commit, gone afterwards; its content reaches git unchanged.
TEST(GitCommitFile, PrivateUniqueAndRemoved) {
  Sandbox box(false);
  workspace_executor::LocalExecutor work(box.work().string());
  const fs::path temp = box.root() / "tmp";
  fs::create_directories(temp);
  test_support::ScopedEnv tmpdir("TMPDIR", temp.c_str());
  const fs::path seen = box.root() / "seen";
  test_support::write_file(box.work() / ".git" / "hooks" / "pre-commit",
                           "#!/bin/sh\nstat -c '%a %n' \"$TMPDIR\"/velvet-git-commit-* >> '" + seen.string() + "'\n");
  fs::permissions(box.work() / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  for (const char* text : {"first\n", "second\n"}) {
    box.write("a.txt", text);
    box.git({"add", "a.txt"});
    ASSERT_TRUE(git_commit(work, std::string("Title\n\n") + text));
  }
  auto lines = test_support::read_file(seen);
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_TRUE(lines.starts_with("600 ")) << lines;
  EXPECT_NE(lines.substr(0, lines.find('\n')), lines.substr(lines.find('\n') + 1, lines.find('\n'))) << lines;
  EXPECT_TRUE(fs::is_empty(temp));
  EXPECT_EQ(box.git({"log", "-1", "--format=%B"}), "Title\n\nsecond\n\n");

  // No usable temporary folder: a failure in words, no commit, no crash.
  test_support::ScopedEnv gone("TMPDIR", (box.root() / "gone").c_str());
  box.write("a.txt", "third\n");
  box.git({"add", "a.txt"});
  auto refused = git_commit(work, "Title\n\nthird\n");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Failed to write commit message: ")) << refused.error().message;
  EXPECT_EQ(box.git({"status", "--porcelain"}), "M  a.txt\n");
}

TEST_P(GitOps, LogShowAndBlame) {
  commit_file("a.txt", "one\ntwo\nthree\n", "second");
  auto log = git_log(box.executor(), std::nullopt);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].subject, "second");
  EXPECT_EQ((*log)[0].sha, box.git({"rev-parse", "HEAD"}).substr(0, 40));
  EXPECT_EQ((*log)[1].author, "Test Author");
  EXPECT_EQ((*log)[1].author_email, "author@example.com");
  EXPECT_EQ((*log)[1].date, "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(git_log(box.executor(), 1u)->size(), 1u);
  EXPECT_TRUE(git_log(box.executor(), 0u)->empty());

  auto stat = git_show(box.executor(), "HEAD", true);
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->find("a.txt | 2 ++"), std::string::npos) << *stat;
  EXPECT_EQ(error_of(git_show(box.executor(), " ", std::nullopt)), "Commit SHA cannot be empty");

  const std::string head8 = box.git({"rev-parse", "HEAD"}).substr(0, 8);
  EXPECT_EQ(git_blame(box.executor(), "a.txt", 2u, std::nullopt),
            "   1  " + head8 + "  Test Author           2024-01-02  | two\n");
  auto whole = git_blame(box.executor(), "a.txt", std::nullopt, 2u);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::count(whole->begin(), whole->end(), '\n'), 3);
  EXPECT_EQ(error_of(git_blame(box.executor(), "\t", std::nullopt, std::nullopt)), "File path cannot be empty");
  // A file named like an option is still the file.
  commit_file("-n", "dash\n", "dash");
  auto dashed = git_blame(box.executor(), "-n", std::nullopt, std::nullopt);
  ASSERT_TRUE(dashed) << dashed.error().message;
  EXPECT_TRUE(dashed->ends_with("| dash\n")) << *dashed;
  commit_file("empty.txt", "", "empty");
  EXPECT_EQ(git_blame(box.executor(), "empty.txt", std::nullopt, std::nullopt),
            "No blame data (file may be empty or not tracked).");
}

TEST_P(GitOps, BranchesCheckoutCreateAndMerge) {
  box.git({"push", "-q", "-u", "origin", "main"});
  box.git({"branch", "zeta"});
  box.git({"branch", "Alpha"});
  EXPECT_EQ(error_of(git_create_branch(box.executor(), "feature", std::string(""))), "(success)");
  commit_file("f.txt", "f\n", "feature work");
  auto listed = git_branches(box.executor());
  ASSERT_TRUE(listed);
  const std::vector<GitBranch> expected = {
      {"feature", true, true, std::nullopt},
      {"Alpha", false, true, std::nullopt},
      {"main", false, true, "origin/main"},
      {"zeta", false, true, std::nullopt},
  };
  EXPECT_EQ(*listed, expected);

  EXPECT_EQ(error_of(git_checkout_branch(box.executor(), "  ")), "Branch name cannot be empty");
  ASSERT_EQ(error_of(git_checkout_branch(box.executor(), "main")), "(success)");
  ASSERT_EQ(error_of(git_merge(box.executor(), "feature", true)), "(success)");
  EXPECT_EQ(box.git({"log", "-1", "--format=%p"}).find(' ') != std::string::npos, true) << "a merge commit";
  EXPECT_EQ(error_of(git_create_branch(box.executor(), "from-alpha", std::string("Alpha"))), "(success)");
  EXPECT_FALSE(box.exists("f.txt"));
  EXPECT_NE(error_of(git_checkout_branch(box.executor(), "no-such-branch")), "(success)");

  // A branch that exists only on the remote still resolves.
  box.git({"push", "-q", "origin", "zeta:remote-only"});
  box.git({"fetch", "-q"});
  ASSERT_EQ(error_of(git_checkout_branch(box.executor(), "remote-only")), "(success)");
  EXPECT_EQ(box.git({"rev-parse", "--abbrev-ref", "HEAD"}), "remote-only\n");
}

// A branch named like a modified file switches branches; the file keeps its changes.
TEST_P(GitOps, CheckoutOfABranchNamedLikeAFileKeepsTheFile) {
  box.git({"branch", "a.txt"});
  box.write("a.txt", "precious edit\n");
  ASSERT_EQ(error_of(git_checkout_branch(box.executor(), "a.txt")), "(success)");
  EXPECT_EQ(box.read("a.txt"), "precious edit\n");
  EXPECT_EQ(box.git({"rev-parse", "--abbrev-ref", "HEAD"}), "a.txt\n");
  // A name that is only a file is no branch: refused, the file untouched.
  box.write("b.txt", "b\n");
  box.git({"add", "b.txt"});
  box.write("b.txt", "edited\n");
  EXPECT_NE(error_of(git_checkout_branch(box.executor(), "b.txt")), "(success)");
  EXPECT_EQ(box.read("b.txt"), "edited\n");
}

TEST_P(GitOps, Stashes) {
  // A clean tree: git saves nothing and says so with success; no stash may be acknowledged.
  EXPECT_EQ(error_of(git_stash_push(box.executor(), std::string("nothing"))), "No local changes to save");
  box.write("a.txt", "two\n");
  box.write("u.txt", "untracked\n");
  ASSERT_EQ(error_of(git_stash_push(box.executor(), std::string("note: later"))), "(success)");
  EXPECT_EQ(porcelain(), "");
  box.write("a.txt", "three\n");
  ASSERT_EQ(error_of(git_stash_push(box.executor(), std::nullopt)), "(success)");
  auto stashes = git_stash_list(box.executor());
  ASSERT_TRUE(stashes);
  ASSERT_EQ(stashes->size(), 2u);
  EXPECT_EQ((*stashes)[0].ref_name, "stash@{0}");
  EXPECT_EQ((*stashes)[0].branch, "main");
  EXPECT_TRUE((*stashes)[0].message.starts_with("WIP on main (20")) << (*stashes)[0].message;
  EXPECT_EQ((*stashes)[1], (GitStash{"stash@{1}", "main", "note: later"}));

  ASSERT_EQ(error_of(git_stash_apply(box.executor(), std::nullopt)), "(success)");
  EXPECT_EQ(box.read("a.txt"), "three\n");
  box.git({"checkout", "-q", "--", "a.txt"});
  ASSERT_EQ(error_of(git_stash_drop(box.executor(), "stash@{0}")), "(success)");
  ASSERT_EQ(error_of(git_stash_pop(box.executor(), std::nullopt)), "(success)");
  EXPECT_EQ(box.read("u.txt"), "untracked\n");
  EXPECT_TRUE(git_stash_list(box.executor())->empty());
  EXPECT_NE(error_of(git_stash_pop(box.executor(), std::string(""))), "(success)");
}

TEST_P(GitOps, RemotesAndTags) {
  box.git({"remote", "add", "tokened", "https://user:ghp_secret@127.0.0.1/org/repo.git"});
  auto remotes = git_remote_list(box.executor());
  ASSERT_TRUE(remotes);
  const std::vector<GitRemote> expected = {
      {"origin", box.bare().string(), "fetch"},
      {"origin", box.bare().string(), "push"},
      {"tokened", "https://127.0.0.1/org/repo.git", "fetch"},
      {"tokened", "https://127.0.0.1/org/repo.git", "push"},
  };
  EXPECT_EQ(*remotes, expected);

  EXPECT_TRUE(git_tag_list(box.executor())->empty());
  ASSERT_EQ(error_of(git_tag_create(box.executor(), "rel-7", std::nullopt)), "(success)");
  ASSERT_EQ(error_of(git_tag_create(box.executor(), "rel-8", std::string(""))), "(success)");
  auto tags = git_tag_list(box.executor());
  ASSERT_TRUE(tags);
  EXPECT_EQ(std::set<std::string>(tags->begin(), tags->end()), (std::set<std::string>{"rel-7", "rel-8"}));
  EXPECT_EQ(box.git({"cat-file", "-t", "rel-7"}), "commit\n");
  EXPECT_EQ(box.git({"cat-file", "-t", "rel-8"}), "tag\n");
  EXPECT_NE(error_of(git_tag_create(box.executor(), "rel-7", std::nullopt)), "(success)");
}

// Names that git would read as options are refused before git runs: nothing is written and nothing is run.
TEST_P(GitOps, OptionLikeNamesRunNothing) {
  const std::string written = (box.root() / "written").string();
  const std::string ran = (box.root() / "ran").string();
  const std::string run_it = "--upload-pack=touch " + ran + ";";
  const std::string output_it = "--output=" + written;
  struct Case {
    const char* what;
    std::function<Result<void>()> call;
    const char* refusal;
  };
  auto quiet = [](auto result) { return result ? Result<void>{} : tl::unexpected(result.error()); };
  const Case cases[] = {
      {"show", [&] { return quiet(git_show(box.executor(), output_it, std::nullopt)); }, "Commit SHA"},
      {"revert", [&] { return git_revert(box.executor(), output_it, std::nullopt); }, "Commit SHA"},
      {"fetch", [&] { return git_fetch(box.executor(), run_it, false); }, "Remote"},
      {"pull", [&] { return git_pull(box.executor(), run_it, false); }, "Remote"},
      {"push remote",
       [&] { return git_push(box.executor(), "--receive-pack=touch " + ran, std::nullopt, false, false); }, "Remote"},
      {"push branch",
       [&] { return git_push(box.executor(), std::string("origin"), "--exec=touch " + ran, false, false); },
       "Branch name"},
      {"checkout", [&] { return git_checkout_branch(box.executor(), "--orphan=x"); }, "Branch name"},
      {"create", [&] { return git_create_branch(box.executor(), "-fx", std::nullopt); }, "Branch name"},
      {"create base", [&] { return git_create_branch(box.executor(), "ok", std::string("--track=" + written)); },
       "Base branch"},
      {"merge", [&] { return git_merge(box.executor(), "--into-name=x", std::nullopt); }, "Branch name"},
      {"stash pop", [&] { return git_stash_pop(box.executor(), std::string("--index")); }, "Stash reference"},
      {"stash apply", [&] { return git_stash_apply(box.executor(), std::string("-q")); }, "Stash reference"},
      {"stash drop", [&] { return git_stash_drop(box.executor(), "--quiet"); }, "Stash reference"},
      {"tag", [&] { return git_tag_create(box.executor(), "-d", std::nullopt); }, "Tag name"},
  };
  const std::string before = box.git({"for-each-ref"}) + porcelain();
  for (const auto& c : cases) {
    auto result = c.call();
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().message.starts_with(std::string(c.refusal) + " cannot begin with '-': "))
        << c.what << ": " << result.error().message;
  }
  EXPECT_FALSE(fs::exists(written));
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(box.git({"for-each-ref"}) + porcelain(), before);
  // A file name beginning with "-" is a path after "--", never an option.
  box.write("-n", "x\n");
  EXPECT_EQ(error_of(git_stage_file(box.executor(), "-n")), "(success)");
  EXPECT_EQ(porcelain(), "A  -n\n");
}

TEST_P(GitOps, RunnerTextsAndEnvironment) {
  auto run = [&](const std::vector<std::string>& args) { return git_output(box.executor(), args); };
  EXPECT_EQ(run({"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
  auto env = run({"-c", "alias.e=!env", "e"});
  ASSERT_TRUE(env);
  EXPECT_NE(env->find("\nLC_ALL=C\n"), std::string::npos);
  EXPECT_NE(env->find("\nGIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_EQ(error_of(run({"rev-parse", "--verify", "-q", "nothing"})),
            "git rev-parse --verify -q nothing exited with status exit status: 1");
  EXPECT_EQ(error_of(run({"-c", "alias.o=!echo '  out  '; exit 3", "o"})), "out");
  EXPECT_EQ(error_of(run({"-c", "alias.o=!echo '  err  ' >&2; exit 3", "o"})), "err");
  if (!remote()) {
    EXPECT_EQ(run_git(path(), {"-c", "alias.o=!echo '  err  ' >&2; exit 3", "o"}),
              run({"-c", "alias.o=!echo '  err  ' >&2; exit 3", "o"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, GitOps, ::testing::Values(Form::local, Form::ssh, Form::chatty_ssh, Form::strict_ssh),
                         [](const auto& info) {
                           return info.param == Form::local        ? "Local"
                                  : info.param == Form::ssh        ? "ThroughSsh"
                                  : info.param == Form::chatty_ssh ? "ThroughChattySsh"
                                                                   : "ThroughStrictSsh";
                         });

// A folder that does not exist never runs git in this program's own folder (here a repository with changes).
TEST(GitMissingFolder, RunsNothing) {
  using workspace_executor::LocalExecutor;
  Sandbox box(false);
  box.write("a.txt", "changed\n");
  const fs::path before = fs::current_path();
  fs::current_path(box.work());
  const std::string missing = (box.root() / "missing").string();
  const std::string file = (box.work() / "a.txt").string();
  LocalExecutor in_missing(missing), in_nothing(""), in_file(file);
  EXPECT_FALSE(git_is_repo(in_missing));
  EXPECT_EQ(git_status(in_missing), GitStatus{});
  EXPECT_EQ(git_status(in_nothing), GitStatus{});
  EXPECT_EQ(git_status(in_file), GitStatus{});
  EXPECT_EQ(error_of(git_diff(in_missing, false)), "Not an existing folder: " + missing);
  EXPECT_EQ(error_of(git_repo_root(in_nothing)), "Not an existing folder: ");
  EXPECT_EQ(error_of(run_git("", {"status"})), "Not an existing folder: ");
  EXPECT_EQ(error_of(git_discard_file(in_missing, "a.txt")), "Not an existing folder: " + missing);
  EXPECT_EQ(error_of(git_stage_all(in_file)), "Not an existing folder: " + file);
  EXPECT_EQ(porcelain_to_status(box.git({"status", "--porcelain"}).substr(0, 2)), "modified");
  fs::current_path(before);

  LocalExecutor in_hooks((box.work() / ".git" / "hooks").string());
  EXPECT_TRUE(git_is_repo(in_hooks) == false);
  fs::create_directories(box.work() / "deep" / "er");
  LocalExecutor in_deep((box.work() / "deep" / "er").string()), in_root(box.root().string());
  EXPECT_TRUE(git_is_repo(in_deep));
  EXPECT_EQ(git_repo_root(in_deep), fs::canonical(box.work()).string());
  EXPECT_FALSE(git_is_repo(in_root));
  EXPECT_NE(error_of(git_repo_root(in_root)).find("not a git repository"), std::string::npos);
}

} // namespace
} // namespace morvane::git

namespace morvane::git {
namespace {

// A home folder kept in git holds the program's data folder: stashing the whole tree leaves it where it is (the
// database and its lock included, tracked files in it too), and discarding a file in it, or a folder that holds it,
// is refused with the file tools' reason. A repository inside the data folder is not stashed at all.
TEST(GitOwnDataFolder, StashAndDiscardLeaveItInPlace) {
  Sandbox box(false);
  const test_support::ScopedEnv data_home("XDG_DATA_HOME", (box.work() / ".local/share").c_str());
  const std::string data = ".local/share/com.calderwyn.morvane";
  box.write(data + "/user_settings/preferences.json", "{}");
  box.git({"add", "--", data});
  box.git({"commit", "-q", "-m", "settings"});
  box.write(data + "/user_settings/preferences.json", "{\"theme\":\"dark\"}");
  box.write(data + "/app.db", "SQLite format 3");
  box.write(data + "/morvane.lock", "1");
  box.write("a.txt", "two\n");
  box.write("u.txt", "untracked\n");
  auto& executor = box.executor();

  ASSERT_EQ(error_of(git_stash_push(executor, std::string("mine"))), "(success)");
  EXPECT_EQ(box.git({"status", "--porcelain", "-uall"}),
            " M " + data + "/user_settings/preferences.json\n?? " + data + "/app.db\n?? " + data + "/morvane.lock\n");
  EXPECT_EQ(box.read("a.txt"), "one\n");
  EXPECT_FALSE(box.exists("u.txt"));
  // Nothing but the data folder changed: nothing to save.
  EXPECT_EQ(error_of(git_stash_push(executor, std::string("again"))), "No local changes to save");

  struct Case {
    std::string file, reason;
  } cases[] = {
      {data + "/app.db", "it is this program's own database"},
      {data + "/morvane.lock", "it is in this program's data folder"},
      {data + "/user_settings/preferences.json", "it is in this program's data folder"},
      {(box.work() / data / "user_settings").string(), "it is in this program's data folder"},
      {".local", "it holds this program's data folder"},
      {".", "it holds this program's data folder"},
      {"a.txt/../.local/share/", "it holds this program's data folder"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(git_discard_file(executor, c.file)), "Failed to discard '" + c.file + "': " + c.reason);
  EXPECT_EQ(box.read(data + "/app.db"), "SQLite format 3");
  EXPECT_EQ(box.read(data + "/morvane.lock"), "1");
  EXPECT_EQ(box.read(data + "/user_settings/preferences.json"), "{\"theme\":\"dark\"}");

  ASSERT_EQ(error_of(git_stash_pop(executor, std::nullopt)), "(success)");
  EXPECT_EQ(box.read("a.txt"), "two\n");
  EXPECT_EQ(box.read("u.txt"), "untracked\n");
  ASSERT_EQ(error_of(git_discard_file(executor, "u.txt")), "(success)");
  EXPECT_FALSE(box.exists("u.txt"));

  const fs::path inner = box.work() / data / "inner";
  fs::create_directories(inner);
  testing::git(inner, {"init", "-q"});
  test_support::write_file(inner / "x.txt", "x");
  const std::string top = fs::canonical(inner).string();
  EXPECT_EQ(error_of(git_stash_push(*box.executor_for(inner), std::nullopt)),
            "Failed to stash: '" + top + "' is in this program's data folder");
  EXPECT_TRUE(fs::exists(inner / "x.txt"));
}

} // namespace
} // namespace morvane::git
