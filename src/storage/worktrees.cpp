/*
 * Removes a chat's worktree folder and the branch that goes with it. Both public removals first
 * call existing_worktree, which vets the chat id and inspects the folders, and then pass the
 * resulting paths to remove_worktree_and_branch; they differ in where the workspace comes from.
 * Git gets the first try when a workspace is known, and the descriptor-based removal in
 * remove_entry takes over when git exits with a failure or there is no workspace. A folder that is
 * already absent counts as success.
 */
#include "storage/worktrees.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/descriptor.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"

// Handed to posix_spawnp in run_git, so git sees the same environment as this process.
extern char** environ;

namespace morvane::commands::database {

namespace {

constexpr const char* kWorktreesTarget = "app_lib::commands::sub_agent";

std::string errno_text(int error) {
  return std::system_category().message(error);
}

// Removes the entry `name` of the open folder `parent`. A folder is opened with O_NOFOLLOW relative to its open
// parent, so a link swapped in for a folder at any moment is never entered: it fails to open as a folder and is
// unlinked as what it is.
Result<void> remove_entry(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The open fails this way for an entry that is not a real folder, such as a file or a link.
    // Flag 0 makes unlinkat remove the entry itself, never a link's target, and ENOENT means
    // somebody else already removed it.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT)
        return fail_text(errno_text(errno));
      return {};
    }
    if (errno == ENOENT)
      return {};
    return fail_text(errno_text(errno));
  }
  // From here the stream owns the descriptor and closedir closes it. Only when fdopendir fails is
  // it still ours to close, with errno saved first because close may overwrite it.
  DIR* folder = ::fdopendir(fd);
  if (!folder) {
    int error = errno;
    ::close(fd);
    return fail_text(errno_text(error));
  }
  // Names first, removals after: the listing is not disturbed by the removals.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be zero before the loop.
  errno = 0;
  while (dirent* entry = ::readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  int listing_error = errno;
  Result<void> outcome;
  if (listing_error != 0)
    outcome = fail_text(errno_text(listing_error));
  // The first failure ends the loop and leaves the remaining children and this folder in place.
  // Each level keeps its own folder open while it recurses, so a deep tree holds one descriptor
  // per level.
  for (const auto& child : names) {
    if (!outcome)
      break;
    outcome = remove_entry(::dirfd(folder), child.c_str());
  }
  ::closedir(folder);
  if (!outcome)
    return outcome;
  // AT_REMOVEDIR removes only an empty folder, so an entry created after the listing makes this
  // fail rather than vanish unseen.
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail_text(errno_text(errno));
  return {};
}

// The exit code stays -1 until the process has been waited for.
struct GitOutcome {
  int exit_code = -1;
  std::string stderr_text;
};

// Runs git with `args` (an argument vector, no shell) in `folder`; standard input and output are /dev/null and
// standard error is captured. Fails only when git cannot be started (no git, a folder it cannot enter).
Result<GitOutcome> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {"git"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_text, so that vector must be complete before they
  // are taken and must outlive the spawn. The null pointer added last ends the list.
  std::vector<char*> argv;
  for (auto& arg : argv_text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile. The copy that adddup2
  // puts on standard error does not carry the flag, so git keeps that one alone.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return fail_text(errno_text(errno));
  Descriptor read_end(pipe_fds[0]);
  Descriptor write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (spawned != 0)
    return fail_text(errno_text(spawned));
  ::close(write_end.release());

  GitOutcome outcome;
  char buffer[4096];
  // Our write end is closed by now; otherwise read would never report the end. The pipe is drained
  // before waitpid, because a git with more to say than the pipe holds would block while we waited
  // for it to exit.
  while (true) {
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n > 0) {
      outcome.stderr_text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return fail_text(errno_text(errno));
  }
  // A normal exit gives its own code; death by a signal gives 128 plus the signal number, so
  // signal 9 becomes 137.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  while (!outcome.stderr_text.empty() && (outcome.stderr_text.back() == '\n' || outcome.stderr_text.back() == '\r')) {
    outcome.stderr_text.pop_back();
  }
  return outcome;
}

// The stored profile id: the text as a signed 32-bit decimal number, an optional sign first.
std::optional<std::int32_t> profile_id_of(std::string_view text) {
  return parse_decimal_allowing_plus<std::int32_t>(text);
}

// A missing row and a NULL column both give nullopt rather than an error, so the removal goes on
// without a workspace.
Result<std::optional<std::int32_t>> chat_profile_id(Connection& connection, std::string_view chat_id) {
  auto row = connection.first_row("SELECT workspaceProfileId FROM chats WHERE id = ?1", chat_id);
  if (!row)
    return fail("Failed to query chat workspace profile: {}", row.error().message);
  if (!row->found || row->statement.is_null(0))
    return std::optional<std::int32_t>();
  return profile_id_of(row->statement.text_view(0));
}

// Takes the worktrees folder and the id separately, not the joined path, so that the removal
// starts from an open descriptor of the worktrees folder.
Result<void> force_removal(const std::filesystem::path& worktrees, std::string_view chat_id) {
  if (auto removed = remove_tree_no_follow(worktrees, chat_id); !removed)
    return fail("Failed to remove worktree dir: {}", removed.error().message);
  return {};
}

} // namespace

bool is_single_folder_name(std::string_view chat_id) {
  return !chat_id.empty() && chat_id != "." && chat_id != ".." && chat_id.find('/') == std::string_view::npos &&
         chat_id.find('\0') == std::string_view::npos;
}

Result<void> remove_tree_no_follow(const std::filesystem::path& parent, std::string_view name) {
  if (!is_single_folder_name(name))
    return fail("not a single folder name: {:?}", name);
  Descriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0)
    return fail_text(errno_text(errno));
  // The copy supplies the terminating NUL that a string_view may lack; the check above has ruled
  // out an inner NUL that would cut the name short.
  return remove_entry(folder.get(), std::string(name).c_str());
}

namespace {

// The worktrees folder and the chat's folder in it, when that folder exists as a real folder: none when there is
// nothing to remove, a failure for a target that is refused.
Result<std::optional<std::pair<std::filesystem::path, std::filesystem::path>>>
existing_worktree(const std::optional<std::filesystem::path>& data_folder, std::string_view chat_id) {
  using Found = std::optional<std::pair<std::filesystem::path, std::filesystem::path>>;
  if (!data_folder)
    return fail("Failed to get app data dir: {}", "no data folder is known");
  // This must come before the join below: ".." would climb out of the worktrees folder, and an id
  // such as "/home" would replace the whole path, since joining an absolute path discards the left
  // side.
  if (!is_single_folder_name(chat_id)) {
    logger::warn(kWorktreesTarget, "[SubAgent] Not removing a worktree for chat id {:?}: not a single folder name",
                 chat_id);
    return fail("Refusing to remove a worktree for chat id {:?}: not a single folder name", chat_id);
  }
  const std::filesystem::path worktrees = *data_folder / "worktrees";
  const std::filesystem::path target = worktrees / std::string(chat_id);

  struct stat info {};
  // lstat describes a link itself, not its target, so a link to a folder fails the S_ISDIR test
  // and is refused.
  if (::lstat(worktrees.c_str(), &info) != 0) {
    if (errno == ENOENT)
      return Found();
    return fail("Failed to inspect {}: {}", worktrees.string(), errno_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    logger::warn(kWorktreesTarget, "[SubAgent] Not removing worktrees of {}: the worktrees folder is not a real folder",
                 worktrees.string());
    return fail("Refusing to remove {}: the worktrees folder is not a real folder", target.string());
  }
  if (::lstat(target.c_str(), &info) != 0) {
    if (errno == ENOENT)
      return Found();
    return fail("Failed to inspect {}: {}", target.string(), errno_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    logger::warn(kWorktreesTarget, "[SubAgent] Not removing {}: not a real folder", target.string());
    return fail("Refusing to remove {}: not a real folder", target.string());
  }
  return Found(std::pair{worktrees, target});
}

// git's removal of the worktree and its branch in the repository `workspace`, or the folder alone without one.
Result<void> remove_worktree_and_branch(const std::filesystem::path& worktrees, const std::filesystem::path& target,
                                        const std::optional<std::filesystem::path>& workspace,
                                        std::string_view chat_id) {
  // Without a repository there is nowhere to delete the branch, so only the folder goes.
  if (!workspace) {
    logger::warn(kWorktreesTarget, "[SubAgent] Could not find parent workspace, forcing directory removal");
    return force_removal(worktrees, chat_id);
  }

  // The folder is absolute, so it cannot read as an option; "--" keeps it so whatever it holds.
  auto removed = run_git(*workspace, {"worktree", "remove", "--force", "--", target.string()});
  // A git that could not be run ends the removal here with the folder untouched; only a git that
  // ran and exited nonzero leads to the forced removal.
  if (!removed)
    return fail("Failed to run git worktree remove: {}", removed.error().message);
  if (removed->exit_code != 0) {
    logger::warn(kWorktreesTarget, "[SubAgent] git worktree remove failed: {}, forcing directory removal",
                 removed->stderr_text);
    struct stat info {};
    // Git can fail after the folder has already gone, so force is used only while something still
    // stands at the path.
    if (::lstat(target.c_str(), &info) == 0) {
      if (auto forced = force_removal(worktrees, chat_id); !forced)
        return forced;
    }
  }

  // Git refuses to delete a branch that a worktree has checked out, hence this order. -D also
  // drops unmerged commits; chat id "a1" gives the branch "sub-agent-a1".
  auto branch = run_git(*workspace, {"branch", "-D", "--end-of-options", fmt::format("sub-agent-{}", chat_id)});
  if (!branch) {
    logger::warn(kWorktreesTarget, "[SubAgent] git branch -D failed (non-fatal): {}", branch.error().message);
  } else if (branch->exit_code != 0) {
    logger::warn(kWorktreesTarget, "[SubAgent] git branch -D failed (non-fatal): {}", branch->stderr_text);
  }
  return {};
}

} // namespace

// Call this while the chat's row still exists: without the row no profile is found, and the folder
// is removed without git, leaving the branch. The folder is looked up first, so a chat without a
// worktree costs no query.
Result<void> remove_git_worktree(Connection& connection, const WorktreeSite& site, std::string_view chat_id) {
  auto found = MORVANE_TRY(existing_worktree(site.data_folder, chat_id));
  if (!found)
    return {};
  auto profile_id = MORVANE_TRY(chat_profile_id(connection, chat_id));
  std::optional<std::filesystem::path> workspace;
  // An empty std::function would throw when called, so it is tested first. A lookup that fails is
  // treated like a profile without a folder: the workspace stays unset.
  if (profile_id && site.workspace_folder) {
    auto folder = site.workspace_folder(*profile_id);
    if (folder)
      workspace = std::move(*folder);
  }
  return remove_worktree_and_branch((found)->first, (found)->second, workspace, chat_id);
}

Result<void> remove_git_worktree_in(const std::filesystem::path& data_folder, const std::filesystem::path& workspace,
                                    std::string_view chat_id) {
  auto found = MORVANE_TRY(existing_worktree(data_folder, chat_id));
  if (!found)
    return {};
  return remove_worktree_and_branch((found)->first, (found)->second, workspace, chat_id);
}

} // namespace morvane::commands::database
