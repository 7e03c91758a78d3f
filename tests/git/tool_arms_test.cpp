// The agent's git tools (the family's rows) on real repositories, locally and through the test's own sshd: argument
// kinds (values of another JSON type count as absent), the choice of operation, acknowledgements and the answers'
// key order.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/sandbox.hpp"
#include "git/tool_rows.hpp"
#include "tools/tool_table.hpp"
#include "workspace/workspace_choice.hpp"

namespace morvane::git {
namespace {

namespace tool_executor = commands::tool_executor;
using nlohmann::json;
using testing::Sandbox;

const tool_executor::ToolTable& git_rows() {
  static const tool_executor::ToolTable table = [] {
    tool_executor::ToolTable rows;
    git::add_tools(rows);
    return rows;
  }();
  return table;
}

// The answer of git tool `name` on `executor` as the model would get it, or "ERR:" and the failure text.
std::string call_on(std::shared_ptr<Executor> executor, std::string_view name, const json& args) {
  const tool_executor::ToolRow* row = git_rows().find(name);
  if (!row)
    return "no row";
  tool_executor::ToolContext context;
  context.workspace = std::make_shared<workspace_executor::WorkspaceChoice>(std::move(executor));
  auto result = row->run(context, args, CancellationToken());
  return result ? result->to_json().dump() : "ERR:" + result.error().message;
}

class GitTools : public ::testing::TestWithParam<bool> {
protected:
  Sandbox box{GetParam()};

  std::string call(std::string_view name, const json& args = json::object()) const {
    return call_on(box.shared_executor(), name, args);
  }
  std::string porcelain() const { return box.git({"status", "--porcelain", "-uall"}); }
};

std::string ack(const std::string& message) {
  return json{{"message", message}, {"success", true}}.dump();
}

TEST_P(GitTools, ArgumentsOfAnotherTypeCountAsAbsent) {
  box.write("a.txt", "two\n");
  box.git({"stash", "-q"});
  box.write("b.txt", "b\n");
  for (const json& args : {json(nullptr), json("text"), json::array({1, 2})}) {
    EXPECT_EQ(call("git_commit", args), "ERR:Commit message cannot be empty");
    EXPECT_EQ(call("git_fetch", args), ack("Fetched from default remote"));
  }
  EXPECT_EQ(call("git_stash_pop", json::array()), ack("Popped stash into working tree"));
  EXPECT_EQ(box.read("a.txt"), "two\n");

  EXPECT_EQ(call("git_fetch", {{"prune", "true"}, {"remote", ""}}).substr(0, 4), "ERR:")
      << "an empty remote reaches git";
  EXPECT_EQ(call("git_stage", {{"all", "true"}, {"file", "b.txt"}}), ack("Staged b.txt"));
  EXPECT_EQ(porcelain(), " M a.txt\nA  b.txt\n");
  EXPECT_NE(call("git_stage", json::object()).find("ERR:"), std::string::npos) << "no file: git's refusal";

  box.write("a.txt", "one\nthree\n");
  const std::string unstaged = call("git_diff", {{"file", 7}, {"staged", "yes"}});
  EXPECT_NE(unstaged.find("+three"), std::string::npos);
  EXPECT_EQ(unstaged.find("b.txt"), std::string::npos) << "whole tree, unstaged";
  EXPECT_NE(call("git_diff", {{"file", "b.txt"}, {"staged", true}}).find("+b"), std::string::npos);

  box.git({"commit", "-q", "-am", "second"});
  for (const json& limit : {json(-1), json(1.0), json("1"), json(nullptr)})
    EXPECT_EQ(json::parse(call("git_log", {{"limit", limit}})).size(), 2u) << limit.dump();
  EXPECT_EQ(json::parse(call("git_log", {{"limit", 1}})).size(), 1u);
  EXPECT_EQ(json::parse(call("git_log", {{"limit", 4294967297ull}})).size(), 1u) << "the low 32 bits";
  const std::string whole = json::parse(call("git_blame", {{"file", "a.txt"}, {"end_line", 1}}));
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 2) << "no start: the whole file";
}

TEST_P(GitTools, StagingChoicesAndAcknowledgements) {
  for (const char* name : {"b.txt", "c.txt", "d.txt"})
    box.write(name, "x\n");
  EXPECT_EQ(call("git_stage", {{"all", true}, {"file", "ignored"}, {"exclude", {"b.txt", 1, nullptr, "d.txt"}}}),
            ack("Staged all changes"));
  EXPECT_EQ(porcelain(), "A  c.txt\n?? b.txt\n?? d.txt\n");
  EXPECT_EQ(call("git_unstage", {{"all", true}, {"file", "c.txt"}}), ack("Unstaged all files"));
  EXPECT_EQ(call("git_stage", {{"all", true}, {"exclude", json::array()}}), ack("Staged all changes"));
  EXPECT_EQ(porcelain(), "A  b.txt\nA  c.txt\nA  d.txt\n");
  EXPECT_EQ(call("git_unstage", {{"file", "c.txt"}, {"exclude", {"b.txt"}}}), ack("Unstaged c.txt"));
  EXPECT_EQ(call("git_discard_file", {{"file", "c.txt"}}), ack("Discarded changes for c.txt"));
  EXPECT_FALSE(box.exists("c.txt"));

  const json committed = json::parse(call("git_commit", {{"message", "Add\n\nfiles"}}));
  EXPECT_EQ(committed["message"], "Add");
  EXPECT_EQ(committed["filesChanged"], 2);
  EXPECT_EQ(committed.dump().substr(0, 16), R"({"deletions":0,")") << "keys in ascending order";
  const std::string sha = committed["shortSha"];
  EXPECT_EQ(call("git_revert", {{"sha", sha}, {"no_commit", "true"}}), ack("Reverted commit '" + sha + "'"));
  EXPECT_EQ(porcelain(), "") << "a commit, not only staged";
  EXPECT_EQ(call("git_revert", {{"sha", " "}}), "ERR:Commit SHA cannot be empty");
  EXPECT_NE(call("git_show", {{"sha", "HEAD"}, {"stat", true}}).find("files changed"), std::string::npos);
}

TEST_P(GitTools, BranchesStashesRemotesAndTags) {
  EXPECT_EQ(call("git_create_branch", {{"name", "topic"}, {"from_branch", 3}}),
            ack("Created and checked out branch 'topic'"));
  box.write("t.txt", "t\n");
  box.git({"add", "t.txt"});
  box.git({"commit", "-q", "-m", "topic"});
  EXPECT_EQ(call("git_checkout_branch", {{"branch", "main"}}), ack("Checked out branch 'main'"));
  EXPECT_EQ(call("git_merge", {{"branch", "topic"}, {"no_ff", "true"}}), ack("Merged branch 'topic'"));
  EXPECT_EQ(box.git({"rev-parse", "HEAD"}), box.git({"rev-parse", "topic"})) << "a fast-forward";
  EXPECT_EQ(call("git_checkout_branch"), "ERR:Branch name cannot be empty");
  EXPECT_EQ(json::parse(call("git_branches"))[0].dump(),
            R"({"isCurrent":true,"isMerged":true,"name":"main","upstream":null})");

  box.write("a.txt", "stash me\n");
  EXPECT_EQ(call("git_stash_push", {{"message", 5}}), ack("Stashed working tree changes"));
  EXPECT_EQ(json::parse(call("git_stash_list"))[0]["branch"], "main");
  EXPECT_EQ(call("git_stash_apply"), ack("Applied stash to working tree"));
  EXPECT_NE(call("git_stash_drop").find("ERR:"), std::string::npos) << "an empty reference reaches git";
  EXPECT_EQ(call("git_stash_drop", {{"ref_name", "stash@{0}"}}), ack("Dropped stash entry 'stash@{0}'"));
  box.git({"checkout", "-q", "--", "a.txt"});

  EXPECT_EQ(call("git_push", {{"branch", "main"}, {"set_upstream", true}}), ack("Pushed to default remote"));
  EXPECT_EQ(call("git_pull", {{"rebase", true}}), ack("Pulled from default remote (rebase)"));
  EXPECT_EQ(call("git_pull", {{"remote", "origin"}, {"rebase", 1}}), ack("Pulled from origin"));
  EXPECT_EQ(call("git_fetch", {{"remote", "origin"}, {"prune", true}}), ack("Fetched from origin"));
  EXPECT_EQ(call("git_push", {{"remote", "origin"}, {"branch", "topic"}}), ack("Pushed to origin"));
  EXPECT_EQ(json::parse(call("git_remote_list"))[0].dump(),
            R"({"name":"origin","remoteType":"fetch","url":")" + box.bare().string() + "\"}");

  EXPECT_EQ(call("git_tag_create", {{"name", "rel-7"}, {"message", 7}}), ack("Created tag 'rel-7'"));
  EXPECT_EQ(call("git_tag_create", {{"name", "rel-8"}, {"message", "Release"}}), ack("Created tag 'rel-8'"));
  EXPECT_EQ(box.git({"cat-file", "-t", "rel-7"}) + box.git({"cat-file", "-t", "rel-8"}), "commit\ntag\n");
  EXPECT_EQ(json::parse(call("git_tag_list")).size(), 2u);
  EXPECT_EQ(call("git_tag_create", {{"message", "m"}}).substr(0, 4), "ERR:");

  const json status = json::parse(call("git_status", {{"ignored", true}}));
  EXPECT_EQ(status.dump(), R"({"ahead":0,"behind":0,"currentBranch":"main","files":[],"hasChanges":false,)"
                           R"("isRepo":true,"repoRoot":")" +
                               std::filesystem::canonical(box.work()).string() + "\"}");
}

INSTANTIATE_TEST_SUITE_P(Forms, GitTools, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThroughSsh" : "Local"; });

// A server that went down after its connection was pooled: the status fails as every other tool does, rather than
// calling the folder no repository.
TEST(GitToolsServerDown, StatusGivesTheConnectionError) {
  Sandbox box(true);
  auto call = [&](std::string_view name) { return call_on(box.shared_executor(), name, json::object()); };
  ASSERT_NE(call("git_status").find(R"("isRepo":true)"), std::string::npos);
  box.stop_server();
  const std::string status = call("git_status");
  EXPECT_TRUE(status.starts_with("ERR:")) << status;
  EXPECT_EQ(status.find("isRepo"), std::string::npos) << status;
  EXPECT_TRUE(call("git_branches").starts_with("ERR:"));
}

} // namespace
} // namespace morvane::git
