#include "workspace/own_files.hpp"

#include <sys/stat.h>

#include <system_error>

#include "core/paths.hpp"
#include "storage/database.hpp"

namespace morvane::workspace_executor {

namespace {

// Whether `file` lies below `root` (not `root` itself).
bool below(const std::filesystem::path& file, const std::filesystem::path& root) {
  const auto relative = file.lexically_relative(root);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// Whether the last component of `full`, with any "/" after it, is "." or "..".
bool ends_in_step(std::string_view full) {
  while (full.size() > 1 && full.ends_with('/'))
    full.remove_suffix(1);
  const std::string_view last = full.substr(full.rfind('/') + 1);
  return last == "." || last == "..";
}

// Whether the change would make a folder in the data folder on its way: writing, creating and moving make the
// missing folders of a name, also one that a later ".." steps out of again ("<data>/new/../../x" makes "<data>/new").
bool makes_folder_in_data_folder(const std::filesystem::path& named) {
  std::filesystem::path prefix = named.root_path();
  for (const auto& part : named.relative_path()) {
    prefix /= part;
    struct stat status {};
    if (part == ".." || ::lstat(prefix.c_str(), &status) == 0)
      continue;
    if (in_data_folder(link_target(prefix)))
      return true;
  }
  return false;
}

} // namespace

std::filesystem::path without_dot_components(const std::filesystem::path& file) {
  std::filesystem::path kept = file.has_root_directory() ? file.root_path() : std::filesystem::path();
  for (const auto& part : file.relative_path()) {
    if (!part.empty() && part != ".")
      kept /= part;
  }
  return kept;
}

bool is_own_database(const std::filesystem::path& named) {
  auto folder = paths::data_folder();
  if (!folder)
    return false;
  const auto own = *folder / database::kDatabaseFileName;
  std::error_code error;
  const auto file = without_dot_components(std::filesystem::absolute(named, error));
  const auto wanted = std::filesystem::weakly_canonical(file, error);
  struct stat wanted_status {};
  const bool exists = ::stat(file.c_str(), &wanted_status) == 0;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::filesystem::path companion = own.string() + suffix;
    if (wanted == std::filesystem::weakly_canonical(companion, error))
      return true;
    struct stat status {};
    if (exists && ::stat(companion.c_str(), &status) == 0 && status.st_dev == wanted_status.st_dev &&
        status.st_ino == wanted_status.st_ino)
      return true;
  }
  return false;
}

std::filesystem::path link_target(const std::filesystem::path& named) {
  std::error_code error;
  std::filesystem::path file = without_dot_components(std::filesystem::absolute(named, error));
  // As many links as the system follows in one name before it gives up.
  for (int hop = 0; hop < 40; ++hop) {
    const auto folder = std::filesystem::weakly_canonical(file.parent_path(), error);
    if (file.filename() == "..")
      return std::filesystem::weakly_canonical(file, error);
    file = folder / file.filename();
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, error)))
      return file;
    const auto target = std::filesystem::read_symlink(file, error);
    if (error)
      return file;
    file = without_dot_components(target.is_absolute() ? target : folder / target);
  }
  return file;
}

bool in_data_folder(const std::filesystem::path& file) {
  auto folder = paths::data_folder();
  if (!folder)
    return false;
  std::error_code error;
  const auto data = std::filesystem::weakly_canonical(*folder, error);
  return (file == data || below(file, data)) && file != data / "worktrees" && !below(file, data / "worktrees");
}

std::optional<std::string> own_files_refusal(const std::string& full, bool follow) {
  std::error_code error;
  const auto named = without_dot_components(std::filesystem::absolute(full, error));
  // A deletion or a move acts on the last component itself: its folder is followed, not a link it names. A last "."
  // or ".." is no entry of its own but a step, taken after the links before it ("<link>/.." is the folder above the
  // link's target): what it acts on is the folder the whole name leads to.
  std::filesystem::path file;
  if (follow)
    file = link_target(named);
  else if (ends_in_step(full))
    file = std::filesystem::weakly_canonical(std::filesystem::absolute(full, error), error);
  else
    file = std::filesystem::weakly_canonical(named.parent_path(), error) / named.filename();
  if (is_own_database(file) || (follow && is_own_database(named)))
    return std::string(kOwnDatabase);
  if (in_data_folder(file) || makes_folder_in_data_folder(named))
    return "it is in this program's data folder";
  if (!follow) {
    auto folder = paths::data_folder();
    if (folder && below(std::filesystem::weakly_canonical(*folder, error), file))
      return "it holds this program's data folder";
  }
  return std::nullopt;
}

} // namespace morvane::workspace_executor
