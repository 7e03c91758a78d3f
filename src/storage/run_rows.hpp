#pragma once

// The rows an agent run and a chat's context window read and write outside the message tree's own commands: a
// message's status, data and text, a chat's interaction id and change time, the immune task of autopilot runs, the
// open tasks a nag lists, the live checkpoints a run seeds from, and the stored context-window state.
//
// A function that takes a connection works on the caller's and opens no transaction, unless it says so. Functions
// that hand back a statement return it bound and not yet stepped, so a caller that reads many rows keeps its own
// failure reporting per step. The run's own operations, at the end, take no connection: each takes one from the
// process-wide pool (waiting under the run's token) and gives it back before it returns, so the run never holds one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace morvane::database::run_rows {

// --- messages -------------------------------------------------------------------------------------------------------

// The `data` text of message `id` in chat `chat_id`; kNoRowsText when there is no such row.
Result<std::string> message_data(Connection& connection, std::string_view id, std::string_view chat_id);
Result<void> set_message_data(Connection& connection, std::string_view id, std::string_view chat_id,
                              std::string_view data);
// Sets the message's status: its status column and "status" inside its data, in one statement.
Result<void> set_message_status(Connection& connection, std::string_view id, std::string_view status);
// Sets the member `name` of the message's data to true (a mark such as "refusal"); `name` is a plain key.
Result<void> mark_message(Connection& connection, std::string_view id, std::string_view name);
// Replaces a message's text: the text column always, the data's "text" member only when the data has one (rows
// written before the text had its own column keep it there). Data that is not a JSON object is left alone.
// kNoRowsText when there is no such message.
Result<void> set_message_text(Connection& connection, std::string_view id, std::string_view text);
// The text of an answer still being written: the text column of message `id`, only while its status column is
// "processing". False when no such message is processing (it was finished, aborted or removed meanwhile).
Result<bool> set_running_text(Connection& connection, std::string_view id, std::string_view text);
Result<void> set_message_parent(Connection& connection, std::string_view chat_id, std::string_view id,
                                std::string_view parent_id);
// The stored parent of a message (any deletion state); nullopt when the message or its parent is absent.
Result<std::optional<std::string>> message_parent(Connection& connection, std::string_view chat_id,
                                                  std::string_view id);
// The parent of a live message: one row with column parentId, or none.
Result<Statement> live_message_parent(Connection& connection, std::string_view chat_id, std::string_view id);
// The newest answer of a chat that is neither a checkpoint nor a summarization record, other than `except_id`.
Result<std::optional<std::string>> latest_answer_id(Connection& connection, std::string_view chat_id,
                                                    std::string_view except_id);
// The chat's live checkpoints, newest first, columns id, parentId, data, content, role.
Result<Statement> live_checkpoints(Connection& connection, std::string_view chat_id);

// --- chats ----------------------------------------------------------------------------------------------------------

Result<void> set_chat_interaction_id(Connection& connection, std::string_view chat_id, std::string_view interaction_id);
Result<void> set_chat_updated_at(Connection& connection, std::string_view chat_id, std::int64_t at);
// The provider (kept as stored when none is given) and model the chat runs with.
Result<void> set_chat_choice(Connection& connection, std::string_view chat_id,
                             const std::optional<std::string>& provider, std::string_view model);
// True when the chat turned its task nag off; false when it did not, or it cannot be read.
bool task_nag_disabled(Connection& connection, std::string_view chat_id);

// --- tasks ----------------------------------------------------------------------------------------------------------

struct OpenTask {
  std::string id;
  std::string title;
  std::string status;
};
// The chat's pending and in-progress tasks that are not immune, in their order; the tasks read before a failure
// when reading fails.
std::vector<OpenTask> open_tasks(Connection& connection, std::string_view chat_id);
// How many immune tasks have id `id` (only those in progress when `in_progress_only`).
Result<std::int64_t> count_immune_tasks(Connection& connection, std::string_view id, bool in_progress_only);
// An immune root task in progress, created and changed at `now`.
Result<void> insert_immune_task(Connection& connection, std::string_view id, std::string_view chat_id,
                                std::string_view title, std::string_view description, std::int64_t now);
// Moves the chat's other root tasks under the immune task `id`; answers how many moved.
Result<std::int64_t> adopt_root_tasks(Connection& connection, std::string_view id, std::string_view chat_id);
// The immune task `id` made unless it exists, with the chat's other root tasks moved under it, in one IMMEDIATE
// transaction on `connection`: a task is never left made without them, which would keep them out for good since a
// made task is not made again. Answers how many moved, or none when the task existed already.
Result<std::optional<std::int64_t>> create_immune_task(Connection& connection, std::string_view id,
                                                       std::string_view chat_id, std::string_view title,
                                                       std::string_view description, std::int64_t now);

// --- context-window state -------------------------------------------------------------------------------------------

// The state's columns after chat_id, in table order: summary_preview, active_turn_count, total_uncached_tokens,
// total_tokens, calibrated_total_tokens, calibration_ratio, trigger_reason, evicted_turn_count, model_name,
// safety_net_threshold, hard_limit_threshold, payload_cap, system_prompt_token_count, tools_schema_token_count.

// Replaces the chat's state: bind ?2..?15 to the columns in order, then run.
Result<Statement> context_window_upsert(Connection& connection, std::string_view chat_id);
// The chat's state: one row of the columns in order, or none.
Result<Statement> context_window_row(Connection& connection, std::string_view chat_id);

// --- the run's own operations, each on a connection of its own -----------------------------------------------------

// A failed run's message: status "error", in its column and data together, and the failure's text as its "error"; a
// message already marked failed keeps the text of its first report. It waits for a connection under no token, so a
// run that failed on its cancellation is marked all the same.
Result<void> mark_failed(std::string_view message_id, std::string_view failure);

// `latest_answer_id` on a connection of its own.
Result<std::optional<std::string>> latest_answer_id(std::string_view chat_id, std::string_view except_id,
                                                    const CancellationToken& token);

// What the task nag at the end of a run lists: the chat's open tasks, and, read only when none is open, whether its
// immune task `immune_id` is still in progress.
struct NagRows {
  std::vector<OpenTask> open_tasks;
  bool immune_in_progress = false;
};
// None when the chat turned its task nag off or no connection can be had.
std::optional<NagRows> task_nag_rows(std::string_view chat_id, std::string_view immune_id,
                                     const CancellationToken& token);

// `create_immune_task` on a connection of its own.
Result<std::optional<std::int64_t>> create_immune_task(std::string_view id, std::string_view chat_id,
                                                       std::string_view title, std::string_view description,
                                                       std::int64_t now, const CancellationToken& token);

} // namespace morvane::database::run_rows
