// Result formatters of the git tools that answer structured results.

#include <fmt/format.h>

#include "git/parse.hpp"
#include "git/tool_formatters.hpp"
#include "tools/tool_formatter_read.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

Formatted format_git_status(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  if (!is_true(member(value, "isRepo")))
    return "Not a git repository.";
  std::string text = fmt::format("Branch: {}", string_or(member(value, "currentBranch"), "(detached HEAD)"));
  const std::uint64_t ahead = as_count(member(value, "ahead"));
  const std::uint64_t behind = as_count(member(value, "behind"));
  if (ahead != 0 || behind != 0)
    fmt::format_to(std::back_inserter(text), " (↑{} ↓{})", ahead, behind);
  if (is_true(member(value, "hasChanges"))) {
    const json* files = member(value, "files");
    if (files && files->is_array()) {
      fmt::format_to(std::back_inserter(text), "\n\nChanges ({}):", files->size());
      // A name holding a line feed would read as two files: such names come quoted, as git writes them, and the
      // git tools take that form back.
      for (const json& file : *files)
        fmt::format_to(std::back_inserter(text), "\n  {} {} ({})", string_or(member(file, "code"), "??"),
                       git::quote_path(string_or(member(file, "path"), "?")), string_or(member(file, "status"), ""));
    }
  } else {
    text += "\nWorking tree clean";
  }
  return text;
}

Formatted format_git_log(const json& value) {
  return array_lines(value, "No commits found.", "", [](std::string& text, const json& commit) {
    const std::string_view date = string_or(member(commit, "date"), "");
    fmt::format_to(std::back_inserter(text), "{} {} — {} ({})", string_or(member(commit, "shortSha"), "?"),
                   string_or(member(commit, "subject"), "(no subject)"), string_or(member(commit, "author"), "?"),
                   date.substr(0, date.find('T')));
  });
}

Formatted format_git_branches(const json& value) {
  return array_lines(value, "No branches found.", "", [](std::string& text, const json& branch) {
    text += is_true(member(branch, "isCurrent")) ? "* " : "  ";
    text += string_or(member(branch, "name"), "?");
    if (const auto upstream = as_string(member(branch, "upstream")))
      fmt::format_to(std::back_inserter(text), " (→ {})", *upstream);
  });
}

Formatted format_git_commit(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  return fmt::format("Committed {} — {}\n  {} files changed, +{} -{}", string_or(member(value, "shortSha"), "?"),
                     string_or(member(value, "message"), ""), as_count(member(value, "filesChanged")),
                     as_count(member(value, "insertions")), as_count(member(value, "deletions")));
}

Formatted format_git_stashes(const json& value) {
  return array_lines(value, "No stashes found.", "", [](std::string& text, const json& stash) {
    fmt::format_to(std::back_inserter(text), "{} ({}: {})", string_or(member(stash, "refName"), "?"),
                   string_or(member(stash, "branch"), "?"), string_or(member(stash, "message"), ""));
  });
}

Formatted format_git_remotes(const json& value) {
  return array_lines(value, "No remotes configured.", "", [](std::string& text, const json& remote) {
    fmt::format_to(std::back_inserter(text), "{} {} ({})", string_or(member(remote, "name"), "?"),
                   string_or(member(remote, "url"), "?"), string_or(member(remote, "remoteType"), ""));
  });
}

Formatted format_tags(const json& value) {
  return format_named_list(value, "tags");
}

} // namespace morvane::commands::tool_formatter
