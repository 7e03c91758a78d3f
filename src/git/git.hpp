#pragma once

// Git operations, each in two forms with the same steps: the plain one runs the local git program in a folder,
// the `_exec` one runs git through the workspace executor of an SSH workspace. Commands always use the plain form;
// tools pick the form by the workspace (see tools.cpp).
//
// Every revision, branch, remote, stash reference or tag name that reaches git in an option's position is refused
// when it begins with "-", before git runs: git would read it as an option ("--output=..." writes a file,
// "--upload-pack=..." runs a program). File names always follow "--".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "git/records.hpp"

namespace morvane::workspace_executor {
class WorkspaceExecutor;
} // namespace morvane::workspace_executor

namespace morvane::git {

using Executor = std::shared_ptr<workspace_executor::WorkspaceExecutor>;
using Token = CancellationToken;

// --- runners ---------------------------------------------------------------------------------------------------

// git with `args` in `folder`, with LC_ALL=C and no terminal prompt: its standard output untrimmed, or its trimmed
// standard error, else its trimmed standard output, else "git {args} exited with status {}". A `folder` that is not
// an existing folder fails with "Not an existing folder: {}" and runs nothing (git would otherwise run in this
// program's own folder).
Result<std::string> run_git(const std::string& folder, const std::vector<std::string>& args,
                            const Token& token = never_cancelled());
// git with `args` in the executor's working folder: standard output untrimmed on exit 0, else the trimmed standard
// error (possibly empty); the executor's own failure unchanged.
Result<std::string> run_git_exec(const Executor& executor, const std::vector<std::string>& args,
                                 const Token& token = never_cancelled());

// --- repository checks (local only) ----------------------------------------------------------------------------

bool git_is_repo(const std::string& path, const Token& token = never_cancelled());
Result<std::string> git_repo_root(const std::string& path, const Token& token = never_cancelled());

// --- status: a non-repository gives the fixed record ----------------------------------------------------------

// Never fails.
GitStatus git_status(const std::string& path, const Token& token = never_cancelled());
// Fails only with the executor's own error (no connection): a server that is down is not a folder without git.
Result<GitStatus> git_status_exec(const Executor& executor, const Token& token = never_cancelled());

// --- diffs -----------------------------------------------------------------------------------------------------

Result<std::string> git_diff(const std::string& path, bool staged, const Token& token = never_cancelled());
Result<std::string> git_diff_exec(const Executor& executor, bool staged, const Token& token = never_cancelled());
Result<std::string> git_diff_file(const std::string& path, const std::string& file, bool staged,
                                  const Token& token = never_cancelled());
Result<std::string> git_diff_file_exec(const Executor& executor, const std::string& file, bool staged,
                                       const Token& token = never_cancelled());

// --- staging ---------------------------------------------------------------------------------------------------

Result<void> git_stage_file(const std::string& path, const std::string& file, const Token& token = never_cancelled());
Result<void> git_stage_file_exec(const Executor& executor, const std::string& file,
                                 const Token& token = never_cancelled());
Result<void> git_stage_all(const std::string& path, const Token& token = never_cancelled());
// Stages everything, then takes each excluded file out of the index again; the first failure stops.
Result<void> git_stage_all_with_exclude(const std::string& path, const std::vector<std::string>& exclude,
                                        const Token& token = never_cancelled());
Result<void> git_stage_all_exec(const Executor& executor, const std::optional<std::vector<std::string>>& exclude,
                                const Token& token = never_cancelled());
Result<void> git_unstage_file(const std::string& path, const std::string& file, const Token& token = never_cancelled());
Result<void> git_unstage_file_exec(const Executor& executor, const std::string& file,
                                   const Token& token = never_cancelled());
Result<void> git_unstage_all(const std::string& path, const Token& token = never_cancelled());
Result<void> git_unstage_all_exec(const Executor& executor, const Token& token = never_cancelled());
// Throws away the work-tree changes of one file (trimmed): an untracked file is deleted (locally from the file
// system, remotely with `git clean`), a tracked one checked out from the index.
Result<void> git_discard_file(const std::string& path, const std::string& file, const Token& token = never_cancelled());
Result<void> git_discard_file_exec(const Executor& executor, const std::string& file,
                                   const Token& token = never_cancelled());

// --- commits ---------------------------------------------------------------------------------------------------

Result<GitCommitResult> git_commit(const std::string& path, const std::string& message,
                                   const Token& token = never_cancelled());
Result<GitCommitResult> git_commit_exec(const Executor& executor, const std::string& message,
                                        const Token& token = never_cancelled());
Result<void> git_revert(const std::string& path, const std::string& sha, std::optional<bool> no_commit,
                        const Token& token = never_cancelled());
Result<void> git_revert_exec(const Executor& executor, const std::string& sha, std::optional<bool> no_commit,
                             const Token& token = never_cancelled());

// --- history ---------------------------------------------------------------------------------------------------

// At most `limit` commits (50 when absent, 500 at most), newest first.
Result<std::vector<GitCommit>> git_log(const std::string& path, std::optional<std::uint32_t> limit,
                                       const Token& token = never_cancelled());
Result<std::vector<GitCommit>> git_log_exec(const Executor& executor, std::optional<std::uint32_t> limit,
                                            const Token& token = never_cancelled());
Result<std::string> git_show(const std::string& path, const std::string& sha, std::optional<bool> stat,
                             const Token& token = never_cancelled());
Result<std::string> git_show_exec(const Executor& executor, const std::string& sha, std::optional<bool> stat,
                                  const Token& token = never_cancelled());
Result<std::string> git_blame(const std::string& path, const std::string& file, std::optional<std::uint32_t> start_line,
                              std::optional<std::uint32_t> end_line, const Token& token = never_cancelled());
Result<std::string> git_blame_exec(const Executor& executor, const std::string& file,
                                   std::optional<std::uint32_t> start_line, std::optional<std::uint32_t> end_line,
                                   const Token& token = never_cancelled());

// --- branches --------------------------------------------------------------------------------------------------

Result<std::vector<GitBranch>> git_branches(const std::string& path, const Token& token = never_cancelled());
Result<std::vector<GitBranch>> git_branches_exec(const Executor& executor, const Token& token = never_cancelled());
Result<void> git_checkout_branch(const std::string& path, const std::string& branch,
                                 const Token& token = never_cancelled());
Result<void> git_checkout_branch_exec(const Executor& executor, const std::string& branch,
                                      const Token& token = never_cancelled());
Result<void> git_create_branch(const std::string& path, const std::string& name,
                               const std::optional<std::string>& from_branch, const Token& token = never_cancelled());
Result<void> git_create_branch_exec(const Executor& executor, const std::string& name,
                                    const std::optional<std::string>& from_branch,
                                    const Token& token = never_cancelled());
Result<void> git_merge(const std::string& path, const std::string& branch, std::optional<bool> no_ff,
                       const Token& token = never_cancelled());
Result<void> git_merge_exec(const Executor& executor, const std::string& branch, std::optional<bool> no_ff,
                            const Token& token = never_cancelled());

// --- stashes ---------------------------------------------------------------------------------------------------

Result<std::vector<GitStash>> git_stash_list(const std::string& path, const Token& token = never_cancelled());
Result<std::vector<GitStash>> git_stash_list_exec(const Executor& executor, const Token& token = never_cancelled());
// Without a message (or an empty one): "WIP on {branch} ({local time})".
Result<void> git_stash_push(const std::string& path, const std::optional<std::string>& message,
                            const Token& token = never_cancelled());
Result<void> git_stash_push_exec(const Executor& executor, const std::optional<std::string>& message,
                                 const Token& token = never_cancelled());
// Without a reference: "stash@{0}".
Result<void> git_stash_pop(const std::string& path, const std::optional<std::string>& ref_name,
                           const Token& token = never_cancelled());
Result<void> git_stash_pop_exec(const Executor& executor, const std::optional<std::string>& ref_name,
                                const Token& token = never_cancelled());
Result<void> git_stash_apply(const std::string& path, const std::optional<std::string>& ref_name,
                             const Token& token = never_cancelled());
Result<void> git_stash_apply_exec(const Executor& executor, const std::optional<std::string>& ref_name,
                                  const Token& token = never_cancelled());
Result<void> git_stash_drop(const std::string& path, const std::string& ref_name,
                            const Token& token = never_cancelled());
Result<void> git_stash_drop_exec(const Executor& executor, const std::string& ref_name,
                                 const Token& token = never_cancelled());

// --- remotes ---------------------------------------------------------------------------------------------------

// The remotes with the user-info (where access tokens live) taken out of "scheme://user@host" URLs.
Result<std::vector<GitRemote>> git_remote_list(const std::string& path, const Token& token = never_cancelled());
Result<std::vector<GitRemote>> git_remote_list_exec(const Executor& executor, const Token& token = never_cancelled());
Result<void> git_fetch(const std::string& path, const std::optional<std::string>& remote, bool prune,
                       const Token& token = never_cancelled());
Result<void> git_fetch_exec(const Executor& executor, const std::optional<std::string>& remote, bool prune,
                            const Token& token = never_cancelled());
Result<void> git_pull(const std::string& path, const std::optional<std::string>& remote, bool rebase,
                      const Token& token = never_cancelled());
Result<void> git_pull_exec(const Executor& executor, const std::optional<std::string>& remote, bool rebase,
                           const Token& token = never_cancelled());
// A branch without a remote goes to the remote a plain `git push` would use: the current branch's pushRemote,
// remote.pushDefault, the current branch's remote, else "origin".
Result<void> git_push(const std::string& path, const std::optional<std::string>& remote,
                      const std::optional<std::string>& branch, bool force, bool set_upstream,
                      const Token& token = never_cancelled());
Result<void> git_push_exec(const Executor& executor, const std::optional<std::string>& remote,
                           const std::optional<std::string>& branch, bool force, bool set_upstream,
                           const Token& token = never_cancelled());

// --- tags ------------------------------------------------------------------------------------------------------

// Newest creation date first.
Result<std::vector<std::string>> git_tag_list(const std::string& path, const Token& token = never_cancelled());
Result<std::vector<std::string>> git_tag_list_exec(const Executor& executor, const Token& token = never_cancelled());
// Lightweight without a message, annotated with one (the empty message included).
Result<void> git_tag_create(const std::string& path, const std::string& name, const std::optional<std::string>& message,
                            const Token& token = never_cancelled());
Result<void> git_tag_create_exec(const Executor& executor, const std::string& name,
                                 const std::optional<std::string>& message, const Token& token = never_cancelled());

} // namespace morvane::git
