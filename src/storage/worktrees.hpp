#pragma once

// The git worktree of a sub-agent chat: the folder "worktrees/<chat id>" of the application's data folder, on the
// branch "sub-agent-<chat id>" of the repository of the chat's workspace. Deleting a chat removes it.
//
// The chat id becomes a path: only an id that is one plain folder name is ever joined to the worktrees folder,
// only a real folder directly inside it is removed, and the removal never follows a symbolic link (worktrees link
// into the user's workspace, node_modules and the like).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace morvane::commands::database {

using ::morvane::database::Connection;

// The folder of a workspace profile, nullopt when there is no such profile. The settings subsystem answers it.
using WorkspaceFolderLookup = std::function<Result<std::optional<std::filesystem::path>>(std::int32_t profile_id)>;

// What worktree removal needs beyond the database.
struct WorktreeSite {
  // The application's data folder; nullopt when none can be determined.
  std::optional<std::filesystem::path> data_folder;
  // Empty: no workspace can be found, so a worktree folder is removed without git.
  WorkspaceFolderLookup workspace_folder;
};

// True when `chat_id` names one folder: not empty, not "." or "..", and without "/" or NUL.
bool is_single_folder_name(std::string_view chat_id);

// Removes the worktree of the chat, when it has one: `git worktree remove --force` in the repository of the chat's
// workspace (read from its `chats` row), a recursive removal of the folder when that fails or no workspace is
// known, then `git branch -D sub-agent-<id>` (whose failure is only logged). Succeeds at once when the folder does
// not exist. An id that is not a single folder name, or a target that is not a real folder, is refused with a
// logged warning and touches nothing.
// Errors: "Failed to get app data dir: {}", "Failed to query chat workspace profile: {}",
// "Failed to run git worktree remove: {}", "Failed to remove worktree dir: {}", and the refusals.
Result<void> remove_git_worktree(Connection& connection, const WorktreeSite& site, std::string_view chat_id);

// The same removal for a chat whose row may be gone (a spawn undoing its worktree), in the repository `workspace`.
Result<void> remove_git_worktree_in(const std::filesystem::path& data_folder, const std::filesystem::path& workspace,
                                    std::string_view chat_id);

// Removes `name` inside the folder `parent` and, when it is a folder, everything below it, without following
// symbolic links: a link is removed as a link, never entered. Fails with the system error's text.
Result<void> remove_tree_no_follow(const std::filesystem::path& parent, std::string_view name);

} // namespace morvane::commands::database
