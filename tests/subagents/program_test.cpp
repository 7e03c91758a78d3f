// The sub-agent tools as the model reaches them, through the headless program on a real repository: the worktree a
// spawn makes for a Python project, and what the parent's wait tells it about the child.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/headless_program.hpp"
#include "support/programs.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using morvane::test_support::HeadlessProgram;
using morvane::test_support::run_program;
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
