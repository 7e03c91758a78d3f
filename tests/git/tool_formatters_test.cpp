// The git tools' results as the model reads them, each tool reached by its name through the family's rows.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "git/records.hpp"
#include "git/tool_rows.hpp"
#include "support/rendering.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace {

using Case = morvane::test_support::RenderCase;
using morvane::commands::tool_executor::Acknowledgement;
using morvane::commands::tool_executor::ToolTable;
using morvane::commands::tool_executor::ToolValue;
using morvane::git::GitBranch;
using morvane::git::GitCommit;
using morvane::git::GitCommitResult;
using morvane::git::GitRemote;
using morvane::git::GitStash;
using morvane::git::GitStatus;
using morvane::test_support::unchanged;

// The rows of the git family.
const ToolTable& family_tools() {
  return morvane::test_support::family_table<&morvane::git::add_tools>();
}

class Render : public ::testing::TestWithParam<Case> {};

TEST_P(Render, GivesTextOrTheResultUnchanged) {
  morvane::test_support::expect_rendered(family_tools(), GetParam());
}

// Git tools.
const Case git_cases[] = {
    {"status_not_a_repository", "git_status", ToolValue(GitStatus{.is_repo = false, .current_branch = "main"}),
     "Not a git repository."},
    {"status_clean_behind", "git_status", ToolValue(GitStatus{.is_repo = true, .ahead = 0, .behind = 2}),
     "Branch: (detached HEAD) (↑0 ↓2)\nWorking tree clean"},
    {"status_changes", "git_status",
     ToolValue(GitStatus{.is_repo = true,
                         .current_branch = "main",
                         .files = {{"M", "a", "modified"}, {"??", "new\nline", "untracked"}},
                         .has_changes = true}),
     "Branch: main\n\nChanges (2):\n  M a (modified)\n  ?? \"new\\nline\" (untracked)"},
    {"status_no_files_listed", "git_status",
     ToolValue(GitStatus{.is_repo = true, .current_branch = "main", .has_changes = true}),
     "Branch: main\n\nChanges (0):"},
    {"log", "git_log",
     ToolValue(std::vector<GitCommit>{
         {.short_sha = "abc1234", .subject = "Fix", .author = "Ann", .date = "2024-05-01T10:00:00Z"},
         {.short_sha = "def5678", .subject = "", .author = "Bob", .date = "2024-05-02"},
         {.short_sha = "0123456", .subject = "Old", .author = "Cy"}}),
     "abc1234 Fix — Ann (2024-05-01)\ndef5678  — Bob (2024-05-02)\n0123456 Old — Cy ()"},
    {"log_empty", "git_log", ToolValue(std::vector<GitCommit>{}), "No commits found."},
    {"branches", "git_branches",
     ToolValue(std::vector<GitBranch>{{.name = "main", .is_current = true, .upstream = "origin/main"},
                                      {.name = "dev", .is_current = false}}),
     "* main (→ origin/main)\n  dev"},
    {"branches_empty", "git_branches", ToolValue(std::vector<GitBranch>{}), "No branches found."},
    {"commit", "git_commit",
     ToolValue(GitCommitResult{
         .short_sha = "abcdef1", .message = "Add x", .files_changed = 2, .insertions = 10, .deletions = 1}),
     "Committed abcdef1 — Add x\n  2 files changed, +10 -1"},
    {"commit_empty", "git_commit", ToolValue(GitCommitResult{}), "Committed  — \n  0 files changed, +0 -0"},
    {"stashes", "git_stash_list", ToolValue(std::vector<GitStash>{{"stash@{0}", "main", "WIP"}}),
     "stash@{0} (main: WIP)"},
    {"stashes_empty", "git_stash_list", ToolValue(std::vector<GitStash>{}), "No stashes found."},
    {"remotes", "git_remote_list",
     ToolValue(std::vector<GitRemote>{{"origin", "/srv/r.git", "fetch"}, {"origin", "/srv/w.git", "push"}}),
     "origin /srv/r.git (fetch)\norigin /srv/w.git (push)"},
    {"remotes_empty", "git_remote_list", ToolValue(std::vector<GitRemote>{}), "No remotes configured."},
    {"tags", "git_tag_list", ToolValue(std::vector<std::string>{"v1", "v2"}), "v1\nv2"},
    {"tags_empty", "git_tag_list", ToolValue(std::vector<std::string>{}), "No tags found."},
    {"acknowledgement", "git_stage", ToolValue(Acknowledgement{"Staged a.txt"}), "Staged a.txt"},
    {"diff_text", "git_diff", ToolValue(std::string("diff --git a/x b/x")), "diff --git a/x b/x"},
    // A value that is not the row's record is left to the shared rules.
    {"status_array_declines", "git_status", R"([{"isRepo":true}])", unchanged},
};
INSTANTIATE_TEST_SUITE_P(Git, Render, ::testing::ValuesIn(git_cases));

} // namespace
