#pragma once

// The program's own files as the tools that reach this machine's files must leave them: the database with its
// companion files, and the data folder around it. Only the sub-agents' worktrees there are the user's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::workspace_executor {

// "it is this program's own database": the reason every tool gives for refusing the database or a companion file.
inline constexpr std::string_view kOwnDatabase = "it is this program's own database";

// The path as SQLite resolves a name before opening it: empty and "." components are dropped, so "app.db/." and
// "folder/./app.db" name the files they lead to (the system would refuse "app.db/." as no folder; SQLite opens it).
std::filesystem::path without_dot_components(const std::filesystem::path& file);

// True when `named` is the program's own database or one of its companion files, reached by any name: through
// links (the resolved paths are compared) or as another hard link of the same file (device and inode compared).
bool is_own_database(const std::filesystem::path& named);

// The file a name leads to, every link followed as opening the name follows it: also a link whose target does not
// exist yet, which opening would create. Nothing is made.
std::filesystem::path link_target(const std::filesystem::path& named);

// True when `file` (links already followed) lies in the data folder, outside its `worktrees` folder.
bool in_data_folder(const std::filesystem::path& file);

// Why a file tool may not change `full` (an absolute or process-relative path), or nothing when it may. `follow`:
// the change goes through a link at the last component (a write) rather than to the link itself (a deletion, a
// move). The database and its companions are refused by any name; so is what lies in the data folder (but for the
// worktrees) and, for a deletion or a move, a folder that holds the data folder.
std::optional<std::string> own_files_refusal(const std::string& full, bool follow);

} // namespace morvane::workspace_executor
