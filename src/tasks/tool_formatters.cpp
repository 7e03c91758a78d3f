// Result formatter of the task list.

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

Formatted format_tasks(const json& value) {
  return array_lines(value, "No tasks found.", "Tasks ({}):\n", [](std::string& text, const json& task) {
    // A sub-task is indented by two more spaces than the one that separates the indent from the icon.
    fmt::format_to(std::back_inserter(text), "{} [{}] {} ({})", as_string(member(task, "parentId")) ? "  " : "",
                   task_icon(string_or(member(task, "status"), "?")), string_or(member(task, "title"), "?"),
                   string_or(member(task, "id"), "?"));
    if (const auto description = non_empty_string(member(task, "description")))
      fmt::format_to(std::back_inserter(text), "\n      {}", cut_to_bytes(*description, 80));
  });
}

} // namespace morvane::commands::tool_formatter
