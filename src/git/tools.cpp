// The git tools' rows: each reads its record, runs its operation through the run's workspace executor (a failed
// choice of executor fails the call and runs nothing) and answers the operation's record, or an acknowledgement for
// the operations that answer nothing; the renderings read those records.

#include <cstdint>
#include <optional>
#include <string>

#include "git/git.hpp"
#include "git/tool_args.hpp"
#include "git/tool_formatters.hpp"
#include "git/tool_rows.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"
#include "workspace/executor.hpp"

namespace morvane::git {

namespace {

using commands::tool_executor::Acknowledgement;
using Ack = Result<Acknowledgement>;

Ack ack(Result<void> result, std::string message) {
  return commands::tool_executor::acknowledged(std::move(result), std::move(message));
}

std::string remote_shown(const std::optional<std::string>& remote) {
  return remote.value_or("default remote");
}

// Counts reach the operations as their low 32 bits.
std::optional<std::uint32_t> low_bits(std::optional<std::uint64_t> count) {
  return count ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*count)) : std::nullopt;
}

Result<GitStatus> status_arm(Executor& executor, GitNoArgs, const Token& token) {
  return git_status(executor, token);
}

Result<std::vector<GitCommit>> log_arm(Executor& executor, GitLogArgs args, const Token& token) {
  return git_log(executor, low_bits(args.limit), token);
}

Result<std::vector<GitBranch>> branches_arm(Executor& executor, GitNoArgs, const Token& token) {
  return git_branches(executor, token);
}

Result<std::string> diff_arm(Executor& executor, GitDiffArgs args, const Token& token) {
  const bool staged = args.staged.value_or(false);
  if (args.file)
    return git_diff_file(executor, *args.file, staged, token);
  return git_diff(executor, staged, token);
}

Result<std::vector<GitStash>> stash_list_arm(Executor& executor, GitNoArgs, const Token& token) {
  return git_stash_list(executor, token);
}

Ack stage_arm(Executor& executor, GitStageArgs args, const Token& token) {
  if (!args.all)
    return ack(git_stage_file(executor, args.file, token), "Staged " + args.file);
  return ack(git_stage_all(executor, args.exclude, token), "Staged all changes");
}

Ack unstage_arm(Executor& executor, GitUnstageArgs args, const Token& token) {
  if (args.all)
    return ack(git_unstage_all(executor, token), "Unstaged all files");
  return ack(git_unstage_file(executor, args.file, token), "Unstaged " + args.file);
}

Result<GitCommitResult> commit_arm(Executor& executor, GitCommitArgs args, const Token& token) {
  return git_commit(executor, args.message, token);
}

Ack discard_file_arm(Executor& executor, GitDiscardFileArgs args, const Token& token) {
  return ack(git_discard_file(executor, args.file, token), "Discarded changes for " + args.file);
}

Ack checkout_branch_arm(Executor& executor, GitCheckoutBranchArgs args, const Token& token) {
  return ack(git_checkout_branch(executor, args.branch, token), "Checked out branch '" + args.branch + "'");
}

Ack create_branch_arm(Executor& executor, GitCreateBranchArgs args, const Token& token) {
  return ack(git_create_branch(executor, args.name, args.from_branch, token),
             "Created and checked out branch '" + args.name + "'");
}

Ack stash_push_arm(Executor& executor, GitStashPushArgs args, const Token& token) {
  return ack(git_stash_push(executor, args.message, token), "Stashed working tree changes");
}

Ack stash_pop_arm(Executor& executor, GitStashRefArgs args, const Token& token) {
  return ack(git_stash_pop(executor, args.ref_name, token), "Popped stash into working tree");
}

Ack stash_apply_arm(Executor& executor, GitStashRefArgs args, const Token& token) {
  return ack(git_stash_apply(executor, args.ref_name, token), "Applied stash to working tree");
}

Ack stash_drop_arm(Executor& executor, GitStashDropArgs args, const Token& token) {
  return ack(git_stash_drop(executor, args.ref_name, token), "Dropped stash entry '" + args.ref_name + "'");
}

Ack fetch_arm(Executor& executor, GitFetchArgs args, const Token& token) {
  return ack(git_fetch(executor, args.remote, args.prune, token), "Fetched from " + remote_shown(args.remote));
}

Ack pull_arm(Executor& executor, GitPullArgs args, const Token& token) {
  return ack(git_pull(executor, args.remote, args.rebase, token),
             "Pulled from " + remote_shown(args.remote) + (args.rebase ? " (rebase)" : ""));
}

Ack push_arm(Executor& executor, GitPushArgs args, const Token& token) {
  return ack(git_push(executor, args.remote, args.branch, args.force, args.set_upstream, token),
             "Pushed to " + remote_shown(args.remote));
}

Ack merge_arm(Executor& executor, GitMergeArgs args, const Token& token) {
  return ack(git_merge(executor, args.branch, args.no_ff, token), "Merged branch '" + args.branch + "'");
}

Result<std::string> show_arm(Executor& executor, GitShowArgs args, const Token& token) {
  return git_show(executor, args.sha, args.stat, token);
}

Result<std::string> blame_arm(Executor& executor, GitBlameArgs args, const Token& token) {
  return git_blame(executor, args.file, low_bits(args.start_line), low_bits(args.end_line), token);
}

Ack revert_arm(Executor& executor, GitRevertArgs args, const Token& token) {
  return ack(git_revert(executor, args.sha, args.no_commit, token), "Reverted commit '" + args.sha + "'");
}

Result<std::vector<GitRemote>> remote_list_arm(Executor& executor, GitNoArgs, const Token& token) {
  return git_remote_list(executor, token);
}

Result<std::vector<std::string>> tag_list_arm(Executor& executor, GitNoArgs, const Token& token) {
  return git_tag_list(executor, token);
}

Ack tag_create_arm(Executor& executor, GitTagCreateArgs args, const Token& token) {
  return ack(git_tag_create(executor, args.name, args.message, token), "Created tag '" + args.name + "'");
}

} // namespace

void add_tools(commands::tool_executor::ToolTable& table) {
  namespace tf = commands::tool_formatter;
  using commands::tool_executor::executor_tool;
  using commands::tool_executor::render_acknowledgement;
  const commands::tool_executor::ToolTraits reads{.only_reads = true};
  table.add(executor_tool<&status_arm>("git_status", reads).rendered_by(&tf::format_git_status));
  table.add(executor_tool<&log_arm>("git_log", reads).rendered_by(&tf::format_git_log));
  table.add(executor_tool<&branches_arm>("git_branches", reads).rendered_by(&tf::format_git_branches));
  table.add(executor_tool<&diff_arm>("git_diff", reads));
  table.add(executor_tool<&stash_list_arm>("git_stash_list", reads).rendered_by(&tf::format_git_stashes));
  table.add(executor_tool<&stage_arm>("git_stage").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&unstage_arm>("git_unstage").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&commit_arm>("git_commit").rendered_by(&tf::format_git_commit));
  table.add(executor_tool<&discard_file_arm>("git_discard_file").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&checkout_branch_arm>("git_checkout_branch").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&create_branch_arm>("git_create_branch").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&stash_push_arm>("git_stash_push").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&stash_pop_arm>("git_stash_pop").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&stash_apply_arm>("git_stash_apply").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&stash_drop_arm>("git_stash_drop").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&fetch_arm>("git_fetch").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&pull_arm>("git_pull").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&push_arm>("git_push").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&merge_arm>("git_merge").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&show_arm>("git_show", reads));
  table.add(executor_tool<&blame_arm>("git_blame", reads));
  table.add(executor_tool<&revert_arm>("git_revert").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&remote_list_arm>("git_remote_list", reads).rendered_by(&tf::format_git_remotes));
  table.add(executor_tool<&tag_list_arm>("git_tag_list", reads).rendered_by(&tf::format_tags));
  table.add(executor_tool<&tag_create_arm>("git_tag_create").rendered_by(&render_acknowledgement));
}

} // namespace morvane::git
