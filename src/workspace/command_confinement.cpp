/*
 * Decides whether a target folder, or the `cd` targets in a command line, stay within a root
 * folder, and joins relative paths to a workspace. Both checks resolve root and target through the
 * file system and then compare them component by component. The command check pulls its targets
 * out with a regular expression whose `\s` is widened first. A refusal is an error result that
 * carries the message, while an empty result lets the caller go on.
 */
#include "workspace/command_confinement.hpp"

#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text.hpp"

namespace morvane::workspace_executor {

namespace {

constexpr std::string_view kCdTarget = R"((?:^|&&|;|\|)\s*cd\s+["']?([^"'&|;]+)["']?)";

// Resolving follows symbolic links, so a link is compared as the place it leads to. The
// `error_code` overload reports a missing path instead of throwing.
std::string canonical_or_as_written(std::string_view path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(std::filesystem::path(path), error);
  return error ? std::string(path) : canonical.string();
}

// The components of a path as the containment test compares them: empty ones and "." inside dropped, so "/a//b/"
// and "/a/./b" are "/a/b".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/'))
    out.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && !(part == "." && !out.empty()))
      out.push_back(part);
    start = end + 1;
  }
  return out;
}

// The root's components must be a prefix of the path's, and equal paths count as inside. "/w/app2"
// is outside "/w/app" because "app2" differs from "app", though the text begins the same.
bool is_inside(std::string_view root, std::string_view path) {
  auto root_parts = components(root);
  auto path_parts = components(path);
  if (root_parts.size() > path_parts.size())
    return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != path_parts[i])
      return false;
  }
  return true;
}

} // namespace

std::string with_unicode_space(std::string_view pattern) {
  constexpr std::string_view space = R"([\t\n\x{0B}\f\r \x{85}\p{Zs}\x{2028}\x{2029}])";
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // An escape is copied as a pair, so in `\\s` the second backslash is used up with the first
    // and the "s" stays a plain letter.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's')
        out += space;
      else
        out.append(pattern.substr(i, 2));
      ++i;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

Result<void> validate_command_paths(std::string_view command, std::string_view root) {
  const std::string canonical_root = canonical_or_as_written(root);
  RE2::Options options;
  options.set_log_errors(false);
  RE2 pattern(with_unicode_space(kCdTarget), options);
  if (!pattern.ok())
    return {};
  // Matched against the whole text from each position on, so "^" stays the start of the text.
  const re2::StringPiece text(command.data(), command.size());
  std::size_t position = 0;
  re2::StringPiece groups[2];
  while (position <= text.size() && pattern.Match(text, position, text.size(), RE2::UNANCHORED, groups, 2)) {
    const std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    // An empty match would leave the position where it was, so it moves one further to keep the
    // loop ending.
    position = groups[0].empty() ? end + 1 : end;
    // The capture runs up to a quote or separator: in "cd /tmp && ls" it is "/tmp " with the
    // space.
    std::string_view target = trim_ascii_space(std::string_view(groups[1].data(), groups[1].size()));
    if (target.empty() || !target.starts_with('/'))
      continue;
    if (!is_inside(canonical_root, canonical_or_as_written(target)))
      return fail_text(fmt::format(
          "Security: Command contains 'cd {}' which is outside the workspace boundary '{}'. Command blocked.", target,
          canonical_root));
  }
  return {};
}

Result<void> check_path_containment(std::string_view root, std::string_view target) {
  const std::string canonical_root = canonical_or_as_written(root);
  const std::string canonical_target = canonical_or_as_written(target);
  if (is_inside(canonical_root, canonical_target))
    return {};
  return fail_text(
      fmt::format("Security: Target directory '{}' is outside the workspace boundary '{}'. Command blocked.",
                  canonical_target, canonical_root));
}

std::string resolve_path(std::string_view workspace, std::string_view path) {
  if (path.starts_with('/'))
    return std::string(path);
  if (workspace.empty())
    return std::string(path);
  std::string out(workspace);
  // "/w" and "/w/" both give "/w/a" for "a".
  if (!out.ends_with('/'))
    out += '/';
  out += path;
  return out;
}

} // namespace morvane::workspace_executor
