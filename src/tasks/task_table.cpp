/*
 * Turns database rows into `Task` records and builds the ids that tasks are stored under.
 * query_task steps its statement onto a row and hands it to task_from_row, which reads columns by
 * position and passes the first failure in a required one back. The id and icon functions work
 * from their arguments, the clock and a random number, without touching the database.
 */
#include "tasks/task_table.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/random_id.hpp"
#include "core/time.hpp"
#include "storage/run_rows.hpp"
#include "storage/sqlite.hpp"
#include "storage/task_rows.hpp"

namespace morvane::commands::tasks {

namespace {

// SQLite integers have 64 bits. A stored 2147483648 fails here with its column and value named,
// instead of wrapping to a negative number.
Result<std::int32_t> checked_i32(const database::Statement& row, int column) {
  auto value = MORVANE_TRY(row.get_int64(column));
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return tl::unexpected(Error{fmt::format("Integral value out of range at index {}: {}", column, value)});
  return static_cast<std::int32_t>(value);
}

} // namespace

// Positions 0 to 11 are fixed, so a select that feeds this function must keep the same column
// order.
Result<Task> task_from_row(const database::Statement& row) {
  Task task;
  auto failed = [](const Error& error) { return tl::unexpected(error); };
  if (auto v = row.get_text(0); v)
    task.id = std::move(*v);
  else
    return failed(v.error());
  if (auto v = row.get_text(1); v)
    task.chat_id = std::move(*v);
  else
    return failed(v.error());
  // A NULL here is valid and marks a root task, hence the optional read.
  if (auto v = row.get_optional_text(2); v)
    task.parent_id = std::move(*v);
  else
    return failed(v.error());
  if (auto v = row.get_text(3); v)
    task.title = std::move(*v);
  else
    return failed(v.error());
  if (auto v = row.get_optional_text(4); v)
    task.description = std::move(*v);
  else
    return failed(v.error());
  if (auto v = row.get_text(5); v)
    task.status = std::move(*v);
  else
    return failed(v.error());
  if (auto v = checked_i32(row, 6); v)
    task.order_index = *v;
  else
    return failed(v.error());
  if (auto v = row.get_int64(7); v)
    task.created_at = *v;
  else
    return failed(v.error());
  if (auto v = row.get_int64(8); v)
    task.updated_at = *v;
  else
    return failed(v.error());
  if (auto v = row.get_optional_int64(9); v)
    task.completed_at = *v;
  else
    return failed(v.error());
  // A failed read becomes false; otherwise any number but 0 means immune.
  auto immune = checked_i32(row, 10);
  task.is_immune = immune && *immune != 0;
  // The plain text read fails on NULL, and that failure is dropped, which leaves the reason
  // absent.
  auto reason = row.get_text(11);
  if (reason)
    task.skip_reason = std::move(*reason);
  return task;
}

Result<Task> query_task(database::Connection& connection, std::string_view id) {
  auto statement = MORVANE_TRY(database::task_rows::task_by_id(connection, id));
  // The step must come first: columns can be read only while the statement stands on a row.
  auto row = MORVANE_TRY(statement.step());
  if (!row)
    return database::no_rows();
  return task_from_row(statement);
}

std::string_view status_icon(std::string_view status) {
  if (status == "in_progress")
    return "\xF0\x9F\x94\x84"; // U+1F504
  if (status == "completed")
    return "\xE2\x9C\x85"; // U+2705
  if (status == "skipped")
    return "\xE2\x8F\xAD\xEF\xB8\x8F"; // U+23ED U+FE0F
  return "\xE2\xAC\x9C";               // U+2B1C
}

// The same chat gives the same id each time, "c1" giving "immune_c1", so create_task and
// cleanup_immune_task can find the task without storing its id elsewhere.
std::string immune_task_id(std::string_view chat_id) {
  return fmt::format("immune_{}", chat_id);
}

Result<std::int32_t> count_immune_tasks(database::Connection& connection, std::string_view immune_id) {
  auto count = MORVANE_TRY(database::run_rows::count_immune_tasks(connection, immune_id, false));
  return static_cast<std::int32_t>(count);
}

// The random part keeps tasks made in the same millisecond apart, as in "task_1700000000000_42".
std::string new_task_id() {
  return fmt::format("task_{}_{}", time::unix_millis(), random_u32());
}

} // namespace morvane::commands::tasks
