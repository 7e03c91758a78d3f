#pragma once

// The renderings of the git tools whose results have a shape of their own, named by the tools' rows (tools.cpp).

#include <string>
#include <vector>

#include "git/records.hpp"

namespace morvane::commands::tool_formatter {

std::string format_git_status(const git::GitStatus& status);
std::string format_git_log(const std::vector<git::GitCommit>& commits);
std::string format_git_branches(const std::vector<git::GitBranch>& branches);
std::string format_git_commit(const git::GitCommitResult& commit);
std::string format_git_stashes(const std::vector<git::GitStash>& stashes);
std::string format_git_remotes(const std::vector<git::GitRemote>& remotes);
// git_tag_list: the tag names, "No tags found." for none.
std::string format_tags(const std::vector<std::string>& tags);

} // namespace morvane::commands::tool_formatter
