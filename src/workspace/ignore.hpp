#pragma once

// Exclusion files with git's pattern rules, and the walk of a folder tree that honours them: on this machine's files,
// or on a tree an SSH server listed. The executors' `walk_files` (the file tools' search and find) use the walk; the
// semantic index walks workspaces with the same rules.
//
// What is honoured, as ripgrep does with --hidden --no-follow: `.ignore` files everywhere, and inside a
// repository (below a folder holding `.git` or `.jj`) its `.gitignore` files from the repository's top down, its
// `info/exclude` and the user's global excludes file (core.excludesFile, else $XDG_CONFIG_HOME/git/ignore). The
// deepest `.ignore` verdict wins over any git verdict; among git's files the deepest `.gitignore` wins, then the
// repository's exclude file, then the global one; within one file the last matching pattern wins.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvane::workspace_executor {

// git's wildcard match with "/" special: "*", "?" and "[...]" never match "/", "**/" matches any number of
// folders, a trailing "/**" everything below.
bool wildmatch(std::string_view pattern, std::string_view text);

// The patterns of one exclusion file.
class IgnoreRules {
public:
  enum class Verdict { none, ignore, include };

  static IgnoreRules parse(std::string_view text);
  bool empty() const { return patterns_.empty(); }
  // `relative` is the path from the file's folder, "/"-separated.
  Verdict match(std::string_view relative, bool is_dir) const;

private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool dir_only = false;
    // Holds a "/" before its end: matched against the whole relative path, else against the last component.
    bool anchored = false;
  };
  std::vector<Pattern> patterns_;
};

// Where the exclusion files and the repository markers a walk looks at are read: this machine's files, or what an
// SSH server sent of its own.
class IgnoreFiles {
public:
  virtual ~IgnoreFiles() = default;
  // The text of a regular file (links followed) of at most `regular_file::kToolFileLimit` bytes; nothing when there
  // is none or it cannot be read.
  virtual std::optional<std::string> read(const std::string& path) const = 0;
  // Whether anything, a link included, is at `path`.
  virtual bool exists(const std::string& path) const = 0;
  // Whether `path` names a folder, links followed.
  virtual bool is_folder(const std::string& path) const = 0;
  // An environment variable of the side the files are on ("HOME", "XDG_CONFIG_HOME"); empty when unset.
  virtual std::string environment(const char* name) const = 0;
};

// This machine's files and environment.
const IgnoreFiles& local_files();

// The verdicts for paths below one folder of a walk; cheap to copy (levels are shared).
class IgnoreMatcher {
public:
  // For a walk starting at `root`: reads the exclusion files of root and of every folder above it, and the global
  // excludes file, from `files` (which outlives the matcher and every matcher entered from it).
  static IgnoreMatcher for_root(const std::string& root, const IgnoreFiles& files = local_files());
  // The matcher for a folder entered during the walk (absolute, normalised).
  IgnoreMatcher enter(const std::string& folder) const;
  // Which exclusion files and repository markers (`.git`, `.jj`) a folder's own listing holds.
  struct Markers {
    bool gitignore = false;
    bool dot_ignore = false;
    bool repository = false;
  };
  // The same for a walk that has read the folder's entries already: only the files its listing holds are looked for.
  IgnoreMatcher enter(const std::string& folder, const Markers& markers) const;
  // `path` absolute and normalised, below the folder this matcher was made for.
  bool is_ignored(const std::string& path, bool is_dir) const;

  struct Level;
  struct Shared;

private:
  std::shared_ptr<const Level> top_;
  std::shared_ptr<const Shared> shared_;
};

struct WalkOptions {
  // Passes over files and folders whose names begin with "." (as ripgrep does without --hidden).
  bool skip_hidden = false;
};

// Walks `root` depth first in the file system's order without following links, passing over every entry named
// `.git` (a repository's own store, as git's listings and ripgrep do), what the exclusion files exclude and whatever
// cannot be read; calls `on_file` with the path of each regular file (root joined with
// the names below it) until it returns false.
void walk_files(const std::string& root, const std::function<bool(const std::string& path)>& on_file,
                WalkOptions options = {});

// Whether a walk of `root` with `options` would reach `relative` ("/"-separated, below the root): no component is a
// link or anything but a folder (the last: a folder or a regular file), hidden where hidden entries are skipped,
// `.git`, or excluded by an exclusion file the walk would read on its way down. A path that does not exist is judged by
// its names alone, as a file.
bool walk_admits(const std::string& root, std::string_view relative, WalkOptions options = {});

// A folder tree as another machine (an SSH server) listed it, with the exclusion files and markers a walk there
// reads: the same walk then runs on it here.
class ListedTree final : public IgnoreFiles {
public:
  enum class Kind { folder, file, other };

  // `root`: the absolute, normalised path the listing starts at.
  explicit ListedTree(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }
  // An entry (absolute path) in the listing's order within its folder; `other` for a link or anything but a folder
  // or a regular file.
  void add_entry(const std::string& path, Kind kind);
  // Marks the root itself as a regular file: the walk is that file alone.
  void set_root_is_file() { root_is_file_ = true; }
  void add_text(std::string path, std::string text) { texts_.insert_or_assign(std::move(path), std::move(text)); }
  // Something at `path` outside the listed entries (a marker of a folder above the root).
  void add_existing(std::string path) { existing_.insert_or_assign(std::move(path), false); }
  // A folder at `path`, links followed.
  void add_folder(std::string path) { existing_.insert_or_assign(std::move(path), true); }
  void set_environment(std::string name, std::string value) {
    environment_.insert_or_assign(std::move(name), std::move(value));
  }

  std::optional<std::string> read(const std::string& path) const override;
  bool exists(const std::string& path) const override;
  bool is_folder(const std::string& path) const override;
  std::string environment(const char* name) const override;

  // The walk of `walk_files` over the listing, from its root, hidden entries included.
  void walk(const std::function<bool(const std::string& path)>& on_file) const;

private:
  std::string root_;
  bool root_is_file_ = false;
  // The entries of each folder by the folder's path, in the listing's order.
  std::unordered_map<std::string, std::vector<std::pair<std::string, Kind>>> children_;
  std::unordered_map<std::string, Kind> kinds_;
  std::unordered_map<std::string, std::string> texts_;
  // Paths outside the entries: whether each is a folder.
  std::unordered_map<std::string, bool> existing_;
  std::unordered_map<std::string, std::string> environment_;
};

// The workspace-relative form of many paths a walk found under one root: the path below `workspace`, component by
// component, "/"-separated, without resolving links, its bytes as they are; nothing when the path does not lie below
// it. The root's own part is worked out once, and a path the walk made by joining names to
// the root only adds those names.
class RelativePaths {
public:
  RelativePaths(std::string root, std::string workspace);
  std::optional<std::string> operator()(std::string_view path) const;

private:
  std::string root_;
  std::string workspace_;
  std::optional<std::string> root_relative_;
};

} // namespace morvane::workspace_executor
