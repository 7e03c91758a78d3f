// Rendering of the task list.

#include <fmt/format.h>

#include "tasks/tool_formatters.hpp"
#include "tools/tool_formatter_read.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

namespace {

std::string_view task_icon(std::string_view status) {
  if (status == "completed")
    return "✓";
  if (status == "in_progress")
    return "▶";
  if (status == "skipped")
    return "⊘";
  return "○";
}

} // namespace

std::string format_tasks(const std::vector<tasks::Task>& tasks) {
  return list_lines(tasks, "No tasks found.", "Tasks ({}):\n", [](std::string& text, const tasks::Task& task) {
    // A sub-task is indented by two more spaces than the one that separates the indent from the icon.
    fmt::format_to(std::back_inserter(text), "{} [{}] {} ({})", task.parent_id ? "  " : "", task_icon(task.status),
                   task.title, task.id);
    if (task.description && !task.description->empty())
      fmt::format_to(std::back_inserter(text), "\n      {}", cut_to_bytes(*task.description, 80));
  });
}

} // namespace morvane::commands::tool_formatter
