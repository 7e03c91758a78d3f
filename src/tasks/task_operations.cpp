/*
 * Carries out the reads and changes of a chat's task list on the database. Calls for a single task
 * check the chat, the parent or the immune flag first, write through the row functions, and answer
 * either the record read back or, for a new task, one built from the inserted values. The bulk
 * calls delete by chat and then announce the change with emit_list_changed. Failures of the writes
 * go back to the caller through MORVANE_TRY, so an event is sent only after the deletes before it
 * have succeeded.
 */
#include "tasks/task_operations.hpp"

#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/time.hpp"
#include "llm/agent_event.hpp"
#include "logging/log.hpp"
#include "storage/database.hpp"
#include "storage/task_rows.hpp"
#include "tasks/task_table.hpp"

namespace morvane::commands::tasks {

namespace rows = database::task_rows;

namespace {

Result<database::PooledConnection> connection() {
  return database::get_connection();
}

} // namespace

// The bulk operations call this last, so a delete that fails returns to the caller without an
// event.
void emit_list_changed(const response_handler::EventEmitter& events, const std::string& chat_id,
                       const std::string& action) {
  events.emit(response_handler::agent_event::TaskUpdate{chat_id, action, std::nullopt});
}

Result<Task> create_task(const std::string& chat_id, const std::string& title,
                         const std::optional<std::string>& description, const std::optional<std::string>& parent_id) {
  const std::string id = new_task_id();
  const std::int64_t now = time::unix_millis();
  auto pooled = MORVANE_TRY(connection());
  auto& db = *pooled;
  // Runs before a parent is looked up or a row written. A lookup that fails ends in the same
  // message as a chat that is not there.
  if (auto exists = rows::chat_exists(db, chat_id); !exists || !*exists)
    return fail("Cannot create task: chat_id '{}' does not exist in the chats table. The chat may not have been "
                "created yet.",
                chat_id);
  std::optional<std::string> candidate = parent_id;
  // Only an absent parent falls back to the immune task. For chat "c1", an absent parent becomes
  // "immune_c1" if that row exists; an empty text is a present value, skips this branch, fails the
  // emptiness test below and so leaves a root.
  if (!candidate) {
    const std::string immune_id = immune_task_id(chat_id);
    if (auto immune = rows::immune_task_exists(db, immune_id); immune && *immune)
      candidate = immune_id;
  }
  // Holds only an id that a lookup has confirmed; the unconfirmed `candidate` must not reach the
  // insert, where the foreign key would reject it.
  std::optional<std::string> parent;
  if (candidate && !candidate->empty()) {
    if (auto exists = rows::task_exists(db, *candidate); exists && *exists) {
      parent = candidate;
    } else {
      logger::warn(kLogTarget,
                   "[tasks] create_task: parent_id '{}' does not exist in tasks table \xE2\x80\x94 ignoring (nulling "
                   "out to avoid FK constraint failure). chat_id={}",
                   *candidate, chat_id);
    }
  }
  // This view borrows the text of `parent`, which must stay unchanged until the insert has run.
  const std::optional<std::string_view> parent_view = parent ? std::optional<std::string_view>(*parent) : std::nullopt;
  // The position stays 0 when the lookup fails or answers a value outside 0 to 2147483647, so the
  // narrowing cast cannot change a value and a missing position does not stop the creation.
  std::int32_t order_index = 0;
  if (auto next = rows::next_order_index(db, chat_id, parent_view);
      next && *next >= 0 && *next <= std::numeric_limits<std::int32_t>::max())
    order_index = static_cast<std::int32_t>(*next);
  const std::optional<std::string_view> description_view =
      description ? std::optional<std::string_view>(*description) : std::nullopt;
  // The insert is given no status, so the "pending" in the answer below has to agree with what the
  // row function stores.
  MORVANE_TRY(rows::insert_task(db, {id, chat_id, parent_view, title, description_view, order_index, now}));
  // Built from the inserted values instead of read back; both time stamps take the one `now` read
  // at the start.
  return Task{id,          chat_id, parent, title,        description, "pending",
              order_index, now,     now,    std::nullopt, false,       std::nullopt};
}

Result<std::vector<Task>> get_tasks(const std::string& chat_id) {
  auto pooled = MORVANE_TRY(connection());
  auto statement = MORVANE_TRY(rows::tasks_of_chat(*pooled, chat_id));
  std::vector<Task> tasks;
  // An empty step marks the end of the rows. One row that cannot be read fails the whole call; no
  // partial list is returned.
  while (true) {
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      return tasks;
    auto task = MORVANE_TRY(task_from_row(statement));
    tasks.push_back(std::move(task));
  }
}

// Both writes share one time stamp. With neither value given nothing is written and the call is a
// plain read; an unknown id fails at the latest in that closing read.
Result<Task> update_task(const std::string& task_id, const std::optional<std::string>& title,
                         const std::optional<std::string>& description) {
  const std::int64_t now = time::unix_millis();
  auto pooled = MORVANE_TRY(connection());
  auto& db = *pooled;
  if (title)
    MORVANE_TRY(rows::set_task_title(db, task_id, *title, now));
  if (description)
    MORVANE_TRY(rows::set_task_description(db, task_id, *description, now));
  return query_task(db, task_id);
}

Result<Task> update_task_status(const std::string& task_id, const std::string& status,
                                const std::optional<std::string>& skip_reason) {
  const std::int64_t now = time::unix_millis();
  // A reason of blanks alone counts as missing. The trimming serves this test only, so the reason
  // is passed on with its blanks. The refusal comes before a connection is taken.
  if (status == "skipped" && (!skip_reason || trim_unicode_space(*skip_reason).empty()))
    return fail_text("skip_reason is MANDATORY when setting status to 'skipped'. You must explain why this task is "
                     "being skipped.");
  auto pooled = MORVANE_TRY(connection());
  auto& db = *pooled;
  // The row is read first because it holds the immune flag; an unknown id also ends here, before
  // the write.
  auto task = MORVANE_TRY(query_task(db, task_id));
  if (task.is_immune)
    return fail_text("This task is immune and cannot have its status changed. Immune tasks persist until the user "
                     "ends Autopilot mode.");
  // The comparison is exact: "completed" gets `now` as its completion time, while "Completed" gets
  // none.
  const std::optional<std::int64_t> completed_at =
      status == "completed" || status == "skipped" ? std::optional<std::int64_t>(now) : std::nullopt;
  const std::optional<std::string_view> reason =
      skip_reason ? std::optional<std::string_view>(*skip_reason) : std::nullopt;
  MORVANE_TRY(rows::set_task_status(db, task_id, status, now, completed_at, reason));
  return query_task(db, task_id);
}

Result<void> delete_task(const std::string& task_id) {
  auto pooled = MORVANE_TRY(connection());
  auto& db = *pooled;
  // Reading before deleting turns an unknown id into an error instead of a delete that matches
  // nothing.
  auto task = MORVANE_TRY(query_task(db, task_id));
  if (task.is_immune)
    return fail_text("This task is immune and cannot be deleted. Immune tasks persist until the user ends Autopilot "
                     "mode.");
  MORVANE_TRY(rows::delete_task(db, task_id));
  return {};
}

Result<nlohmann::json> clear_tasks_by_status(const response_handler::EventEmitter& events, const std::string& chat_id,
                                             const std::string& status) {
  std::vector<std::string> statuses;
  std::string_view rest = status;
  // Splits at commas and drops blank pieces: "completed, ,skipped" gives "completed" and
  // "skipped". Without a comma, `substr` takes all that remains and the loop ends after that
  // piece.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty())
      statuses.emplace_back(piece);
    if (comma == std::string_view::npos)
      break;
    // Steps past the comma just found, so it cannot run beyond the end. After "completed," the
    // rest is empty, and the next pass finds no comma and stops.
    rest.remove_prefix(comma + 1);
  }
  if (statuses.empty())
    return fail_text("No valid status provided. Use comma-separated values like 'completed,skipped'.");
  auto pooled = MORVANE_TRY(connection());
  std::uint64_t cleared = 0;
  // A status named twice finds no rows left the second time, so the count is not doubled, though
  // the answer still lists the name twice.
  for (const auto& name : statuses) {
    auto deleted = MORVANE_TRY(rows::delete_tasks_in_status(*pooled, chat_id, name, false));
    cleared += static_cast<std::uint64_t>(deleted);
  }
  emit_list_changed(events, chat_id, "cleared_by_status");
  return nlohmann::json{
      {"cleared_count", cleared},
      {"message", fmt::format("Cleared {} tasks with status: {}.", cleared, fmt::join(statuses, ", "))},
      {"statuses_cleared", statuses},
      {"success", true}};
}

Result<nlohmann::json> clear_tasks(const response_handler::EventEmitter& events, const std::string& chat_id) {
  auto pooled = MORVANE_TRY(connection());
  auto deleted = MORVANE_TRY(rows::delete_non_immune_tasks(*pooled, chat_id));
  // Sent even when no row was deleted.
  emit_list_changed(events, chat_id, "cleared");
  const auto count = static_cast<std::uint64_t>(deleted);
  return nlohmann::json{{"deleted_count", count},
                        {"message", fmt::format("Cleared {} task(s). Immune tasks preserved.", count)},
                        {"success", true}};
}

Result<nlohmann::json> cleanup_immune_task(const response_handler::EventEmitter& events, const std::string& chat_id) {
  const std::string immune_id = immune_task_id(chat_id);
  auto pooled = MORVANE_TRY(connection());
  auto& db = *pooled;
  // This answer leaves before the event, since nothing in the list has changed.
  if (count_immune_tasks(db, immune_id).value_or(0) <= 0)
    return nlohmann::json{{"cleaned_up", false}, {"message", "No immune task found for this chat."}, {"success", true}};
  // Promote first: deleting the immune task would otherwise take its children with it by the cascade.
  const auto promoted = MORVANE_TRY(rows::promote_children(db, immune_id));
  // Calls the row function directly because this namespace's own delete_task refuses an immune
  // task.
  MORVANE_TRY(rows::delete_task(db, immune_id));
  emit_list_changed(events, chat_id, "immune_cleaned");
  // Counts the promoted children, not the deleted task: an immune task with three children answers
  // 3.
  const auto count = static_cast<std::uint64_t>(promoted);
  return nlohmann::json{{"cleaned_up", true},
                        {"message", fmt::format("Cleaned up immune task. {} child tasks promoted to root.", count)},
                        {"re_parented_count", count},
                        {"success", true}};
}

} // namespace morvane::commands::tasks
