#pragma once

// Git operations, each written once against a workspace executor: a `LocalExecutor` on a folder of this machine
// (the git panel's commands, the tools of a local workspace) or the `RemoteExecutor` of an SSH workspace.
//
// Every revision, branch, remote, stash reference or tag name that reaches git in an option's position is refused
// when it begins with "-", before git runs: git would read it as an option ("--output=..." writes a file,
// "--upload-pack=..." runs a program). File names always follow "--", and are read as paths, never as patterns.
//
// A file name is taken and given the same way everywhere: byte for byte as passed (never trimmed), and from the
// repository's top level, as `git_status` lists it, whichever folder of the work tree the executor stands in; an
// absolute name inside the work tree also serves. A name that leads out of the work tree is refused. A name whose
// bytes are not UTF-8 is listed in git's quoted form ("caf\351.txt"), as the file tools list it, and that form (or
// git's own quoted form of a name holding a line feed) is taken back as the name it stands for.
//
// On this machine the program's own data folder is left alone: stashing leaves it out, and discarding a file in it
// (or a folder that holds it) is refused with the file tools' reason.
//
// A repository without a commit yet works as one with commits: its branch is named, and unstaging takes entries out
// of the index instead of restoring them from a HEAD there is not.

#include <cstdint>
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

using Executor = workspace_executor::WorkspaceExecutor;
using Token = CancellationToken;

// --- runners ---------------------------------------------------------------------------------------------------

// git with `args` in `folder`, with LC_ALL=C and no terminal prompt: its standard output untrimmed, or its trimmed
// standard error, else its trimmed standard output, else "git {args} exited with status {}". A `folder` that is not
// an existing folder fails with "Not an existing folder: {}" and runs nothing (git would otherwise run in this
// program's own folder).
Result<std::string> run_git(const std::string& folder, const std::vector<std::string>& args,
                            const Token& token = never_cancelled());
// The same answer for git with `args` in the executor's root, as text (bytes that are not UTF-8 as U+FFFD); the
// executor's own failure unchanged.
Result<std::string> git_output(Executor& executor, const std::vector<std::string>& args,
                               const Token& token = never_cancelled());
// The same with standard output as the bytes git wrote: for output that names files.
Result<std::string> git_bytes(Executor& executor, const std::vector<std::string>& args,
                              const Token& token = never_cancelled());

// --- repository checks -----------------------------------------------------------------------------------------

bool git_is_repo(Executor& executor, const Token& token = never_cancelled());
Result<std::string> git_repo_root(Executor& executor, const Token& token = never_cancelled());

// --- status: a non-repository gives the fixed record ----------------------------------------------------------

// Fails only with the executor's own error (no connection): a server that is down is not a folder without git.
Result<GitStatus> git_status(Executor& executor, const Token& token = never_cancelled());

// --- diffs -----------------------------------------------------------------------------------------------------

Result<std::string> git_diff(Executor& executor, bool staged, const Token& token = never_cancelled());
Result<std::string> git_diff_file(Executor& executor, const std::string& file, bool staged,
                                  const Token& token = never_cancelled());

// --- staging ---------------------------------------------------------------------------------------------------

Result<void> git_stage_file(Executor& executor, const std::string& file, const Token& token = never_cancelled());
// Stages everything but the excluded files, which end up unstaged, also one that was staged before.
Result<void> git_stage_all(Executor& executor, const std::optional<std::vector<std::string>>& exclude = std::nullopt,
                           const Token& token = never_cancelled());
Result<void> git_unstage_file(Executor& executor, const std::string& file, const Token& token = never_cancelled());
Result<void> git_unstage_all(Executor& executor, const Token& token = never_cancelled());
// Throws away the changes of one file, staged or not: an untracked file is deleted with `git clean`, one staged as
// new is taken out of the index and deleted, any other restored from HEAD in the index and the work tree. A blank
// name is refused.
Result<void> git_discard_file(Executor& executor, const std::string& file, const Token& token = never_cancelled());

// --- commits ---------------------------------------------------------------------------------------------------

Result<GitCommitResult> git_commit(Executor& executor, const std::string& message,
                                   const Token& token = never_cancelled());
Result<void> git_revert(Executor& executor, const std::string& sha, std::optional<bool> no_commit,
                        const Token& token = never_cancelled());

// --- history ---------------------------------------------------------------------------------------------------

// At most `limit` commits (50 when absent, 500 at most), newest first.
Result<std::vector<GitCommit>> git_log(Executor& executor, std::optional<std::uint32_t> limit,
                                       const Token& token = never_cancelled());
Result<std::string> git_show(Executor& executor, const std::string& sha, std::optional<bool> stat,
                             const Token& token = never_cancelled());
Result<std::string> git_blame(Executor& executor, const std::string& file, std::optional<std::uint32_t> start_line,
                              std::optional<std::uint32_t> end_line, const Token& token = never_cancelled());

// --- branches --------------------------------------------------------------------------------------------------

Result<std::vector<GitBranch>> git_branches(Executor& executor, const Token& token = never_cancelled());
Result<void> git_checkout_branch(Executor& executor, const std::string& branch, const Token& token = never_cancelled());
Result<void> git_create_branch(Executor& executor, const std::string& name,
                               const std::optional<std::string>& from_branch, const Token& token = never_cancelled());
Result<void> git_merge(Executor& executor, const std::string& branch, std::optional<bool> no_ff,
                       const Token& token = never_cancelled());

// --- stashes ---------------------------------------------------------------------------------------------------

Result<std::vector<GitStash>> git_stash_list(Executor& executor, const Token& token = never_cancelled());
// Without a message (or an empty one): "WIP on {branch} ({local time})".
Result<void> git_stash_push(Executor& executor, const std::optional<std::string>& message,
                            const Token& token = never_cancelled());
// Without a reference: "stash@{0}".
Result<void> git_stash_pop(Executor& executor, const std::optional<std::string>& ref_name,
                           const Token& token = never_cancelled());
Result<void> git_stash_apply(Executor& executor, const std::optional<std::string>& ref_name,
                             const Token& token = never_cancelled());
Result<void> git_stash_drop(Executor& executor, const std::string& ref_name, const Token& token = never_cancelled());

// --- remotes ---------------------------------------------------------------------------------------------------

// The remotes with the user-info (where access tokens live) taken out of "scheme://user@host" URLs.
Result<std::vector<GitRemote>> git_remote_list(Executor& executor, const Token& token = never_cancelled());
Result<void> git_fetch(Executor& executor, const std::optional<std::string>& remote, bool prune,
                       const Token& token = never_cancelled());
Result<void> git_pull(Executor& executor, const std::optional<std::string>& remote, bool rebase,
                      const Token& token = never_cancelled());
// A branch without a remote goes to the remote a plain `git push` would use: the current branch's pushRemote,
// remote.pushDefault, the current branch's remote, else "origin".
Result<void> git_push(Executor& executor, const std::optional<std::string>& remote,
                      const std::optional<std::string>& branch, bool force, bool set_upstream,
                      const Token& token = never_cancelled());

// --- tags ------------------------------------------------------------------------------------------------------

// Newest creation date first.
Result<std::vector<std::string>> git_tag_list(Executor& executor, const Token& token = never_cancelled());
// Lightweight without a message, annotated with one (the empty message included).
Result<void> git_tag_create(Executor& executor, const std::string& name, const std::optional<std::string>& message,
                            const Token& token = never_cancelled());

} // namespace morvane::git
