// A sub-agent's worktree: a checkout of the parent's repository on a branch of its own, under the data folder.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"
#include "git/git.hpp"
#include "git/parse.hpp"
#include "logging/log.hpp"
#include "settings/workspace_profiles.hpp"
#include "storage/worktrees.hpp"
#include "subagents/sub_agent.hpp"
#include "subagents/support.hpp"

namespace morvane::commands::sub_agent {

namespace {

constexpr const char* kLogTarget = "app_lib::commands::sub_agent";

// Linked rather than rebuilt in every worktree when the repository ignores them; a name the checkout already holds
// (tracked) is left alone.
constexpr std::string_view kDependencyFolders[] = {"node_modules", "target",  "dist",        "build", ".next",
                                                   ".turbo",       ".gradle", "__pycache__", ".venv", "venv"};

// Another git (the user's editor, a second sub-agent's commit) holding one of the repository's lock files: git
// gives up at once, while the lock is usually gone moments later.
bool lock_held(const Error& error) {
  return error.message.find(".lock") != std::string::npos && error.message.find("File exists") != std::string::npos;
}

constexpr int kAddAttempts = 5;

// Whatever a failed `worktree add` made under the child's name (the branch, part of the checkout).
void remove_partial_worktree(const std::filesystem::path& data_folder, const std::filesystem::path& repository,
                             std::string_view child_chat_id) {
  (void)commands::database::remove_git_worktree_in(data_folder, repository, child_chat_id);
  (void)git::run_git(repository.string(), {"branch", "-D", "--end-of-options", branch_name(child_chat_id)});
}

// The dependency folders of the repository that it ignores, of `candidates`. Only these are linked: a folder the
// repository does not ignore (a `venv` it never listed) would show in the worktree as a new file, and the
// `git add -A` the child is told to run would commit a link into the user's checkout.
std::vector<std::string> ignored_folders(const std::filesystem::path& repository,
                                         const std::vector<std::string>& candidates) {
  if (candidates.empty())
    return {};
  std::vector<std::string> args{"check-ignore", "--"};
  args.insert(args.end(), candidates.begin(), candidates.end());
  // None ignored is a failed exit: nothing to link either way.
  auto ignored = git::run_git(repository.string(), args);
  std::vector<std::string> names;
  if (!ignored)
    return names;
  for (std::string_view name : git::split_lines(*ignored))
    if (std::find(candidates.begin(), candidates.end(), name) != candidates.end())
      names.emplace_back(name);
  return names;
}

// A link is a file to git, so an ignore line for a folder ("node_modules/") does not cover it and `git add -A` in
// the worktree would commit it. git reads one exclude file for all of a repository's worktrees; the names that go
// there are folders the repository already ignores, so nothing changes for the parent's own checkout.
void exclude_links(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  if (names.empty())
    return;
  auto exclude = git::run_git(folder.string(), {"rev-parse", "--path-format=absolute", "--git-path", "info/exclude"});
  if (!exclude)
    return;
  const std::filesystem::path file(std::string(trim_unicode_space(*exclude)));
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  std::string held;
  if (std::ifstream in(file); in)
    held.assign(std::istreambuf_iterator<char>(in), {});
  const auto held_lines = git::split_lines(held);
  std::string added = held.empty() || held.ends_with('\n') ? "" : "\n";
  for (const auto& name : names) {
    const std::string line = fmt::format("/{}", name);
    if (std::find(held_lines.begin(), held_lines.end(), line) == held_lines.end())
      added += line + "\n";
  }
  if (added.find('/') == std::string::npos)
    return;
  std::ofstream out(file, std::ios::app);
  if (!(out << added).flush())
    logger::warn(kLogTarget, "[SubAgent] Failed to exclude the linked folders in {} (non-fatal)", file.string());
}

} // namespace

std::string default_mode() {
  return "single";
}

std::filesystem::path worktree_folder(const std::filesystem::path& data_folder, std::string_view chat_id) {
  return data_folder / "worktrees" / std::string(chat_id);
}

std::string branch_name(std::string_view chat_id) {
  return fmt::format("sub-agent-{}", chat_id);
}

Result<std::optional<Worktree>> create_git_worktree(const shell::AppHandle& app, std::string_view child_chat_id,
                                                    const std::optional<std::string>& profile_id) {
  using None = std::optional<Worktree>;
  if (!profile_id)
    return None();
  auto number = parse_decimal_allowing_plus<std::int32_t>(*profile_id);
  if (!number)
    return None();
  auto profile = user_settings::workspace_profiles::find_profile(user_settings::AppData{app.data_folder()}, *number);
  // A remote profile's folder lies on its host: a folder of that name here is another one.
  if (!profile || !*profile || (*profile)->path.empty() || (*profile)->type == "remote")
    return None();
  // The workspace may be one package of a larger repository (a folder below its top, with no ".git" of its own):
  // the worktree is the repository's, and the child starts at the same package inside it.
  auto top = git::run_git((*profile)->path, {"rev-parse", "--show-toplevel", "--show-prefix"});
  if (!top)
    return None();
  const auto lines = git::split_lines(*top);
  if (lines.empty() || lines[0].empty())
    return None();
  const std::filesystem::path repository = std::string(lines[0]);
  // From the top, without the final "/" git writes; empty at the top itself.
  std::string package = lines.size() > 1 ? std::string(lines[1]) : std::string();
  while (package.ends_with('/'))
    package.pop_back();
  // A folder the commit does not hold (untracked, ignored: a project inside a home folder kept in git) would not be
  // in the worktree either: the child works in place.
  if (!package.empty() && !git::run_git(repository.string(), {"rev-parse", "-q", "--verify", "HEAD:" + package + "/"}))
    return None();

  std::error_code error;

  auto data_folder = app.data_folder();
  if (!data_folder)
    return fail("Failed to get app data dir: {}", "no data folder is known");
  std::filesystem::create_directories(*data_folder / "worktrees", error);
  if (error)
    return fail("Failed to create worktrees dir: {}", error.message());

  const std::filesystem::path folder = worktree_folder(*data_folder, child_chat_id);
  std::lock_guard git_lock(detail::worktree_git_mutex());
  Result<std::string> added;
  for (int attempt = 1;; ++attempt) {
    added = git::run_git(repository.string(), {"worktree", "add", folder.string(), "-b", branch_name(child_chat_id)});
    if (added || !lock_held(added.error()) || attempt == kAddAttempts)
      break;
    logger::info(kLogTarget, "[SubAgent] git worktree add met another git's lock, trying again (attempt {} of {}): {}",
                 attempt, kAddAttempts, added.error().message);
    remove_partial_worktree(*data_folder, repository, child_chat_id);
    std::this_thread::sleep_for(std::chrono::milliseconds(100) * (1 << attempt));
  }
  if (!added) {
    if (added.error().is(ErrorKind::not_started))
      return fail("Failed to run git worktree add: {}", added.error().message);
    logger::warn(kLogTarget, "[SubAgent] git worktree add failed (non-fatal): {}", added.error().message);
    // git may have made the branch, or part of the checkout, before it failed; the child works in place, so neither
    // may stay behind under its name.
    remove_partial_worktree(*data_folder, repository, child_chat_id);
    return None();
  }

  const std::filesystem::path start = package.empty() ? folder : folder / package;

  // The dependency folders of the repository's top and of the package, by their paths from the top.
  std::vector<std::string> candidates;
  for (std::string_view name : kDependencyFolders) {
    for (const std::string& place :
         {std::string(name), package.empty() ? std::string() : package + "/" + std::string(name)}) {
      std::error_code probe;
      if (!place.empty() && std::filesystem::is_directory(repository / place, probe) &&
          !std::filesystem::exists(std::filesystem::symlink_status(folder / place, probe)))
        candidates.push_back(place);
    }
  }
  std::vector<std::string> linked;
  for (const auto& name : ignored_folders(repository, candidates)) {
    const auto link = folder / name;
    std::error_code made;
    std::filesystem::create_directories(link.parent_path(), made);
    std::filesystem::create_directory_symlink(repository / name, link, made);
    if (made)
      logger::warn(kLogTarget, "[SubAgent] Failed to symlink {}: {} (non-fatal)", name, made.message());
    else
      linked.push_back(name);
  }
  exclude_links(folder, linked);
  return None(Worktree{folder, repository, start});
}

} // namespace morvane::commands::sub_agent
