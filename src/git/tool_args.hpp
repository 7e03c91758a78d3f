#pragma once

// The argument records of the git tools. They are read leniently (tools/lenient_args.hpp), as these tools always
// have been: a value of another kind counts as absent, a missing text is the empty text (git or the operation
// refuses it in its own words), a missing flag is false, and a list keeps its texts. Counts are whole numbers that
// are not negative; the tools take their low 32 bits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace morvane::git {

// The tools that take no arguments (any given are ignored).
struct GitNoArgs {
  static constexpr std::string_view json_name = "GitNoArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() { return std::tuple{}; }
};

struct GitLogArgs {
  std::optional<std::uint64_t> limit;

  static constexpr std::string_view json_name = "GitLogArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("limit", &GitLogArgs::limit)};
  }
};

struct GitDiffArgs {
  std::optional<bool> staged;
  // Absent: the whole tree.
  std::optional<std::string> file;

  static constexpr std::string_view json_name = "GitDiffArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("staged", &GitDiffArgs::staged), field("file", &GitDiffArgs::file)};
  }
};

struct GitStageArgs {
  std::string file;
  // The whole tree: `file` is ignored.
  bool all = false;
  std::optional<std::vector<std::string>> exclude;

  static constexpr std::string_view json_name = "GitStageArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("file", &GitStageArgs::file), field("all", &GitStageArgs::all),
                      field("exclude", &GitStageArgs::exclude)};
  }
};

struct GitUnstageArgs {
  std::string file;
  bool all = false;

  static constexpr std::string_view json_name = "GitUnstageArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("file", &GitUnstageArgs::file), field("all", &GitUnstageArgs::all)};
  }
};

struct GitCommitArgs {
  std::string message;

  static constexpr std::string_view json_name = "GitCommitArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("message", &GitCommitArgs::message)};
  }
};

struct GitDiscardFileArgs {
  std::string file;

  static constexpr std::string_view json_name = "GitDiscardFileArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("file", &GitDiscardFileArgs::file)};
  }
};

struct GitCheckoutBranchArgs {
  std::string branch;

  static constexpr std::string_view json_name = "GitCheckoutBranchArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("branch", &GitCheckoutBranchArgs::branch)};
  }
};

struct GitCreateBranchArgs {
  std::string name;
  std::optional<std::string> from_branch;

  static constexpr std::string_view json_name = "GitCreateBranchArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("name", &GitCreateBranchArgs::name),
                      field("from_branch", &GitCreateBranchArgs::from_branch)};
  }
};

struct GitStashPushArgs {
  std::optional<std::string> message;

  static constexpr std::string_view json_name = "GitStashPushArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("message", &GitStashPushArgs::message)};
  }
};

// `git_stash_pop` and `git_stash_apply`: absent is the newest entry.
struct GitStashRefArgs {
  std::optional<std::string> ref_name;

  static constexpr std::string_view json_name = "GitStashRefArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("ref_name", &GitStashRefArgs::ref_name)};
  }
};

struct GitStashDropArgs {
  std::string ref_name;

  static constexpr std::string_view json_name = "GitStashDropArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("ref_name", &GitStashDropArgs::ref_name)};
  }
};

struct GitFetchArgs {
  std::optional<std::string> remote;
  bool prune = false;

  static constexpr std::string_view json_name = "GitFetchArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("remote", &GitFetchArgs::remote), field("prune", &GitFetchArgs::prune)};
  }
};

struct GitPullArgs {
  std::optional<std::string> remote;
  bool rebase = false;

  static constexpr std::string_view json_name = "GitPullArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("remote", &GitPullArgs::remote), field("rebase", &GitPullArgs::rebase)};
  }
};

struct GitPushArgs {
  std::optional<std::string> remote;
  std::optional<std::string> branch;
  bool force = false;
  bool set_upstream = false;

  static constexpr std::string_view json_name = "GitPushArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("remote", &GitPushArgs::remote), field("branch", &GitPushArgs::branch),
                      field("force", &GitPushArgs::force), field("set_upstream", &GitPushArgs::set_upstream)};
  }
};

struct GitMergeArgs {
  std::string branch;
  std::optional<bool> no_ff;

  static constexpr std::string_view json_name = "GitMergeArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("branch", &GitMergeArgs::branch), field("no_ff", &GitMergeArgs::no_ff)};
  }
};

struct GitShowArgs {
  std::string sha;
  std::optional<bool> stat;

  static constexpr std::string_view json_name = "GitShowArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("sha", &GitShowArgs::sha), field("stat", &GitShowArgs::stat)};
  }
};

struct GitBlameArgs {
  std::string file;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> end_line;

  static constexpr std::string_view json_name = "GitBlameArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("file", &GitBlameArgs::file), field("start_line", &GitBlameArgs::start_line),
                      field("end_line", &GitBlameArgs::end_line)};
  }
};

struct GitRevertArgs {
  std::string sha;
  std::optional<bool> no_commit;

  static constexpr std::string_view json_name = "GitRevertArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("sha", &GitRevertArgs::sha), field("no_commit", &GitRevertArgs::no_commit)};
  }
};

struct GitTagCreateArgs {
  std::string name;
  // Absent: a lightweight tag.
  std::optional<std::string> message;

  static constexpr std::string_view json_name = "GitTagCreateArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using json::field;
    return std::tuple{field("name", &GitTagCreateArgs::name), field("message", &GitTagCreateArgs::message)};
  }
};

} // namespace morvane::git
