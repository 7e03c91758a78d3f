// Renderings of the git tools that answer structured results.

#include <fmt/format.h>

#include "git/parse.hpp"
#include "git/tool_formatters.hpp"
#include "tools/tool_formatter.hpp"
#include "tools/tool_formatter_read.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

std::string format_git_status(const git::GitStatus& status) {
  if (!status.is_repo)
    return "Not a git repository.";
  std::string text = fmt::format("Branch: {}", status.current_branch.value_or("(detached HEAD)"));
  if (status.ahead != 0 || status.behind != 0)
    fmt::format_to(std::back_inserter(text), " (↑{} ↓{})", status.ahead, status.behind);
  if (status.has_changes) {
    fmt::format_to(std::back_inserter(text), "\n\nChanges ({}):", status.files.size());
    // A name holding a line feed would read as two files: such names come quoted, as git writes them, and the
    // git tools take that form back. A listed name that begins with a quote is quoted already (its bytes are not
    // UTF-8, or its own first character is a quote).
    for (const git::GitFileStatus& file : status.files)
      fmt::format_to(std::back_inserter(text), "\n  {} {} ({})", file.code,
                     file.path.starts_with('"') ? file.path : git::quote_path(file.path), file.status);
  } else {
    text += "\nWorking tree clean";
  }
  return text;
}

std::string format_git_log(const std::vector<git::GitCommit>& commits) {
  return list_lines(commits, "No commits found.", "", [](std::string& text, const git::GitCommit& commit) {
    const std::string_view date = commit.date;
    fmt::format_to(std::back_inserter(text), "{} {} — {} ({})", commit.short_sha, commit.subject, commit.author,
                   date.substr(0, date.find('T')));
  });
}

std::string format_git_branches(const std::vector<git::GitBranch>& branches) {
  return list_lines(branches, "No branches found.", "", [](std::string& text, const git::GitBranch& branch) {
    text += branch.is_current ? "* " : "  ";
    text += branch.name;
    if (branch.upstream)
      fmt::format_to(std::back_inserter(text), " (→ {})", *branch.upstream);
  });
}

std::string format_git_commit(const git::GitCommitResult& commit) {
  return fmt::format("Committed {} — {}\n  {} files changed, +{} -{}", commit.short_sha, commit.message,
                     commit.files_changed, commit.insertions, commit.deletions);
}

std::string format_git_stashes(const std::vector<git::GitStash>& stashes) {
  return list_lines(stashes, "No stashes found.", "", [](std::string& text, const git::GitStash& stash) {
    fmt::format_to(std::back_inserter(text), "{} ({}: {})", stash.ref_name, stash.branch, stash.message);
  });
}

std::string format_git_remotes(const std::vector<git::GitRemote>& remotes) {
  return list_lines(remotes, "No remotes configured.", "", [](std::string& text, const git::GitRemote& remote) {
    fmt::format_to(std::back_inserter(text), "{} {} ({})", remote.name, remote.url, remote.remote_type);
  });
}

std::string format_tags(const std::vector<std::string>& tags) {
  return format_named_list(tags, "tags");
}

} // namespace morvane::commands::tool_formatter
