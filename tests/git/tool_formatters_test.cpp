// The git tools' results as the model reads them, each tool reached by its name through the family's rows.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/tool_rows.hpp"
#include "support/rendering.hpp"
#include "tools/tool_table.hpp"

namespace {

using Case = morvane::test_support::RenderCase;
using morvane::commands::tool_executor::ToolTable;
using morvane::test_support::parsed;
using morvane::test_support::render;
using morvane::test_support::repeat;
using morvane::test_support::unchanged;
using nlohmann::json;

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
    {"status_not_a_repository", "git_status", R"({"isRepo":"yes"})", "Not a git repository."},
    {"status_clean_behind", "git_status", R"({"ahead":0,"behind":2,"isRepo":true})",
     "Branch: (detached HEAD) (↑0 ↓2)\nWorking tree clean"},
    {"status_changes", "git_status",
     R"({"currentBranch":"main","files":[{"code":"M","path":"a","status":"modified"},{}],"hasChanges":true,)"
     R"("isRepo":true})",
     "Branch: main\n\nChanges (2):\n  M a (modified)\n  ?? ? ()"},
    {"status_no_files_listed", "git_status", R"({"currentBranch":"main","files":[],"hasChanges":true,"isRepo":true})",
     "Branch: main\n\nChanges (0):"},
    {"status_array_declines", "git_status", R"([{"isRepo":true}])", unchanged},
    {"log", "git_log",
     R"([{"author":"Ann","date":"2024-05-01T10:00:00Z","shortSha":"abc1234","subject":"Fix"},)"
     R"({"date":"2024-05-02"},"x"])",
     "abc1234 Fix — Ann (2024-05-01)\n? (no subject) — ? (2024-05-02)\n? (no subject) — ? ()"},
    {"log_empty", "git_log", "[]", "No commits found."},
    {"branches", "git_branches",
     R"([{"isCurrent":true,"name":"main","upstream":"origin/main"},{"isCurrent":"true","name":"dev","upstream":null}])",
     "* main (→ origin/main)\n  dev"},
    {"branches_empty", "git_branches", "[]", "No branches found."},
    {"commit", "git_commit",
     R"({"deletions":1,"filesChanged":2,"insertions":10,"message":"Add x","sha":"abcdef","shortSha":"abcdef1"})",
     "Committed abcdef1 — Add x\n  2 files changed, +10 -1"},
    {"commit_empty", "git_commit", "{}", "Committed ? — \n  0 files changed, +0 -0"},
    {"stashes", "git_stash_list", R"([{"branch":"main","message":"WIP","refName":"stash@{0}"}])",
     "stash@{0} (main: WIP)"},
    {"stashes_empty", "git_stash_list", "[]", "No stashes found."},
    {"remotes", "git_remote_list",
     R"([{"name":"origin","url":"/srv/r.git","remoteType":"fetch"},{"name":"origin","url":"/srv/w.git",)"
     R"("remoteType":"push"}])",
     "origin /srv/r.git (fetch)\norigin /srv/w.git (push)"},
    {"remotes_empty", "git_remote_list", "[]", "No remotes configured."},
};
INSTANTIATE_TEST_SUITE_P(Git, Render, ::testing::ValuesIn(git_cases));

// Values built in code hold small integers as signed ones; they read as counts all the same.
TEST(RenderBuiltValues, SignedIntegersReadAsCounts) {
  const json commit = {{"filesChanged", 2}, {"insertions", 10}, {"deletions", -1}, {"shortSha", "abc"}};
  EXPECT_EQ(render(family_tools(), "git_commit", commit), "Committed abc — \n  2 files changed, +10 -0");
}

} // namespace
