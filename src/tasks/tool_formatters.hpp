#pragma once

// The rendering of the task list (get_tasks), named by its row.

#include <string>
#include <vector>

#include "tasks/task_record.hpp"

namespace morvane::commands::tool_formatter {

std::string format_tasks(const std::vector<tasks::Task>& tasks);

} // namespace morvane::commands::tool_formatter
