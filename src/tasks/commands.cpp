/*
 * Adapts the shell's commands to the task operations and the pending message queue. Each wrapper
 * in the unnamed namespace receives already parsed arguments and forwards them to `ops` or
 * `pending_queue`, which do the work and build the result. `add_commands` then registers the
 * wrappers by name, with descriptors that say which argument fills which parameter. The wrappers
 * hold no state of their own: the queue lives in the application state, and events go out through
 * an emitter built from the handle.
 */
#include <nlohmann/json.hpp>

#include "llm/agent_event.hpp"
#include "rows/command_dsl.hpp"
#include "tasks/command_rows.hpp"
#include "tasks/pending_queue.hpp"
#include "tasks/queue_records.hpp"
#include "tasks/task_export.hpp"
#include "tasks/task_operations.hpp"

namespace morvane::tasks {

namespace {

using namespace rows;
using commands::tasks::Task;
using OptText = std::optional<std::string>;
namespace pending_queue = commands::pending_queue;
namespace ops = commands::tasks;
using QueueMessageParams = pending_queue::QueueMessageParams;
using PendingMessageQueue = pending_queue::PendingMessageQueue;

// Builds a new emitter for each call, so a wrapper has nothing to keep or release between
// commands.
commands::response_handler::EventEmitter events_of(const shell::AppHandle& app) {
  return commands::response_handler::EventEmitter(app);
}

Result<nlohmann::json> cleanup_immune_task(shell::AppHandle app, std::string chat_id) {
  return ops::cleanup_immune_task(events_of(app), chat_id);
}

Result<nlohmann::json> clear_tasks(shell::AppHandle app, std::string chat_id) {
  return ops::clear_tasks(events_of(app), chat_id);
}

Result<nlohmann::json> clear_tasks_by_status(shell::AppHandle app, std::string chat_id, std::string status) {
  return ops::clear_tasks_by_status(events_of(app), chat_id, status);
}

// The handle stays unnamed because this path passes no emitter on. A missing `description` or
// `parent_id` travels as nullopt, and a task without a parent becomes a top-level row in the
// export.
Result<Task> create_task(shell::AppHandle, std::string chat_id, std::string title, OptText description,
                         OptText parent_id) {
  return ops::create_task(chat_id, title, description, parent_id);
}

Result<void> delete_task(shell::AppHandle, std::string task_id) {
  return ops::delete_task(task_id);
}

// Passes the handle itself instead of an emitter: the export needs the data folder to look up the
// workspace profile, and builds its own emitter at the end.
Result<nlohmann::json> export_tasks_to_markdown(shell::AppHandle app, std::string chat_id, OptText workspace_path,
                                                std::optional<bool> clear_completed) {
  return ops::export_tasks_to_markdown(app, chat_id, workspace_path, clear_completed);
}

Result<std::vector<Task>> get_tasks(shell::AppHandle, std::string chat_id) {
  return ops::get_tasks(chat_id);
}

// More than a read: while no run of the chat is open, the call also takes the waiting messages out
// of the queue and hands them to the caller in `returned`.
Result<pending_queue::PendingQueueUpdate> get_queued_messages(shell::AppHandle app, std::string chat_id) {
  return pending_queue::get_queued_messages(app.state<PendingMessageQueue>(), events_of(app), chat_id);
}

Result<void> hold_queued_message(shell::AppHandle app, std::string chat_id, std::string id) {
  return pending_queue::hold_queued_message(app.state<PendingMessageQueue>(), events_of(app), chat_id, id);
}

// Of `params`, the queue uses only the chat id and the text.
Result<pending_queue::QueueMessageResult> queue_user_message(shell::AppHandle app, QueueMessageParams params) {
  return pending_queue::queue_user_message(app.state<PendingMessageQueue>(), events_of(app), params);
}

Result<void> remove_queued_message(shell::AppHandle app, std::string chat_id, std::string id) {
  return pending_queue::remove_queued_message(app.state<PendingMessageQueue>(), events_of(app), chat_id, id);
}

Result<void> update_queued_message(shell::AppHandle app, std::string chat_id, std::string id, std::string text) {
  return pending_queue::update_queued_message(app.state<PendingMessageQueue>(), events_of(app), chat_id, id,
                                              std::move(text));
}

Result<Task> update_task(shell::AppHandle, std::string task_id, OptText title, OptText description) {
  return ops::update_task(task_id, title, description);
}

// `status` is forwarded as plain text, with no check at this level.
Result<Task> update_task_status(shell::AppHandle, std::string task_id, std::string status, OptText skip_reason) {
  return ops::update_task_status(task_id, status, skip_reason);
}

} // namespace

// Appends to `table` and leaves its existing entries alone, so a second call would add each
// command again. In each entry the descriptors follow the wrapper's parameter order, while the
// names in them are the camelCase keys of the request: for `delete_task`, `AppParam` fills the
// handle and "taskId" fills `task_id`. A parameter added to a wrapper needs its descriptor at the
// same position.
void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(command<&cleanup_immune_task>("cleanup_immune_task", AppParam{}, Arg<std::string>{"chatId"}));
  table.push_back(command<&clear_tasks>("clear_tasks", AppParam{}, Arg<std::string>{"chatId"}));
  table.push_back(command<&clear_tasks_by_status>("clear_tasks_by_status", AppParam{}, Arg<std::string>{"chatId"},
                                                  Arg<std::string>{"status"}));
  // `Arg` marks the required values and `Opt` those that may be missing, which pair with the
  // `OptText` parameters. Swapping "description" and "parentId" would still compile, since both
  // are optional strings, but would store each in the other's place.
  table.push_back(command<&create_task>("create_task", AppParam{}, Arg<std::string>{"chatId"},
                                        Arg<std::string>{"title"}, Opt<std::string>{"description"},
                                        Opt<std::string>{"parentId"}));
  table.push_back(command<&delete_task>("delete_task", AppParam{}, Arg<std::string>{"taskId"}));
  // A missing "clearCompleted" reaches the export as nullopt, which it treats as false, so tasks
  // are deleted only on an explicit true.
  table.push_back(command<&export_tasks_to_markdown>("export_tasks_to_markdown", AppParam{}, Arg<std::string>{"chatId"},
                                                     Opt<std::string>{"workspacePath"}, Opt<bool>{"clearCompleted"}));
  table.push_back(command<&get_queued_messages>("get_queued_messages", AppParam{}, Arg<std::string>{"chatId"}));
  table.push_back(command<&get_tasks>("get_tasks", AppParam{}, Arg<std::string>{"chatId"}));
  table.push_back(command<&hold_queued_message>("hold_queued_message", AppParam{}, Arg<std::string>{"chatId"},
                                                Arg<std::string>{"id"}));
  // The one command that takes a whole record: the fields sit inside a "params" object, as in
  // {"params": {"chatId": "c1", "text": "hi"}}, and not beside each other at the top level.
  table.push_back(command<&queue_user_message>("queue_user_message", AppParam{}, Arg<QueueMessageParams>{"params"}));
  table.push_back(command<&remove_queued_message>("remove_queued_message", AppParam{}, Arg<std::string>{"chatId"},
                                                  Arg<std::string>{"id"}));
  table.push_back(command<&update_queued_message>("update_queued_message", AppParam{}, Arg<std::string>{"chatId"},
                                                  Arg<std::string>{"id"}, Arg<std::string>{"text"}));
  table.push_back(command<&update_task>("update_task", AppParam{}, Arg<std::string>{"taskId"},
                                        Opt<std::string>{"title"}, Opt<std::string>{"description"}));
  table.push_back(command<&update_task_status>("update_task_status", AppParam{}, Arg<std::string>{"taskId"},
                                               Arg<std::string>{"status"}, Opt<std::string>{"skipReason"}));
}

} // namespace morvane::tasks
