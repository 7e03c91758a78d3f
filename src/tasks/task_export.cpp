/*
 * Writes a chat's tasks as a Markdown table to the end of a task.md file and can then delete the
 * finished ones. `export_tasks_to_markdown` loads the tasks, refuses remote workspaces, groups the
 * tasks by parent and lets `build_rows` print the tree. Deletion comes only after the file is
 * written and closed without error, so a failed write leaves the tasks in place. The list-changed
 * event goes out last.
 */
#include "tasks/task_export.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/descriptor.hpp"
#include "core/os_error.hpp"
#include "llm/agent_event.hpp"
#include "settings/workspace_profiles.hpp"
#include "shell/app_handle.hpp"
#include "storage/database.hpp"
#include "storage/task_rows.hpp"
#include "tasks/task_operations.hpp"
#include "tasks/task_table.hpp"

namespace morvane::commands::tasks {

namespace detail = export_tasks_to_markdown_detail;

namespace {

// Puts a backslash before each bar, since a bare one would end the table cell: "a|b" becomes
// "a\|b".
std::string escape_bars(std::string cell) {
  std::string out;
  out.reserve(cell.size());
  for (char c : cell) {
    if (c == '|')
      out += '\\';
    out += c;
  }
  return out;
}

// Uses `gmtime_r`, which fills the local `parts` and not a buffer shared between threads. The
// text, such as "2024-01-02 03:04:05 UTC", takes 23 characters and a terminator, so it fits in
// `text`.
std::string utc_heading_time() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// True when `workspace_path` is the folder of a remote workspace profile.
Result<bool> is_remote_workspace(const shell::AppHandle& app, const std::string& workspace_path) {
  const auto folder = app.data_folder();
  // Without a data folder there are no profiles to search, so the path counts as local.
  if (!folder)
    return false;
  auto profile = MORVANE_TRY(
      user_settings::workspace_profiles::find_profile_by_path(user_settings::AppData{*folder}, workspace_path));
  return profile && profile->type == "remote";
}

} // namespace

// Prints each task followed directly by its subtree, in the order of the input vectors. The indent
// is two spaces per level inside the task cell, so a grandchild at depth 2 starts with four.
void detail::build_rows(const std::vector<const Task*>& tasks, const ChildrenIndex& children,
                        std::string_view (*icon)(std::string_view), std::size_t depth, std::string& out) {
  for (const Task* task : tasks) {
    const std::string indent(depth * 2, ' ');
    const std::string_view mark = icon(task->status);
    const std::string cell = escape_bars(fmt::format("{}{} {}", indent, mark, task->title));
    const std::string description = escape_bars(task->description.value_or(""));
    out += fmt::format("| {} | {} | {} |\n", mark, cell, description);
    if (auto found = children.find(task->id); found != children.end())
      build_rows(found->second, children, icon, depth + 1, out);
  }
}

// Appends, so earlier exports in the file stay, and creates the file if needed. Failures come back
// as the system's error text; bytes written before a failure remain in the file.
Result<void> write_file_blocking(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return fail_text(os_error_text(errno));
  Descriptor file(fd);
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return fail_text(os_error_text(errno));
    }
    // A write may accept only part of the data, so the loop goes on with the rest: if 4096 of
    // 10000 bytes were taken, 5904 remain.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // Closed by hand because some write errors show up only here, and the destructor could not
  // report them. `release` gives up ownership first, so the descriptor is not closed twice.
  if (::close(file.release()) != 0)
    return fail_text(os_error_text(errno));
  return {};
}

Result<nlohmann::json> export_tasks_to_markdown(const shell::AppHandle& app, const std::string& chat_id,
                                                const std::optional<std::string>& workspace_path,
                                                const std::optional<bool>& clear_completed) {
  auto tasks = MORVANE_TRY(get_tasks(chat_id));
  // Returns before any file is touched or event sent, and this answer has no "file_path".
  if (tasks.empty())
    return nlohmann::json{
        {"cleared_count", 0}, {"exported_count", 0}, {"message", "No tasks to export."}, {"success", true}};

  const bool in_workspace = workspace_path && !workspace_path->empty();
  if (in_workspace) {
    auto remote = MORVANE_TRY(is_remote_workspace(app, *workspace_path));
    if (remote)
      return fail_text("Failed to write task.md: the workspace is on a remote host");
  }

  std::string markdown = fmt::format("## Task Checklist \xE2\x80\x94 {}\n\n", utc_heading_time());
  markdown += "| Status | Task | Description |\n|--------|------|-------------|\n";
  // The index and `roots` hold pointers into `tasks`, so that vector must not grow or be reordered
  // until the rows are built.
  detail::ChildrenIndex children;
  std::vector<const Task*> roots;
  std::size_t finished = 0, open = 0;
  for (const auto& task : tasks) {
    if (task.parent_id)
      children[*task.parent_id].push_back(&task);
    else
      roots.push_back(&task);
    // A status outside these four adds to neither number, though the task still counts in the
    // total.
    if (task.status == "completed" || task.status == "skipped")
      ++finished;
    else if (task.status == "pending" || task.status == "in_progress")
      ++open;
  }
  detail::build_rows(roots, children, &status_icon, 0, markdown);
  markdown += fmt::format("\n**Total:** {} tasks | **Completed/Skipped:** {} | **Pending/In Progress:** {}\n",
                          tasks.size(), finished, open);

  // Without a workspace the path is relative, so the file lands in the process's current
  // directory.
  const std::filesystem::path path =
      in_workspace ? std::filesystem::path(*workspace_path) / "task.md" : std::filesystem::path("task.md");
  // The leading line breaks separate this checklist from whatever the file already ends with.
  if (auto written = write_file_blocking(path, fmt::format("\n\n{}\n", markdown)); !written)
    return fail("Failed to write task.md: {}", written.error().message);

  std::uint64_t cleared = 0;
  const bool clearing = clear_completed.value_or(false);
  if (clearing) {
    auto pooled = MORVANE_TRY(database::get_connection());
    // The immune task stays in progress (its status cannot change), so these never match it.
    for (const char* status : {"completed", "skipped"}) {
      auto deleted = MORVANE_TRY(database::task_rows::delete_tasks_in_status(*pooled, chat_id, status, true));
      cleared += static_cast<std::uint64_t>(deleted);
    }
  }
  // Sent after the deletion, so a listener that reloads the tasks sees the cleared list. It goes
  // out even if nothing was cleared.
  emit_list_changed(response_handler::EventEmitter(app), chat_id, "exported");
  return nlohmann::json{
      {"cleared_count", cleared},
      {"exported_count", tasks.size()},
      {"file_path", path.string()},
      {"message", fmt::format("Exported {} tasks to task.md{}.", tasks.size(),
                              clearing ? fmt::format(" Cleared {} completed/skipped tasks.", cleared) : "")},
      {"success", true}};
}

} // namespace morvane::commands::tasks
