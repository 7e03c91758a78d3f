#pragma once

// What every task operation shares: reading a row into a `Task`, reading one task by id, the status icons, the
// immune task's id and the ids of new tasks.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "tasks/task_record.hpp"

namespace morvane::database {
class Connection;
class Statement;
} // namespace morvane::database

namespace morvane::commands::tasks {

inline constexpr std::string_view kLogTarget = "app_lib::commands::tasks";

// The current row of a statement whose columns are the task columns in the table's order. A NULL or wrongly typed
// value in a required column fails the read; `is_immune` and `skip_reason` never do (false and absent).
Result<Task> task_from_row(const database::Statement& row);

// One task by id; "Query returned no rows" when there is none.
Result<Task> query_task(database::Connection& connection, std::string_view id);

// "🔄", "✅", "⏭️" for in_progress, completed and skipped (exact text); "⬜" for anything else.
std::string_view status_icon(std::string_view status);

// "immune_" and the chat id.
std::string immune_task_id(std::string_view chat_id);

// How many immune tasks carry `immune_id`: 1 or 0.
Result<std::int32_t> count_immune_tasks(database::Connection& connection, std::string_view immune_id);

// "task_{unix ms}_{random u32}".
std::string new_task_id();

} // namespace morvane::commands::tasks
