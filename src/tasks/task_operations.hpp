#pragma once

// The operations on a chat's task list. One body serves the interface's command and the model's tool of the same
// name. Each takes one pooled connection and runs its statements one by one, without a transaction; storage
// failures come back as the storage error's own text.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "tasks/task_record.hpp"

namespace morvane::commands::response_handler {
class EventEmitter;
}

namespace morvane::commands::tasks {

// A pending task under `parent_id`, or under the chat's immune task when no parent is given and one exists. A
// parent id that names no task is dropped (the task becomes a root) with a warning; the empty parent id means a
// root even in a chat with an immune task.
Result<Task> create_task(const std::string& chat_id, const std::string& title,
                         const std::optional<std::string>& description, const std::optional<std::string>& parent_id);

// The chat's tasks in list order; empty for a chat without tasks or a chat that does not exist.
Result<std::vector<Task>> get_tasks(const std::string& chat_id);

// Replaces the title and/or the description (the empty text is a value) and answers the task as stored.
Result<Task> update_task(const std::string& task_id, const std::optional<std::string>& title,
                         const std::optional<std::string>& description);

// Stores `status` exactly as given; "completed" and "skipped" stamp the completion time, any other status clears it.
// The reason replaces the stored one (absent clears it). Refuses "skipped" without a reason and the immune task.
Result<Task> update_task_status(const std::string& task_id, const std::string& status,
                                const std::optional<std::string>& skip_reason);

// Deletes the task and, by the cascade, its subtree. Refuses the immune task. Emits nothing.
Result<void> delete_task(const std::string& task_id);

// The three bulk operations emit a taskUpdate (action "cleared_by_status", "cleared", "immune_cleaned") with no
// task through `events`, after the change is stored. They answer objects with their keys in ascending order.
Result<nlohmann::json> clear_tasks_by_status(const response_handler::EventEmitter& events, const std::string& chat_id,
                                             const std::string& status);
Result<nlohmann::json> clear_tasks(const response_handler::EventEmitter& events, const std::string& chat_id);
// Promotes the immune task's children to roots, then deletes it. A chat without one is answered, not refused.
Result<nlohmann::json> cleanup_immune_task(const response_handler::EventEmitter& events, const std::string& chat_id);

// A taskUpdate for the chat's whole list (no task carried).
void emit_list_changed(const response_handler::EventEmitter& events, const std::string& chat_id,
                       const std::string& action);

} // namespace morvane::commands::tasks
