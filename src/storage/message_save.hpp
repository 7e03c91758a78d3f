#pragma once

// Saving single messages, the trash, and recovery of answers left "processing" by a run that never finished.
//
// Trash: message rows whose `is_deleted` is 1; they keep their sub-table and diagnostic rows until purged.
// Each command comes under its own name (a pooled connection, for the command table) and in `direct` (on the
// caller's connection).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/chat_records.hpp"
#include "storage/sqlite.hpp"

namespace morvane::shell {
class AppHandle;
}

namespace morvane::commands::database {

using ::morvane::database::Connection;

// Answers whether the run writing the message with this id is still registered as running. An empty function
// counts no run as running.
using RunIsLive = std::function<bool(std::string_view message_id)>;

namespace direct {

// The chat's row (upsert) and the one message, with its blobs, sub-tables and diagnostics, in one transaction:
// all stored or, on any failure, nothing. The message goes under `chat.id`, whatever chat it names itself. A message
// that names no status keeps the one stored.
Result<void> put_message(Connection& connection, const Chat& chat, Message message);

// Adds what the page alone knows of a finished answer (`additions`) to the answer `message_id` of the chat as the
// core stored it, with the turns of its stored thoughts ("thoughtTurns", which the tree's light form draws them by),
// and marks the chat changed now (its interaction id, provider and model where given), in one transaction. Nothing
// else of the answer changes. An answer that is not stored (its chat deleted meanwhile) is left alone.
Result<void> add_answer_additions(Connection& connection, std::string_view chat_id, std::string_view message_id,
                                  AnswerAdditions additions);

// Each listed id of the chat becomes live again, statement by statement; the first failure stops the loop and
// what ran before it stays. Parents, children and the leaf are not touched.
Result<void> restore_messages(Connection& connection, std::string_view chat_id, const std::vector<std::string>& ids);

// Deletes each listed message of the chat (trash or not) and its diagnostic rows; its sub-table rows go with it.
// Statement by statement, as `restore_messages`. Blobs stay.
Result<void> delete_messages_permanent(Connection& connection, std::string_view chat_id,
                                       const std::vector<std::string>& ids);

// Purges the trash of every chat with the diagnostic rows of its messages, then truncates the write-ahead log.
// Answers how many trash messages were found.
Result<std::uint64_t> clear_all_deleted_messages(Connection& connection);

// Marks every "processing" message whose run is not live as "aborted", in its `status` column and under "status"
// in its stored JSON, in one transaction. A row whose `data` is NULL or not valid JSON gets the column alone.
// Answers the number of messages changed.
Result<std::uint64_t> recover_stuck_messages(Connection& connection, const RunIsLive& is_live);

} // namespace direct

Result<void> put_message(const shell::AppHandle& app, Chat chat, Message message);
Result<void> add_answer_additions(const shell::AppHandle& app, std::string chat_id, std::string message_id,
                                  AnswerAdditions additions);
Result<void> restore_messages(const shell::AppHandle& app, std::string chat_id, std::vector<std::string> message_ids);
Result<void> delete_messages_permanent(const shell::AppHandle& app, std::string chat_id,
                                       std::vector<std::string> message_ids);
Result<std::uint64_t> clear_all_deleted_messages(const shell::AppHandle& app);
Result<std::uint64_t> recover_stuck_messages(const shell::AppHandle& app, const RunIsLive& is_live);

} // namespace morvane::commands::database
