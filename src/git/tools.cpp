// The git tools' rows: each reads its record, runs its operation through the run's workspace executor (a failed
// choice of executor fails the call and runs nothing) and answers the operation's record, or an acknowledgement for
// the operations that answer nothing.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "git/git.hpp"
#include "git/parse.hpp"
#include "git/tool_args.hpp"
#include "git/tool_formatters.hpp"
#include "git/tool_rows.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"
#include "workspace/executor.hpp"

namespace morvane::git {

namespace {

using commands::tool_executor::to_result;
using commands::tool_executor::ToolContext;
using nlohmann::json;

Result<json> ack(Result<void> result, std::string message) {
  MORVANE_TRY(std::move(result));
  return json{{"message", std::move(message)}, {"success", true}};
}

// The file a tool names: `git_status` shows a name holding a line feed or a quote in git's own quoted form, and
// that form comes back here. Any other text is the name itself.
std::string file_named(const std::string& file) {
  return git::unquote_path(trim_unicode_space(file)).value_or(file);
}

std::string remote_shown(const std::optional<std::string>& remote) {
  return remote.value_or("default remote");
}

// Counts reach the operations as their low 32 bits.
std::optional<std::uint32_t> low_bits(std::optional<std::uint64_t> count) {
  return count ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*count)) : std::nullopt;
}

Result<json> status_arm(Executor& executor, GitNoArgs, const Token& token) {
  return to_result(git_status(executor, token));
}

Result<json> log_arm(Executor& executor, GitLogArgs args, const Token& token) {
  return to_result(git_log(executor, low_bits(args.limit), token));
}

Result<json> branches_arm(Executor& executor, GitNoArgs, const Token& token) {
  return to_result(git_branches(executor, token));
}

Result<json> diff_arm(Executor& executor, GitDiffArgs args, const Token& token) {
  const bool staged = args.staged.value_or(false);
  if (args.file)
    return to_result(git_diff_file(executor, file_named(*args.file), staged, token));
  return to_result(git_diff(executor, staged, token));
}

Result<json> stash_list_arm(Executor& executor, GitNoArgs, const Token& token) {
  return to_result(git_stash_list(executor, token));
}

Result<json> stage_arm(Executor& executor, GitStageArgs args, const Token& token) {
  if (!args.all)
    return ack(git_stage_file(executor, file_named(args.file), token), "Staged " + args.file);
  if (args.exclude)
    std::ranges::transform(*args.exclude, args.exclude->begin(), file_named);
  return ack(git_stage_all(executor, args.exclude, token), "Staged all changes");
}

Result<json> unstage_arm(Executor& executor, GitUnstageArgs args, const Token& token) {
  if (args.all)
    return ack(git_unstage_all(executor, token), "Unstaged all files");
  return ack(git_unstage_file(executor, file_named(args.file), token), "Unstaged " + args.file);
}

Result<json> commit_arm(Executor& executor, GitCommitArgs args, const Token& token) {
  return to_result(git_commit(executor, args.message, token));
}

Result<json> discard_file_arm(Executor& executor, GitDiscardFileArgs args, const Token& token) {
  return ack(git_discard_file(executor, file_named(args.file), token), "Discarded changes for " + args.file);
}

Result<json> checkout_branch_arm(Executor& executor, GitCheckoutBranchArgs args, const Token& token) {
  return ack(git_checkout_branch(executor, args.branch, token), "Checked out branch '" + args.branch + "'");
}

Result<json> create_branch_arm(Executor& executor, GitCreateBranchArgs args, const Token& token) {
  return ack(git_create_branch(executor, args.name, args.from_branch, token),
             "Created and checked out branch '" + args.name + "'");
}

Result<json> stash_push_arm(Executor& executor, GitStashPushArgs args, const Token& token) {
  return ack(git_stash_push(executor, args.message, token), "Stashed working tree changes");
}

Result<json> stash_pop_arm(Executor& executor, GitStashRefArgs args, const Token& token) {
  return ack(git_stash_pop(executor, args.ref_name, token), "Popped stash into working tree");
}

Result<json> stash_apply_arm(Executor& executor, GitStashRefArgs args, const Token& token) {
  return ack(git_stash_apply(executor, args.ref_name, token), "Applied stash to working tree");
}

Result<json> stash_drop_arm(Executor& executor, GitStashDropArgs args, const Token& token) {
  return ack(git_stash_drop(executor, args.ref_name, token), "Dropped stash entry '" + args.ref_name + "'");
}

Result<json> fetch_arm(Executor& executor, GitFetchArgs args, const Token& token) {
  return ack(git_fetch(executor, args.remote, args.prune, token), "Fetched from " + remote_shown(args.remote));
}

Result<json> pull_arm(Executor& executor, GitPullArgs args, const Token& token) {
  return ack(git_pull(executor, args.remote, args.rebase, token),
             "Pulled from " + remote_shown(args.remote) + (args.rebase ? " (rebase)" : ""));
}

Result<json> push_arm(Executor& executor, GitPushArgs args, const Token& token) {
  return ack(git_push(executor, args.remote, args.branch, args.force, args.set_upstream, token),
             "Pushed to " + remote_shown(args.remote));
}

Result<json> merge_arm(Executor& executor, GitMergeArgs args, const Token& token) {
  return ack(git_merge(executor, args.branch, args.no_ff, token), "Merged branch '" + args.branch + "'");
}

Result<json> show_arm(Executor& executor, GitShowArgs args, const Token& token) {
  return to_result(git_show(executor, args.sha, args.stat, token));
}

Result<json> blame_arm(Executor& executor, GitBlameArgs args, const Token& token) {
  return to_result(
      git_blame(executor, file_named(args.file), low_bits(args.start_line), low_bits(args.end_line), token));
}

Result<json> revert_arm(Executor& executor, GitRevertArgs args, const Token& token) {
  return ack(git_revert(executor, args.sha, args.no_commit, token), "Reverted commit '" + args.sha + "'");
}

Result<json> remote_list_arm(Executor& executor, GitNoArgs, const Token& token) {
  return to_result(git_remote_list(executor, token));
}

Result<json> tag_list_arm(Executor& executor, GitNoArgs, const Token& token) {
  return to_result(git_tag_list(executor, token));
}

Result<json> tag_create_arm(Executor& executor, GitTagCreateArgs args, const Token& token) {
  return ack(git_tag_create(executor, args.name, args.message, token), "Created tag '" + args.name + "'");
}

// The row of one git tool: its record read, then its operation on the run's workspace executor.
template <class Args, Result<json> (*Operation)(Executor&, Args, const Token&)>
Result<json> on_workspace(const ToolContext& context, Args args, const CancellationToken& token) {
  auto executor = MORVANE_TRY(context.executor(token));
  return Operation(*executor, std::move(args), token);
}

template <class Args, Result<json> (*Operation)(Executor&, Args, const Token&)>
commands::tool_executor::ToolRow git_tool(std::string_view name) {
  return commands::tool_executor::tool<Args, &on_workspace<Args, Operation>>(name);
}

} // namespace

void add_tools(commands::tool_executor::ToolTable& table) {
  namespace tf = commands::tool_formatter;
  for (auto& row : {
           git_tool<GitNoArgs, &status_arm>("git_status").rendered_by(tf::format_git_status),
           git_tool<GitLogArgs, &log_arm>("git_log").rendered_by(tf::format_git_log),
           git_tool<GitNoArgs, &branches_arm>("git_branches").rendered_by(tf::format_git_branches),
           git_tool<GitDiffArgs, &diff_arm>("git_diff").rendered_by(tf::string_passthrough),
           git_tool<GitNoArgs, &stash_list_arm>("git_stash_list").rendered_by(tf::format_git_stashes),
           git_tool<GitStageArgs, &stage_arm>("git_stage"),
           git_tool<GitUnstageArgs, &unstage_arm>("git_unstage"),
           git_tool<GitCommitArgs, &commit_arm>("git_commit").rendered_by(tf::format_git_commit),
           git_tool<GitDiscardFileArgs, &discard_file_arm>("git_discard_file"),
           git_tool<GitCheckoutBranchArgs, &checkout_branch_arm>("git_checkout_branch"),
           git_tool<GitCreateBranchArgs, &create_branch_arm>("git_create_branch"),
           git_tool<GitStashPushArgs, &stash_push_arm>("git_stash_push"),
           git_tool<GitStashRefArgs, &stash_pop_arm>("git_stash_pop"),
           git_tool<GitStashRefArgs, &stash_apply_arm>("git_stash_apply"),
           git_tool<GitStashDropArgs, &stash_drop_arm>("git_stash_drop"),
           git_tool<GitFetchArgs, &fetch_arm>("git_fetch"),
           git_tool<GitPullArgs, &pull_arm>("git_pull"),
           git_tool<GitPushArgs, &push_arm>("git_push"),
           git_tool<GitMergeArgs, &merge_arm>("git_merge"),
           git_tool<GitShowArgs, &show_arm>("git_show").rendered_by(tf::string_passthrough),
           git_tool<GitBlameArgs, &blame_arm>("git_blame").rendered_by(tf::string_passthrough),
           git_tool<GitRevertArgs, &revert_arm>("git_revert"),
           git_tool<GitNoArgs, &remote_list_arm>("git_remote_list").rendered_by(tf::format_git_remotes),
           git_tool<GitNoArgs, &tag_list_arm>("git_tag_list").rendered_by(tf::format_tags),
           git_tool<GitTagCreateArgs, &tag_create_arm>("git_tag_create"),
       })
    table.add(row);
}

} // namespace morvane::git
