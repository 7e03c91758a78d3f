/*
 * Binds the git panel's command names to git operations on a local folder. Each handler builds its
 * own executor on the path it is given, hands it to one function of git.hpp and returns that
 * function's result, so no state is kept between calls. No handler passes a token, so each runs
 * with the default that is never cancelled. The handlers have internal linkage, which lets their
 * short names stand beside the same names in operations.cpp.
 */
#include "git/command_rows.hpp"
#include "git/git.hpp"
#include "rows/command_dsl.hpp"
#include "workspace/local_executor.hpp"

// The git panel's commands: on the folder of this machine the panel names.
namespace morvane::git {

namespace {

using namespace rows;
using OptText = std::optional<std::string>;

Result<bool> is_repo(const std::string& path) {
  // A named variable, because the git functions take the executor by non-const reference and a
  // temporary would not bind.
  workspace_executor::LocalExecutor folder(path);
  // A plain bool comes back: a git failure answers false here, never an error.
  return git_is_repo(folder);
}
Result<GitStatus> status(const std::string& path) {
  // The panel shows a folder it cannot read as one without git.
  workspace_executor::LocalExecutor folder(path);
  return git_status(folder).value_or(GitStatus{});
}
Result<std::string> diff(const std::string& path, std::optional<bool> staged) {
  workspace_executor::LocalExecutor folder(path);
  // Absent means false: work tree against index. True adds --cached, which compares the index with
  // HEAD.
  return git_diff(folder, staged.value_or(false));
}
Result<std::string> diff_file(const std::string& path, const std::string& file, std::optional<bool> staged) {
  workspace_executor::LocalExecutor folder(path);
  // The file is read from the repository's top level, not from path: with path "/r/pkg",
  // "pkg/a.txt" becomes ":(top,literal)pkg/a.txt", while "a.txt" would name /r/a.txt.
  return git_diff_file(folder, file, staged.value_or(false));
}
Result<void> stage_all(const std::string& path) {
  workspace_executor::LocalExecutor folder(path);
  // The exclude list stays at its default, so this is a plain "git add -A".
  return git_stage_all(folder);
}
Result<void> unstage_all(const std::string& path) {
  workspace_executor::LocalExecutor folder(path);
  return git_unstage_all(folder);
}
Result<std::vector<GitBranch>> branches(const std::string& path) {
  workspace_executor::LocalExecutor folder(path);
  return git_branches(folder);
}
Result<std::vector<GitStash>> stash_list(const std::string& path) {
  workspace_executor::LocalExecutor folder(path);
  return git_stash_list(folder);
}
Result<std::string> repo_root(const std::string& path) {
  workspace_executor::LocalExecutor folder(path);
  // Outside a repository this returns git's error, where status answers with an empty record.
  return git_repo_root(folder);
}
Result<std::vector<GitCommit>> log(const std::string& path, std::optional<std::uint32_t> limit) {
  workspace_executor::LocalExecutor folder(path);
  // The limit goes on unresolved, since git_log holds the default and the cap: absent gives 50,
  // 2000 gives 500.
  return git_log(folder, limit);
}
Result<void> stage_file(const std::string& path, const std::string& file) {
  workspace_executor::LocalExecutor folder(path);
  return git_stage_file(folder, file);
}
Result<void> unstage_file(const std::string& path, const std::string& file) {
  workspace_executor::LocalExecutor folder(path);
  return git_unstage_file(folder, file);
}
Result<void> discard_file(const std::string& path, const std::string& file) {
  workspace_executor::LocalExecutor folder(path);
  // No copy of the changes is kept first, so the panel cannot bring them back.
  return git_discard_file(folder, file);
}
Result<GitCommitResult> commit(const std::string& path, const std::string& message) {
  workspace_executor::LocalExecutor folder(path);
  return git_commit(folder, message);
}
Result<void> checkout_branch(const std::string& path, const std::string& branch) {
  workspace_executor::LocalExecutor folder(path);
  return git_checkout_branch(folder, branch);
}
Result<void> create_branch(const std::string& path, const std::string& name, const OptText& from_branch) {
  workspace_executor::LocalExecutor folder(path);
  // Also switches to the new branch. An absent or empty from_branch starts it at the current HEAD.
  return git_create_branch(folder, name, from_branch);
}
Result<void> stash_push(const std::string& path, const OptText& message) {
  workspace_executor::LocalExecutor folder(path);
  // Untracked files are stashed too. When there is nothing to save the call fails, although git
  // itself exits with success.
  return git_stash_push(folder, message);
}
Result<void> stash_pop(const std::string& path, const OptText& ref_name) {
  workspace_executor::LocalExecutor folder(path);
  // Only an absent reference becomes "stash@{0}"; an empty one goes to git as it is.
  return git_stash_pop(folder, ref_name);
}
Result<void> stash_apply(const std::string& path, const OptText& ref_name) {
  workspace_executor::LocalExecutor folder(path);
  return git_stash_apply(folder, ref_name);
}
// The reference is required, unlike for pop and apply, so a call without one cannot drop the
// newest stash. Dropping renumbers the older entries: after "stash@{1}" goes, the former
// "stash@{2}" takes its name.
Result<void> stash_drop(const std::string& path, const std::string& ref_name) {
  workspace_executor::LocalExecutor folder(path);
  return git_stash_drop(folder, ref_name);
}

} // namespace

// Appends to the table and leaves earlier entries alone. Each entry lists its arguments in the
// handler's parameter order, with Arg for a plain parameter and Opt for a std::optional one;
// change both together. The quoted argument names are separate from the C++ ones: "fromBranch"
// fills from_branch.
void add_commands(std::vector<CommandEntry>& table) {
  const Arg<std::string> path{"path"};
  table.push_back(command<&branches>("git_branches", path));
  table.push_back(command<&checkout_branch>("git_checkout_branch", path, Arg<std::string>{"branch"}));
  table.push_back(command<&commit>("git_commit", path, Arg<std::string>{"message"}));
  table.push_back(
      command<&create_branch>("git_create_branch", path, Arg<std::string>{"name"}, Opt<std::string>{"fromBranch"}));
  table.push_back(command<&diff>("git_diff", path, Opt<bool>{"staged"}));
  table.push_back(command<&diff_file>("git_diff_file", path, Arg<std::string>{"file"}, Opt<bool>{"staged"}));
  table.push_back(command<&discard_file>("git_discard_file", path, Arg<std::string>{"file"}));
  table.push_back(command<&is_repo>("git_is_repo", path));
  table.push_back(command<&log>("git_log", path, Opt<std::uint32_t>{"limit"}));
  table.push_back(command<&repo_root>("git_repo_root", path));
  table.push_back(command<&stage_all>("git_stage_all", path));
  table.push_back(command<&stage_file>("git_stage_file", path, Arg<std::string>{"file"}));
  table.push_back(command<&stash_apply>("git_stash_apply", path, Opt<std::string>{"refName"}));
  table.push_back(command<&stash_drop>("git_stash_drop", path, Arg<std::string>{"refName"}));
  table.push_back(command<&stash_list>("git_stash_list", path));
  table.push_back(command<&stash_pop>("git_stash_pop", path, Opt<std::string>{"refName"}));
  table.push_back(command<&stash_push>("git_stash_push", path, Opt<std::string>{"message"}));
  table.push_back(command<&status>("git_status", path));
  table.push_back(command<&unstage_all>("git_unstage_all", path));
  table.push_back(command<&unstage_file>("git_unstage_file", path, Arg<std::string>{"file"}));
}

} // namespace morvane::git
