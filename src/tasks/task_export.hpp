#pragma once

// The Markdown export of a chat's task list, appended to `task.md` in the workspace folder.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "tasks/task_record.hpp"

namespace morvane::shell {
class AppHandle;
}

namespace morvane::commands::tasks {

// Renders the chat's tasks as a table under a heading with the current UTC time, appends it to "task.md" in
// `workspace_path` (the process's folder when absent or empty) and, with `clear_completed`, deletes the chat's
// completed and skipped tasks. A workspace that belongs to a remote profile is refused before anything is written
// or deleted: its folder names a place on another machine. Emits a taskUpdate "exported" after a written export.
Result<nlohmann::json> export_tasks_to_markdown(const shell::AppHandle& app, const std::string& chat_id,
                                                const std::optional<std::string>& workspace_path,
                                                const std::optional<bool>& clear_completed);

namespace export_tasks_to_markdown_detail {

// Parent id to the tasks naming it, each list in the order of the chat's list.
using ChildrenIndex = std::map<std::string, std::vector<const Task*>, std::less<>>;

// Appends one row per task, each followed at once by its subtree, indented two blanks per level.
void build_rows(const std::vector<const Task*>& tasks, const ChildrenIndex& children,
                std::string_view (*icon)(std::string_view), std::size_t depth, std::string& out);

} // namespace export_tasks_to_markdown_detail

// Appends `bytes` to `path` (created 0666 before the umask when missing) in one write; the system's error text on
// failure.
Result<void> write_file_blocking(const std::filesystem::path& path, std::string_view bytes);

} // namespace morvane::commands::tasks
