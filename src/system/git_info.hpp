#pragma once

// The two git questions the main window asks outside the git panel: the branch of a folder and its unstaged diff.

#include <string>

#include "core/cancellation.hpp"
#include "core/error.hpp"

namespace morvane::commands::system {

// `git diff` in `workspace_path`: the diff text as git wrote it, or "No unstaged changes found in git." when it is
// empty or only white space. A failed git is a failure, never an empty diff: "Not a git repository" when git says
// the folder is none, else git's own message; a git that cannot start gives the system's error text.
Result<std::string> get_git_diff(const std::string& workspace_path, const CancellationToken& token = never_cancelled());

// `git rev-parse --abbrev-ref HEAD` in `path`, trimmed ("HEAD" in a detached checkout). Fails with "Not a git
// repository" on any failed exit, "No branch found" on empty output, or the system's error text.
Result<std::string> get_git_branch(const std::string& path, const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
