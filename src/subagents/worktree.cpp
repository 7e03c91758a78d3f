// A sub-agent's worktree: a checkout of the parent's repository on a branch of its own, under the data folder.

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "git/git.hpp"
#include "logging/log.hpp"
#include "settings/workspace_profiles.hpp"
#include "storage/worktrees.hpp"
#include "subagents/sub_agent.hpp"
#include "subagents/support.hpp"

namespace morvane::commands::sub_agent {

namespace {

constexpr const char* kLogTarget = "app_lib::commands::sub_agent";

// Linked rather than rebuilt in every worktree; a name the checkout already holds (tracked) is left alone.
constexpr std::string_view kDependencyFolders[] = {"node_modules", "target",  "dist",        "build", ".next",
                                                   ".turbo",       ".gradle", "__pycache__", ".venv", "venv"};

// An optional sign, then digits, within signed 32 bits.
std::optional<std::int32_t> profile_number(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-')
      return std::nullopt;
  }
  std::int32_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return id;
}

// git's text for a program that could not be started, as the local runner words it.
bool git_not_started(const Error& error) {
  return error.message.starts_with("Failed to spawn git");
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
  auto number = profile_number(*profile_id);
  if (!number)
    return None();
  auto profile = user_settings::workspace_profiles::find_profile(user_settings::AppData{app.data_folder()}, *number);
  // A remote profile's folder lies on its host: a folder of that name here is another one.
  if (!profile || !*profile || (*profile)->path.empty() || (*profile)->type == "remote")
    return None();
  const std::filesystem::path repository = (*profile)->path;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(repository / ".git", error)))
    return None();

  auto data_folder = app.data_folder();
  if (!data_folder)
    return fail("Failed to get app data dir: {}", "no data folder is known");
  std::filesystem::create_directories(*data_folder / "worktrees", error);
  if (error)
    return fail("Failed to create worktrees dir: {}", error.message());

  const std::filesystem::path folder = worktree_folder(*data_folder, child_chat_id);
  std::lock_guard git_lock(detail::worktree_git_mutex());
  auto added =
      git::run_git(repository.string(), {"worktree", "add", folder.string(), "-b", branch_name(child_chat_id)});
  if (!added) {
    if (git_not_started(added.error()))
      return fail("Failed to run git worktree add: {}", added.error().message);
    logger::warn(kLogTarget, "[SubAgent] git worktree add failed (non-fatal): {}", added.error().message);
    // git may have made the branch, or part of the checkout, before it failed (another git holding a lock); the
    // child works in place, so neither may stay behind under its name.
    (void)commands::database::remove_git_worktree_in(*data_folder, repository, child_chat_id);
    (void)git::run_git(repository.string(), {"branch", "-D", "--end-of-options", branch_name(child_chat_id)});
    return None();
  }

  for (std::string_view name : kDependencyFolders) {
    const auto source = repository / std::string(name);
    const auto link = folder / std::string(name);
    std::error_code probe;
    if (!std::filesystem::is_directory(source, probe) ||
        std::filesystem::exists(std::filesystem::symlink_status(link, probe)))
      continue;
    std::error_code made;
    std::filesystem::create_directories(link.parent_path(), made);
    std::filesystem::create_directory_symlink(source, link, made);
    if (made)
      logger::warn(kLogTarget, "[SubAgent] Failed to symlink {}: {} (non-fatal)", name, made.message());
  }
  return None(Worktree{folder, repository});
}

} // namespace morvane::commands::sub_agent
