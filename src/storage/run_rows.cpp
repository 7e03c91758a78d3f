/*
 * Reads and writes the message, chat, task and context-window rows that a run works with.
 * Functions that take a Connection run on the caller's; the last few borrow a pooled one, and
 * mostly forward to the functions above them. A message's status and text can stand both in a
 * column and in its JSON `data`, and the writers differ in which copies they touch. Functions that
 * answer a Statement hand it over bound but not yet stepped, so the caller must step it while it
 * still holds the connection.
 */
#include "storage/run_rows.hpp"

#include <nlohmann/json.hpp>

#include "storage/database.hpp"
#include "json/parse.hpp"

namespace morvane::database::run_rows {

// Both ids must match: a message stored under another chat answers `no_rows()`, just like one that
// is not stored.
Result<std::string> message_data(Connection& connection, std::string_view id, std::string_view chat_id) {
  auto row = MORVANE_TRY(connection.first_row("SELECT data FROM messages WHERE id = ?1 AND chat_id = ?2", id, chat_id));
  if (!row.found)
    return no_rows();
  return row.statement.get_text(0);
}

// Replaces the whole JSON and leaves the `status` and `text` columns as they are, so a change to
// those members needs its own column write.
Result<void> set_message_data(Connection& connection, std::string_view id, std::string_view chat_id,
                              std::string_view data) {
  return connection.execute("UPDATE messages SET data = ?1 WHERE id = ?2 AND chat_id = ?3", data, id, chat_id);
}

// Where `data` is NULL, json_set gives NULL and the column alone changes. Where it is malformed
// JSON, json_set raises an error and neither copy changes.
Result<void> set_message_status(Connection& connection, std::string_view id, std::string_view status) {
  // The column and the data's member together: the tree and the stuck-run recovery read the column, a loaded message
  // the member, and a message both read must never say two things.
  return connection.execute("UPDATE messages SET status = ?1, data = json_set(data, '$.status', ?1) WHERE id = ?2",
                            status, id);
}

// A `name` of seen sets the path $."seen". The json('true') call stores a JSON boolean; a plain
// 'true' would be stored as a string.
Result<void> mark_message(Connection& connection, std::string_view id, std::string_view name) {
  // The key is quoted inside the path, so that no character of it is read as path syntax.
  return connection.execute(
      "UPDATE messages SET data = json_set(data, '$.\"' || ?1 || '\"', json('true')) WHERE id = ?2", name, id);
}

// Writes the column alone, and only while the message is still "processing", so text arriving
// after the status has changed cannot overwrite the final text. False means that no such row was
// found.
Result<bool> set_running_text(Connection& connection, std::string_view id, std::string_view text) {
  MORVANE_TRY(connection.execute("UPDATE messages SET text = ?2 WHERE id = ?1 AND status = 'processing'", id, text));
  // The count belongs to the latest write on this connection, so no other write may come between
  // the UPDATE and this line.
  return connection.changes() > 0;
}

// Changes the text by reading the JSON, editing it and writing it back. The read and the write are
// separate statements, so a caller that needs them to be one step must hold a transaction around
// the call.
Result<void> set_message_text(Connection& connection, std::string_view id, std::string_view text) {
  auto select = MORVANE_TRY(connection.prepare("SELECT data FROM messages WHERE id = ?1"));
  select.bind(1, id);
  auto row = MORVANE_TRY(select.step());
  if (!row)
    return no_rows();
  const std::string stored = select.text(0);
  // Ends the read before the UPDATE below; the text was copied into `stored` first.
  select.reset();
  auto data = json::parse(stored);
  // Data that does not parse, or is not an object, leaves the row untouched, column included, and
  // still answers success.
  if (!data || !data->is_object())
    return {};
  // Readers put the text column over the data's member: the column is what the interface and the history show.
  if (!data->contains("text"))
    return connection.execute("UPDATE messages SET text = ?1 WHERE id = ?2", text, id);
  (*data)["text"] = text;
  std::string written;
  // nlohmann's dump throws on a string that is not valid UTF-8. The row then stays as it was and
  // the call answers success.
  try {
    written = data->dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return connection.execute("UPDATE messages SET data = ?1, text = ?2 WHERE id = ?3", written, text, id);
}

Result<void> set_message_parent(Connection& connection, std::string_view chat_id, std::string_view id,
                                std::string_view parent_id) {
  return connection.execute("UPDATE messages SET parentId = ?1 WHERE chat_id = ?2 AND id = ?3", parent_id, chat_id, id);
}

// Trash messages are found too. A message that is not stored gives an empty optional, not an
// error.
Result<std::optional<std::string>> message_parent(Connection& connection, std::string_view chat_id,
                                                  std::string_view id) {
  auto row = MORVANE_TRY(
      connection.first_row_cached("SELECT parentId FROM messages WHERE chat_id = ? AND id = ?", chat_id, id));
  if (!row.found)
    return std::optional<std::string>();
  return row.statement.get_optional_text(0);
}

// Handing back the statement lets the caller tell a missing or trashed message (no row) from a
// live one whose parent is NULL.
Result<Statement> live_message_parent(Connection& connection, std::string_view chat_id, std::string_view id) {
  auto statement =
      connection.prepare("SELECT parentId FROM messages WHERE chat_id = ?1 AND id = ?2 AND is_deleted = 0");
  // A failed prepare skips the bind and reaches the caller as its error.
  if (statement)
    statement->bind(1, chat_id).bind(2, id);
  return statement;
}

// Takes the newest answer by timestamp, passing over `except_id`, summaries and summarization
// events. The LIKE pattern has no space after the colon, so it relies on `data` being written as
// compact JSON. A row whose `data` is NULL is passed over too, because NULL NOT LIKE is not true.
Result<std::optional<std::string>> latest_answer_id(Connection& connection, std::string_view chat_id,
                                                    std::string_view except_id) {
  auto row = MORVANE_TRY(connection.first_row_cached(
      "SELECT id FROM messages WHERE chat_id = ? AND is_summary = 0 AND data NOT LIKE '%\"summarizationEvent\":true%' "
      "AND role IN ('model', 'assistant') AND id != ? ORDER BY timestamp DESC LIMIT 1",
      chat_id, except_id));
  if (!row.found)
    return std::optional<std::string>();
  auto found = MORVANE_TRY(row.statement.get_text(0));
  return std::optional<std::string>(std::move(found));
}

// Rows come newest first, so a caller that wants only the latest summary can stop after one step.
Result<Statement> live_checkpoints(Connection& connection, std::string_view chat_id) {
  // Every run asks this before its first request: the compiled statement stays with the connection.
  auto statement = connection.prepare_cached("SELECT id, parentId, data, content, role FROM messages WHERE chat_id = "
                                             "?1 AND is_summary = 1 AND is_deleted = 0 ORDER BY timestamp DESC");
  if (statement)
    statement->bind(1, chat_id);
  return statement;
}

Result<void> set_chat_interaction_id(Connection& connection, std::string_view chat_id,
                                     std::string_view interaction_id) {
  return connection.execute("UPDATE chats SET lastInteractionId = ?1 WHERE id = ?2", interaction_id, chat_id);
}

// Stores `at` as given, even when it is earlier than the time already there.
Result<void> set_chat_updated_at(Connection& connection, std::string_view chat_id, std::int64_t at) {
  return connection.execute("UPDATE chats SET updatedAt = ?1 WHERE id = ?2", at, chat_id);
}

// Without a provider, coalesce keeps the stored one, while the model is overwritten regardless. An
// empty string is not NULL and does replace the provider.
Result<void> set_chat_choice(Connection& connection, std::string_view chat_id,
                             const std::optional<std::string>& provider, std::string_view model) {
  return connection.execute(
      "UPDATE chats SET selectedProvider = coalesce(?1, selectedProvider), selectedModel = ?2 WHERE id = ?3", provider,
      model, chat_id);
}

// Only a row that was read and holds 0 counts as disabled; a failed query or a missing chat leaves
// the nag on.
bool task_nag_disabled(Connection& connection, std::string_view chat_id) {
  auto row = connection.first_row("SELECT taskNagEnabled FROM chats WHERE id = ?1", chat_id);
  return row && row->found && row->statement.int64(0) == 0;
}

// Errors are not reported: a failed prepare gives an empty list, and a failed step ends it with
// the rows read so far.
std::vector<OpenTask> open_tasks(Connection& connection, std::string_view chat_id) {
  std::vector<OpenTask> found;
  auto statement = connection.prepare("SELECT id, title, status FROM tasks WHERE chat_id = ?1 AND is_immune = 0 AND "
                                      "status IN ('pending', 'in_progress') ORDER BY order_index, created_at");
  if (!statement)
    return found;
  statement->bind(1, chat_id);
  while (true) {
    auto row = statement->step();
    if (!row || !*row)
      break;
    found.push_back(OpenTask{statement->text(0), statement->text(1), statement->text(2)});
  }
  return found;
}

// COUNT(*) yields a row even when nothing matches, so a missing task answers 0.
Result<std::int64_t> count_immune_tasks(Connection& connection, std::string_view id, bool in_progress_only) {
  auto row = MORVANE_TRY(connection.first_row(
      in_progress_only ? "SELECT COUNT(*) FROM tasks WHERE id = ?1 AND is_immune = 1 AND status = 'in_progress'"
                       : "SELECT COUNT(*) FROM tasks WHERE id = ?1 AND is_immune = 1",
      id));
  return row.found ? row.statement.int64(0) : 0;
}

// The task starts as a root that is already in progress, with `now` as both its created and
// updated time. Its is_immune = 1 keeps it out of `open_tasks` and out of the adoption below.
Result<void> insert_immune_task(Connection& connection, std::string_view id, std::string_view chat_id,
                                std::string_view title, std::string_view description, std::int64_t now) {
  return connection.execute(
      "INSERT INTO tasks (id, chat_id, parent_id, title, description, status, order_index, created_at, updated_at, "
      "completed_at, is_immune, skip_reason) VALUES (?1, ?2, NULL, ?3, ?4, 'in_progress', 0, ?5, ?5, NULL, 1, NULL)",
      id, chat_id, title, description, now);
}

// Moves only the chat's top-level tasks. With roots A and B, and C under A, the first two go under
// `id`, C stays under A, and the answer is 2. The id test keeps the task from becoming its own
// parent.
Result<std::int64_t> adopt_root_tasks(Connection& connection, std::string_view id, std::string_view chat_id) {
  MORVANE_TRY(connection.execute(
      "UPDATE tasks SET parent_id = ?1 WHERE chat_id = ?2 AND parent_id IS NULL AND id != ?1 AND is_immune = 0", id,
      chat_id));
  return connection.changes();
}

// An empty optional means the task already existed and nothing was changed; 0 means it was created
// and there were no root tasks to move.
Result<std::optional<std::int64_t>> create_immune_task(Connection& connection, std::string_view id,
                                                       std::string_view chat_id, std::string_view title,
                                                       std::string_view description, std::int64_t now) {
  // Immediate: a second run of the chat waits here rather than count the task missing too.
  auto transaction = MORVANE_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  if (MORVANE_TRY(count_immune_tasks(connection, id, false)) > 0)
    return std::optional<std::int64_t>();
  // Inserted before the adoption, so that the parent row exists when other tasks are pointed at
  // it.
  MORVANE_TRY(insert_immune_task(connection, id, chat_id, title, description, now));
  const std::int64_t moved = MORVANE_TRY(adopt_root_tasks(connection, id, chat_id));
  MORVANE_TRY(transaction.commit());
  return std::optional<std::int64_t>(moved);
}

// The caller must bind ?2 to ?15 before stepping. REPLACE removes the old row, so no value carries
// over from it.
Result<Statement> context_window_upsert(Connection& connection, std::string_view chat_id) {
  auto statement = connection.prepare_cached(
      "INSERT OR REPLACE INTO context_window_state (chat_id, summary_preview, active_turn_count, "
      "total_uncached_tokens, total_tokens, calibrated_total_tokens, calibration_ratio, trigger_reason, "
      "evicted_turn_count, model_name, safety_net_threshold, hard_limit_threshold, payload_cap, "
      "system_prompt_token_count, tools_schema_token_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "?12, ?13, ?14, ?15)");
  if (statement)
    statement->bind(1, chat_id);
  return statement;
}

// Columns count from 0 and leave out the chat id, so column n here is parameter n + 2 of the
// upsert: model_name is column 8 here and ?10 there.
Result<Statement> context_window_row(Connection& connection, std::string_view chat_id) {
  auto statement = connection.prepare_cached(
      "SELECT summary_preview, active_turn_count, total_uncached_tokens, total_tokens, calibrated_total_tokens, "
      "calibration_ratio, trigger_reason, evicted_turn_count, model_name, safety_net_threshold, hard_limit_threshold, "
      "payload_cap, system_prompt_token_count, tools_schema_token_count FROM context_window_state WHERE chat_id = ?");
  if (statement)
    statement->bind(1, chat_id);
  return statement;
}

// The first failure wins: a message already in "error" keeps its stored text, and the call still
// succeeds.
Result<void> mark_failed(std::string_view message_id, std::string_view failure) {
  auto connection = MORVANE_TRY(get_connection());
  return connection->execute(
      "UPDATE messages SET status = 'error', data = json_set(data, '$.status', 'error', '$.error', ?2) "
      "WHERE id = ?1 AND status <> 'error'",
      message_id, failure);
}

// The answer owns its string, so it outlives the connection, which goes back to the pool on
// return.
Result<std::optional<std::string>> latest_answer_id(std::string_view chat_id, std::string_view except_id,
                                                    const CancellationToken& token) {
  auto connection = MORVANE_TRY(get_connection(token));
  return latest_answer_id(*connection, chat_id, except_id);
}

// Empty when no connection could be had or the chat has the nag off.
std::optional<NagRows> task_nag_rows(std::string_view chat_id, std::string_view immune_id,
                                     const CancellationToken& token) {
  auto connection = get_connection(token);
  if (!connection || task_nag_disabled(**connection, chat_id))
    return std::nullopt;
  NagRows rows;
  rows.open_tasks = open_tasks(**connection, chat_id);
  // The immune task is looked up only when no ordinary task is open; a failed count is taken as
  // not in progress.
  if (rows.open_tasks.empty())
    rows.immune_in_progress = count_immune_tasks(**connection, immune_id, true).value_or(0) > 0;
  return rows;
}

// The token covers only the wait for a connection; it is not passed on to the transaction.
Result<std::optional<std::int64_t>> create_immune_task(std::string_view id, std::string_view chat_id,
                                                       std::string_view title, std::string_view description,
                                                       std::int64_t now, const CancellationToken& token) {
  auto connection = MORVANE_TRY(get_connection(token));
  return create_immune_task(*connection, id, chat_id, title, description, now);
}

} // namespace morvane::database::run_rows
