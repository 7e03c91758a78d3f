#pragma once

// The statements of a chat's task list. Every function works on the caller's connection, binds every value and
// opens no transaction: each statement commits on its own. Counts are SQLite's changed-row counts, which leave out
// the rows a foreign-key cascade removed with them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace morvane::database::task_rows {

// A bound, not yet stepped statement whose rows hold the task columns in the table's order (id, chat_id,
// parent_id, title, description, status, order_index, created_at, updated_at, completed_at, is_immune,
// skip_reason).
Result<Statement> task_by_id(Connection& connection, std::string_view id);
// The chat's tasks: roots first, then each parent's children as one group (groups by the parent id's text),
// within a group by order_index and then created_at.
Result<Statement> tasks_of_chat(Connection& connection, std::string_view chat_id);

Result<bool> chat_exists(Connection& connection, std::string_view chat_id);
Result<bool> immune_task_exists(Connection& connection, std::string_view immune_id);
Result<bool> task_exists(Connection& connection, std::string_view id);
// One more than the largest order_index among the chat's tasks under `parent_id` (roots when absent), or 0.
Result<std::int64_t> next_order_index(Connection& connection, std::string_view chat_id,
                                      const std::optional<std::string_view>& parent_id);

struct NewTask {
  std::string_view id;
  std::string_view chat_id;
  std::optional<std::string_view> parent_id;
  std::string_view title;
  std::optional<std::string_view> description;
  std::int64_t order_index = 0;
  std::int64_t now = 0;
};
// A pending, non-immune task without completion time or skip reason.
Result<void> insert_task(Connection& connection, const NewTask& task);

Result<void> set_task_title(Connection& connection, std::string_view id, std::string_view title, std::int64_t now);
Result<void> set_task_description(Connection& connection, std::string_view id, std::string_view description,
                                  std::int64_t now);
Result<void> set_task_status(Connection& connection, std::string_view id, std::string_view status, std::int64_t now,
                             std::optional<std::int64_t> completed_at, const std::optional<std::string_view>& reason);

Result<std::int64_t> delete_task(Connection& connection, std::string_view id);
// Deletes the chat's tasks in `status`; the immune task is kept unless `immune_too`.
Result<std::int64_t> delete_tasks_in_status(Connection& connection, std::string_view chat_id, std::string_view status,
                                            bool immune_too);
// Deletes every task of the chat but the immune one.
Result<std::int64_t> delete_non_immune_tasks(Connection& connection, std::string_view chat_id);
// Makes the children of `parent_id` roots; answers how many moved.
Result<std::int64_t> promote_children(Connection& connection, std::string_view parent_id);

} // namespace morvane::database::task_rows
