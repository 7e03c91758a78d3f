#pragma once

// Exclusion files with git's pattern rules, and the walk of a folder tree that honours them. The file tools'
// search and find use the walk; the semantic index walks workspaces with the same rules.
//
// What is honoured, as ripgrep does with --hidden --no-follow: `.ignore` files everywhere, and inside a
// repository (below a folder holding `.git` or `.jj`) its `.gitignore` files from the repository's top down, its
// `info/exclude` and the user's global excludes file (core.excludesFile, else $XDG_CONFIG_HOME/git/ignore). The
// deepest `.ignore` verdict wins over any git verdict; among git's files the deepest `.gitignore` wins, then the
// repository's exclude file, then the global one; within one file the last matching pattern wins.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::commands::filesystem {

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

// The verdicts for paths below one folder of a walk; cheap to copy (levels are shared).
class IgnoreMatcher {
public:
  // For a walk starting at `root`: reads the exclusion files of root and of every folder above it.
  static IgnoreMatcher for_root(const std::string& root);
  // The matcher for a folder entered during the walk (absolute, normalised).
  IgnoreMatcher enter(const std::string& folder) const;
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

// Walks `root` depth first in the file system's order without following links, passing over what the exclusion
// files exclude and whatever cannot be read; calls `on_file` with the path of each regular file (root joined with
// the names below it) until it returns false.
void walk_files(const std::string& root, const std::function<bool(const std::string& path)>& on_file,
                WalkOptions options = {});

// Whether a walk of `root` with `options` would reach `relative` ("/"-separated, below the root): no component is a
// link or anything but a folder (the last: a folder or a regular file), hidden where hidden entries are skipped, or
// excluded by an exclusion file the walk would read on its way down. A path that does not exist is judged by its
// names alone, as a file.
bool walk_admits(const std::string& root, std::string_view relative, WalkOptions options = {});

} // namespace morvane::commands::filesystem
