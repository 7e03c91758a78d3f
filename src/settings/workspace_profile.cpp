#include "settings/workspace_profile.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace morvane::commands::semantic {

namespace {

std::string strip_trailing_separators(std::string text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
    text.pop_back();
  return text;
}

// Folders that hold the system rather than a project. The kernel's virtual folders and the boot and runtime
// folders of Linux are refused beside the folders of the other desktop systems.
constexpr std::array<std::string_view, 18> kSystemFolders = {
    "/usr",
    "/var",
    "/etc",
    "/tmp",
    "/opt",
    "/bin",
    "/sbin",
    "/dev",
    "/System",
    "/Library",
    "/Applications",
    "C:\\Windows",
    "C:\\Program Files",
    "C:\\Users",
    "/proc",
    "/sys",
    "/boot",
    "/run",
};
} // namespace

std::string default_profile_type() {
  return "local";
}

std::string normalize_path(std::string_view path) {
  std::size_t begin = 0;
  std::size_t end = path.size();
  while (begin < end && is_ascii_space(path[begin]))
    ++begin;
  while (end > begin && is_ascii_space(path[end - 1]))
    --end;
  return strip_trailing_separators(std::string(path.substr(begin, end - begin)));
}

namespace {

// The checks on one spelling of the path: as given, after lexical normalisation, and after links are resolved.
// `homes` holds the home folder as set and as resolved, so a link to the home folder is caught too.
Result<void> check_breadth(const std::string& normalized, const std::vector<std::string>& homes) {
  if (normalized.empty())
    return fail("Cannot use root directory as workspace. Please select a project-specific subdirectory.");
  for (auto folder : kSystemFolders)
    if (equals_ignoring_ascii_case(normalized, folder))
      return fail("Cannot use system directory '{}' as workspace. Please select a project-specific subdirectory.",
                  normalized);
  for (const auto& home_text : homes) {
    if (equals_ignoring_ascii_case(normalized, home_text))
      return fail("Cannot use your home directory as workspace — it contains too many files. Please select a "
                  "specific project subdirectory (e.g., ~/Projects/my-game).");
    const std::filesystem::path home_path(home_text);
    if (home_path.has_parent_path() && home_path.parent_path() != home_path &&
        equals_ignoring_ascii_case(normalized, home_path.parent_path().string()))
      return fail("Cannot use '{}' as workspace — it contains all user directories. Please select a specific "
                  "project subdirectory.",
                  normalized);
  }
  int named = 0;
  for (const auto& part : std::filesystem::path(normalized)) {
    const auto text = part.string();
    if (text.empty() || text == "/" || text == "." || text == "..")
      continue;
    ++named;
  }
  if (named < 2)
    return fail("Path '{}' is too broad. Please select a deeper project subdirectory (at least 2 folders deep).",
                normalized);
  return {};
}

// The path with every link resolved (a missing tail kept as written), or nothing when it cannot be resolved.
std::optional<std::string> resolved(const std::string& path) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(path, error);
  if (error)
    return std::nullopt;
  return strip_trailing_separators(canonical.string());
}

} // namespace

Result<void> validate_workspace_path(std::string_view path) {
  const std::string normalized = normalize_path(path);
  // A NUL would cut the path short wherever it reaches the system, so what is checked would not be what is used.
  if (normalized.find('\0') != std::string::npos)
    return fail("Cannot use a path containing a NUL character as workspace. Please select a project-specific "
                "subdirectory.");
  std::vector<std::string> homes;
  if (auto home = paths::home_folder()) {
    homes.push_back(strip_trailing_separators(home->string()));
    if (auto home_resolved = resolved(homes.front()); home_resolved && *home_resolved != homes.front())
      homes.push_back(*home_resolved);
  }
  if (auto as_given = check_breadth(normalized, homes); !as_given)
    return as_given;
  // Checked as text only, "relative/path" would count two folders and "/usr/bin/.." would not be "/usr".
  if (normalized.front() != '/')
    return fail("Cannot use relative path '{}' as workspace. Please select a project directory by its full path.",
                normalized);
  const std::string lexical = strip_trailing_separators(std::filesystem::path(normalized).lexically_normal().string());
  if (auto checked = check_breadth(lexical, homes); !checked)
    return checked;
  if (auto target = resolved(lexical); target && *target != lexical)
    return check_breadth(*target, homes);
  return {};
}

} // namespace morvane::commands::semantic
