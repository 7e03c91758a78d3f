#pragma once

// The records the git operations answer. Each writes its keys in declaration order (the interface's order); a tool
// result re-sorts them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace morvane::git {

// One changed or untracked path of the short status.
struct GitFileStatus {
  std::string code;   // the two status characters exactly as git wrote them (" M", "??", "R ")
  std::string path;   // relative to the top level; the new path of a rename; git's quoting kept
  std::string status; // porcelain_to_status(code)

  friend bool operator==(const GitFileStatus&, const GitFileStatus&) = default;
  static constexpr std::string_view json_name = "GitFileStatus";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("code", &GitFileStatus::code), field("path", &GitFileStatus::path),
                      field("status", &GitFileStatus::status)};
  }
};

struct GitStatus {
  bool is_repo = false;
  std::optional<std::string> current_branch; // none when detached, unborn or unreadable
  std::vector<GitFileStatus> files;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  bool has_changes = false;
  std::optional<std::string> repo_root;

  friend bool operator==(const GitStatus&, const GitStatus&) = default;
  static constexpr std::string_view json_name = "GitStatus";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("isRepo", &GitStatus::is_repo),    field("currentBranch", &GitStatus::current_branch),
                      field("files", &GitStatus::files),       field("ahead", &GitStatus::ahead),
                      field("behind", &GitStatus::behind),     field("hasChanges", &GitStatus::has_changes),
                      field("repoRoot", &GitStatus::repo_root)};
  }
};

struct GitCommitResult {
  std::string short_sha;
  std::string message; // the first line of the message as given
  std::uint64_t files_changed = 0;
  std::uint64_t insertions = 0;
  std::uint64_t deletions = 0;

  friend bool operator==(const GitCommitResult&, const GitCommitResult&) = default;
  static constexpr std::string_view json_name = "GitCommitResult";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("shortSha", &GitCommitResult::short_sha), field("message", &GitCommitResult::message),
                      field("filesChanged", &GitCommitResult::files_changed),
                      field("insertions", &GitCommitResult::insertions),
                      field("deletions", &GitCommitResult::deletions)};
  }
};

// One log entry; the three counts are never filled by the log and are written as null.
struct GitCommit {
  std::string sha;
  std::string short_sha;
  std::string subject;
  std::string author;
  std::string author_email;
  std::string date; // strict ISO 8601 author date; empty when git wrote five fields only
  std::optional<std::uint64_t> files_changed;
  std::optional<std::uint64_t> insertions;
  std::optional<std::uint64_t> deletions;

  friend bool operator==(const GitCommit&, const GitCommit&) = default;
  static constexpr std::string_view json_name = "GitCommit";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("sha", &GitCommit::sha),
                      field("shortSha", &GitCommit::short_sha),
                      field("subject", &GitCommit::subject),
                      field("author", &GitCommit::author),
                      field("authorEmail", &GitCommit::author_email),
                      field("date", &GitCommit::date),
                      field("filesChanged", &GitCommit::files_changed),
                      field("insertions", &GitCommit::insertions),
                      field("deletions", &GitCommit::deletions)};
  }
};

struct GitBranch {
  std::string name;
  bool is_current = false;
  bool is_merged = false; // merged into HEAD
  std::optional<std::string> upstream;

  friend bool operator==(const GitBranch&, const GitBranch&) = default;
  static constexpr std::string_view json_name = "GitBranch";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("name", &GitBranch::name), field("isCurrent", &GitBranch::is_current),
                      field("isMerged", &GitBranch::is_merged), field("upstream", &GitBranch::upstream)};
  }
};

struct GitStash {
  std::string ref_name; // "stash@{0}"
  std::string branch;   // possibly empty
  std::string message;

  friend bool operator==(const GitStash&, const GitStash&) = default;
  static constexpr std::string_view json_name = "GitStash";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("refName", &GitStash::ref_name), field("branch", &GitStash::branch),
                      field("message", &GitStash::message)};
  }
};

// One line of `git remote -v`: a remote with one URL gives a fetch and a push entry.
struct GitRemote {
  std::string name;
  std::string url;
  std::string remote_type; // "fetch" or "push"

  friend bool operator==(const GitRemote&, const GitRemote&) = default;
  static constexpr std::string_view json_name = "GitRemote";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("name", &GitRemote::name), field("url", &GitRemote::url),
                      field("remoteType", &GitRemote::remote_type)};
  }
};

} // namespace morvane::git
