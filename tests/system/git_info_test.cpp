// The branch and unstaged-diff questions against the real git CLI.

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/programs.hpp"
#include "support/temp_folder.hpp"
#include "system/git_info.hpp"

namespace morvane::commands::system {
namespace {

using test_support::run_program;
using test_support::TempFolder;
using test_support::write_file;

// Runs the real git program on throwaway repositories and checks what the diff and branch queries
// answer. The helper builds each state and passes a name and email with every command, so commits
// work on a machine with no git identity set. The fixture gives each test its own repository with
// one committed file, and the tests then move it between edited, staged and detached states.
void git(const std::filesystem::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", folder.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"});
  auto run = run_program(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

class GitInfo : public ::testing::Test {
protected:
  void SetUp() override {
    git(repo_.path(), {"init", "-q", "-b", "trunk"});
    // Without a first commit HEAD would name a branch that has no commit, and detaching it later
    // would fail.
    write_file(repo_.path() / "a.txt", "one\n");
    git(repo_.path(), {"add", "a.txt"});
    git(repo_.path(), {"commit", "-q", "-m", "first"});
  }
  TempFolder repo_{"git-info"};
};

TEST_F(GitInfo, DiffShowsUnstagedChangesOnly) {
  EXPECT_EQ(get_git_diff(repo_.path().string()), "No unstaged changes found in git.");
  // Staging makes the index equal the file again, so the answer is empty although both differ from
  // the commit.
  write_file(repo_.path() / "a.txt", "two\n");
  git(repo_.path(), {"add", "a.txt"});
  EXPECT_EQ(get_git_diff(repo_.path().string()), "No unstaged changes found in git.") << "only staged";
  write_file(repo_.path() / "a.txt", "three\n");
  auto diff = get_git_diff(repo_.path().string());
  ASSERT_TRUE(diff);
  // The old side is the staged "two", not the committed "one": the comparison is with the index.
  EXPECT_NE(diff->find("-two\n+three\n"), std::string::npos) << *diff;
  EXPECT_TRUE(diff->ends_with("\n")) << "untrimmed";
}

TEST_F(GitInfo, BranchIsTrimmedAndDetachedIsHead) {
  EXPECT_EQ(get_git_branch(repo_.path().string()), "trunk");
  git(repo_.path(), {"checkout", "-q", "--detach"});
  EXPECT_EQ(get_git_branch(repo_.path().string()), "HEAD");
}

// A failing git is a failure, not an empty diff.
TEST(GitInfoFailures, OutsideARepositoryAndMissingFolders) {
  // Git searches parent folders too, so this holds only while the temporary folder lies outside
  // every repository.
  TempFolder plain("git-plain");
  EXPECT_EQ(get_git_diff(plain.path().string()), tl::unexpected(Error("Not a git repository")));
  EXPECT_EQ(get_git_branch(plain.path().string()), tl::unexpected(Error("Not a git repository")));
  const std::string missing = (plain.path() / "missing").string();
  EXPECT_EQ(get_git_branch(missing), tl::unexpected(Error("No such file or directory (os error 2)")));
  EXPECT_EQ(get_git_diff(missing), tl::unexpected(Error("No such file or directory (os error 2)")));
}

} // namespace
} // namespace morvane::commands::system
