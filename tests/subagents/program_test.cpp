// The sub-agent tools as the model reaches them, through the headless program on a real repository: the worktree a
// spawn makes for a Python project, and what the parent's wait tells it about the child.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/headless_program.hpp"
#include "support/programs.hpp"
#include "support/temp_folder.hpp"
#include "support/tool_user.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using morvane::test_support::HeadlessProgram;
using morvane::test_support::run_program;
using morvane::test_support::ToolCall;
using morvane::test_support::ToolUser;
using morvane::test_support::write_file;

std::string git(const fs::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", folder.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
  auto ran = run_program(args);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  return ran.out;
}

// A Python project ignores its `.venv/` and `__pycache__/` but not its `venv`: the child's worktree links only what
// the project ignores, so nothing shows there as new and the child's `git add -A` takes no link into the user's
// checkout. The wait names the child by its id and counts only the commits the child made on its branch.
TEST(SubAgentProgram, APythonWorktreeAndTheWaitForTheChild) {
  morvane::test_support::TempFolder root{"morvane-subagent-program"};
  const fs::path project = root.path() / "project";
  write_file(project / ".gitignore", ".venv/\n__pycache__/\n");
  write_file(project / "pkg" / "__init__.py", "");
  for (const char* folder : {".venv", "venv", "__pycache__"})
    write_file(project / folder / "marker", "");
  git(project, {"init", "-q", "-b", "main"});
  git(project, {"add", ".gitignore", "pkg"});
  for (const char* subject : {"first", "second", "third"})
    git(project, {"commit", "-q", "--allow-empty", "-m", subject});

  HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path() / "program", {});
  const json profile = program.ok("add_workspace_profile", {{"path", project.string()}, {"name", "Project"}});
  ASSERT_TRUE(profile.is_number_integer());
  program.ok("put_chat", {{"chat",
                           {{"id", "parent"},
                            {"title", "Parent"},
                            {"updatedAt", 1},
                            {"workspaceProfileId", std::to_string(profile.get<int>())}}}});
  auto tool = [&](const std::string& name, const json& args) -> std::string {
    const json answer = program.ok("call_mcp_tool",
                                   {{"name", name},
                                    {"args", args},
                                    {"workspacePath", project.string()},
                                    {"workspaceProfileId", profile},
                                    {"chatId", "parent"}},
                                   std::chrono::seconds(60));
    return answer.is_object() ? answer["content"][0]["text"].get<std::string>() : "no answer";
  };

  tool("sub_agent_spawn", {{"title", "Fix"}, {"initial_instruction", "Fix the bug."}});
  const auto spawned = program.events("sub-agent-spawned");
  ASSERT_EQ(spawned.size(), 1u) << program.errors();
  const std::string child = spawned[0]["childChatId"];
  ASSERT_TRUE(spawned[0]["worktreePath"].is_string()) << spawned[0];
  const fs::path worktree = spawned[0]["worktreePath"].get<std::string>();
  EXPECT_TRUE(fs::is_symlink(worktree / ".venv"));
  EXPECT_TRUE(fs::is_symlink(worktree / "__pycache__"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(worktree / "venv")));
  EXPECT_EQ(git(worktree, {"status", "--porcelain"}), "");

  for (const char* file : {"fix.py", "test_fix.py"}) {
    write_file(worktree / file, "pass\n");
    git(worktree, {"add", "-A"});
    git(worktree, {"commit", "-q", "-m", file});
  }
  EXPECT_EQ(git(worktree, {"show", "--name-only", "--format=", "HEAD"}), "test_fix.py\n");
  EXPECT_EQ(tool("sub_agent_wait", {{"child_chat_id", child}}),
            "✓ Sub-agent 'Fix' (" + child + ") — completed\n  Messages: 1 | Commits: 2 | Branch: sub-agent-" + child);
  EXPECT_EQ(program.finish(), 0);
}

} // namespace

// The parent's branch moves on after the spawn; one child works on alone, one rebases on the parent's branch, one
// merges it in, and one is merged into it. The wait counts what `git rev-list --count main..<child's branch>` counts:
// the child's own commits (a merge it made among them), never the parent's that it took in.
TEST(SubAgentProgram, TheWaitCountsTheCommitsTheParentsBranchHasNotGot) {
  morvane::test_support::TempFolder root{"morvane-subagent-commits"};
  const fs::path project = root.path() / "project";
  write_file(project / "base.txt", "base\n");
  git(project, {"init", "-q", "-b", "main"});
  git(project, {"add", "base.txt"});
  for (const char* subject : {"first", "second", "third"})
    git(project, {"commit", "-q", "--allow-empty", "-m", subject});

  ToolUser user(root.path());
  const json profile = user.program().ok("add_workspace_profile", {{"path", project.string()}, {"name", "Project"}});
  ASSERT_TRUE(profile.is_number_integer());
  const json parent_chat = {{"workspaceProfileId", std::to_string(profile.get<int>())}};

  struct Case {
    std::string title;
    std::function<void(const fs::path& worktree, const std::string& branch)> work;
    std::string commits;
  };
  auto commit = [](const fs::path& worktree, int count, const std::string& prefix) {
    for (int k = 1; k <= count; ++k) {
      write_file(worktree / (prefix + std::to_string(k) + ".txt"), "child\n");
      git(worktree, {"add", "-A"});
      git(worktree, {"commit", "-q", "-m", prefix + std::to_string(k)});
    }
  };
  const std::vector<Case> cases = {
      {"alone", [&](const fs::path& worktree, const std::string&) { commit(worktree, 2, "alone"); }, "2"},
      {"rebased",
       [&](const fs::path& worktree, const std::string&) {
         commit(worktree, 2, "rebased");
         git(worktree, {"rebase", "-q", "main"});
       },
       "2"},
      {"merging",
       [&](const fs::path& worktree, const std::string&) {
         commit(worktree, 3, "merging");
         git(worktree, {"merge", "-q", "--no-edit", "main"});
       },
       "4"},
      {"merged",
       [&](const fs::path& worktree, const std::string& branch) {
         commit(worktree, 1, "merged");
         git(project, {"merge", "-q", "--no-ff", "--no-edit", branch});
       },
       "0"},
  };
  std::vector<ToolCall> spawns;
  for (const auto& c : cases)
    spawns.push_back({"sub_agent_spawn", {{"title", c.title}, {"initial_instruction", "Work."}}});
  user.run(project, spawns, parent_chat);
  const auto spawned = user.program().events("sub-agent-spawned");
  ASSERT_EQ(spawned.size(), cases.size()) << user.program().errors();

  // The parent's branch gets a commit of its own after the spawns.
  write_file(project / "parent.txt", "parent\n");
  git(project, {"add", "parent.txt"});
  git(project, {"commit", "-q", "-m", "parent"});

  std::vector<ToolCall> waits;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::string child = spawned[k]["childChatId"];
    ASSERT_TRUE(spawned[k]["worktreePath"].is_string()) << spawned[k];
    cases[k].work(spawned[k]["worktreePath"].get<std::string>(), "sub-agent-" + child);
    waits.push_back({"sub_agent_wait", {{"child_chat_id", child}}});
  }
  const auto waited = user.run(project, waits, parent_chat);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].title);
    const std::string branch = "sub-agent-" + spawned[k]["childChatId"].get<std::string>();
    // git's own count is the judge.
    EXPECT_EQ(git(project, {"rev-list", "--count", "main.." + branch}), cases[k].commits + "\n");
    EXPECT_NE(waited[k].find("| Commits: " + cases[k].commits + " |"), std::string::npos) << waited[k];
  }
}

// The workspace is one package of a monorepo. Each child gets a worktree of the repository, on its own branch with
// its own index, and starts at the same package inside it, with the package's ignored dependencies linked; its
// commits stay off the parent's branch and checkout, and the wait counts them. A package the repository does not
// hold (ignored) gives no worktree: the child works in place.
TEST(SubAgentProgram, APackageOfARepositoryGetsTheRepositorysWorktree) {
  morvane::test_support::TempFolder root{"morvane-subagent-package"};
  const fs::path project = root.path() / "monorepo";
  write_file(project / ".gitignore", "node_modules/\nscratch/\n");
  write_file(project / "packages" / "api" / "index.js", "module.exports = 1;\n");
  write_file(project / "packages" / "api" / "node_modules" / "dep" / "index.js", "");
  write_file(project / "packages" / "web" / "index.js", "module.exports = 2;\n");
  write_file(project / "scratch" / "notes.txt", "ignored\n");
  git(project, {"init", "-q", "-b", "main"});
  git(project, {"add", "-A"});
  git(project, {"commit", "-q", "-m", "monorepo"});
  const fs::path package = project / "packages" / "api";

  ToolUser user(root.path());
  auto profile_of = [&](const fs::path& folder) {
    const json profile = user.program().ok("add_workspace_profile", {{"path", folder.string()}, {"name", "P"}});
    EXPECT_TRUE(profile.is_number_integer());
    return json{{"workspaceProfileId", std::to_string(profile.get<int>())}};
  };
  const json parent_chat = profile_of(package);
  user.run(package,
           {{"sub_agent_spawn", {{"title", "One"}, {"initial_instruction", "Work."}}},
            {"sub_agent_spawn", {{"title", "Two"}, {"initial_instruction", "Work."}}}},
           parent_chat);
  const auto spawned = user.program().events("sub-agent-spawned");
  ASSERT_EQ(spawned.size(), 2u) << user.program().errors();
  std::vector<fs::path> starts;
  for (const auto& event : spawned) {
    const std::string child = event["childChatId"];
    ASSERT_TRUE(event["worktreePath"].is_string()) << event;
    const fs::path start = event["worktreePath"].get<std::string>();
    starts.push_back(start);
    EXPECT_EQ(start, user.program().data_folder() / "worktrees" / child / "packages" / "api");
    EXPECT_EQ(git(start, {"rev-parse", "--show-prefix"}), "packages/api/\n");
    EXPECT_EQ(git(start, {"symbolic-ref", "--short", "HEAD"}), "sub-agent-" + child + "\n");
    EXPECT_TRUE(fs::is_symlink(start / "node_modules"));
    EXPECT_EQ(git(start, {"status", "--porcelain"}), "");
    EXPECT_EQ(event["initialInstruction"].get<std::string>().find("no git isolation"), std::string::npos);
  }
  EXPECT_NE(git(starts[0], {"rev-parse", "--path-format=absolute", "--git-path", "index"}),
            git(starts[1], {"rev-parse", "--path-format=absolute", "--git-path", "index"}));

  // The first child commits in its package; the parent's branch and checkout do not move.
  write_file(starts[0] / "fix.js", "fixed\n");
  git(starts[0], {"add", "fix.js"});
  git(starts[0], {"commit", "-q", "-m", "fix"});
  EXPECT_EQ(git(project, {"rev-list", "--count", "main"}), "1\n");
  EXPECT_FALSE(fs::exists(package / "fix.js"));
  EXPECT_EQ(git(project, {"status", "--porcelain"}), "");
  const std::string child = spawned[0]["childChatId"];
  EXPECT_EQ(git(project, {"rev-list", "--count", "main..sub-agent-" + child}), "1\n");
  const std::string waited = user.call(package, "sub_agent_wait", {{"child_chat_id", child}});
  EXPECT_NE(waited.find("| Commits: 1 |"), std::string::npos) << waited;

  // An ignored folder of the repository: nothing of it is in a worktree.
  const json ignored_chat = profile_of(project / "scratch");
  user.run(project / "scratch", {{"sub_agent_spawn", {{"title", "Three"}, {"initial_instruction", "Work."}}}},
           ignored_chat);
  const auto all = user.program().events("sub-agent-spawned");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FALSE(all[2]["worktreePath"].is_string()) << all[2];
  EXPECT_NE(all[2]["initialInstruction"].get<std::string>().find("no git isolation"), std::string::npos);
}
