// Listing one folder, searching file text and finding files by name patterns.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "files/filesystem.hpp"
#include "files/ignore.hpp"
#include "files/utf8_text.hpp"

namespace morvane::commands::filesystem {

namespace {

constexpr std::size_t kSearchRows = 100;

// The path's components without empty and "." ones (a leading "." of a relative path stays).
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos)
      slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && (part != "." || (parts.empty() && start == 0)))
      parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

// The part of `path` below `workspace`, component by component and without resolving links; nothing when the path
// does not lie below it.
std::optional<std::string> workspace_relative(std::string_view path, std::string_view workspace) {
  if (path.starts_with('/') != workspace.starts_with('/'))
    return std::nullopt;
  const auto file = components(path);
  const auto folder = components(workspace);
  if (file.size() < folder.size())
    return std::nullopt;
  for (std::size_t i = 0; i < folder.size(); ++i)
    if (file[i] != folder[i])
      return std::nullopt;
  std::string out;
  for (std::size_t i = folder.size(); i < file.size(); ++i) {
    // "ws/../elsewhere" starts with the workspace's components but does not lie below it.
    if (file[i] == "..")
      return std::nullopt;
    if (!out.empty())
      out += '/';
    out.append(file[i]);
  }
  return lossy_utf8(out);
}

std::string trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return std::string(text);
}

} // namespace

Result<std::string> list_directory(const std::string& workspace, const ListDirectoryArgs& args) {
  const std::string folder_path = resolve_path(workspace, args.path);
  DIR* folder = ::opendir(folder_path.c_str());
  if (!folder)
    return fail_text(os_error_text(errno));
  std::string out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (!entry) {
      if (errno != 0) {
        const int error = errno;
        ::closedir(folder);
        return fail_text(os_error_text(error));
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..")
      continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        ::closedir(folder);
        return fail_text(os_error_text(error));
      }
      is_dir = S_ISDIR(info.st_mode);
    }
    fmt::format_to(std::back_inserter(out), "{} {}\n", is_dir ? "[DIR]" : "[FILE]", lossy_utf8(name));
  }
  ::closedir(folder);
  return trim(out);
}

Result<std::string> search_files(const std::string& workspace, const SearchFilesArgs& args) {
  const std::string root = resolve_path(workspace, args.search_path);
  std::vector<std::string> rows;
  const std::string_view query = args.query;
  walk_files(root, [&](const std::string& path) {
    auto text = read_text_file(path);
    if (!text)
      return true;
    // Most files hold no match: look at the whole text once before cutting it into lines.
    if (!query.empty() && text->find(query) == std::string::npos)
      return true;
    std::optional<std::string> shown;
    const auto lines = split_read_lines(*text);
    for (std::size_t index = 0; index < lines.size(); ++index) {
      if (lines[index].find(query) == std::string_view::npos)
        continue;
      if (!shown)
        shown = workspace_relative(path, workspace).value_or(lossy_utf8(path));
      rows.push_back(fmt::format("{}:{}: {}", *shown, index + 1, trim(lines[index])));
      if (rows.size() >= kSearchRows)
        return false;
    }
    return true;
  });
  if (rows.empty())
    return fmt::format("No matches found for \"{}\" in {}", args.query, args.search_path);
  return fmt::format("{}", fmt::join(rows, "\n"));
}

std::string find_pattern_expression(std::string_view pattern) {
  std::string expression = "^";
  for (const char c : pattern) {
    if (c == '.')
      expression += "\\.";
    else if (c == '*')
      expression += ".*";
    else
      expression += c;
  }
  expression += '$';
  return expression;
}

Result<std::string> find_files(const std::string& workspace, const FindFilesArgs& args) {
  RE2::Options options;
  options.set_log_errors(false);
  std::vector<std::unique_ptr<RE2>> expressions;
  for (const auto& pattern : args.patterns) {
    auto compiled = std::make_unique<RE2>(find_pattern_expression(pattern), options);
    // One pattern RE2 refuses is passed over; the others still apply.
    if (compiled->ok())
      expressions.push_back(std::move(compiled));
  }
  std::vector<std::string> found;
  const std::string root = resolve_path(workspace, args.search_path);
  walk_files(root, [&](const std::string& path) {
    const auto relative = workspace_relative(path, workspace);
    if (!relative)
      return true;
    std::string matched = *relative;
    std::replace(matched.begin(), matched.end(), '\\', '/');
    for (const auto& expression : expressions)
      if (RE2::FullMatch(matched, *expression)) {
        found.push_back(*relative);
        break;
      }
    return true;
  });
  return fmt::format("{}", fmt::join(found, "\n"));
}

} // namespace morvane::commands::filesystem
