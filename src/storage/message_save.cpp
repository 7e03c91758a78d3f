/*
 * Writes messages and their chats back to the database: saving a whole message, adding what is
 * known after an answer to its stored row, moving messages out of the trash or deleting them for
 * good, and ending answers left in `processing`. The functions in `direct` do the work on the
 * caller's connection; those of the same names below run them on a pooled one. Saving, adding and
 * recovery open their own transaction and write nothing lasting before its commit, while restoring
 * and the two deletions run their statements one by one without opening one. A failed step returns
 * its error at once, so the steps after it do not run.
 */
#include "storage/message_save.hpp"

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "storage/chats.hpp"
#include "storage/diagnostics.hpp"
#include "storage/message_form.hpp"
#include "storage/pooled.hpp"

namespace morvane::commands::database {

using json = nlohmann::json;
using ::morvane::database::Transaction;
using ::morvane::database::TransactionKind;
using ::morvane::database::detail::with_pooled_connection;

namespace direct {

Result<void> put_message(Connection& connection, const Chat& chat, Message message) {
  auto transaction = MORVANE_TRY(Transaction::begin(connection));
  // The chat row first: a message of a chat that has no row yet needs it for its reference.
  if (auto upserted = internal_put_chat_metadata(connection, chat); !upserted)
    return upserted;
  // A page saves an answer it followed as it read it back (`get_message_data`), whose status stays in its column
  // once the answer has been saved: a second page that followed the same run saves it without one.
  if (!message.status) {
    // Must run before `message_object` consumes the message. With no stored row, or a NULL status
    // in it, the message goes on without a status; a status the caller set is never looked up or
    // replaced.
    auto statement = MORVANE_TRY(connection.prepare("SELECT status FROM messages WHERE id = ?1 AND chat_id = ?2"));
    statement.bind_all(message.id, chat.id);
    if (MORVANE_TRY(statement.step()))
      message.status = MORVANE_TRY(statement.get_optional_text(0));
  }
  json object = message_object(std::move(message));
  if (auto written = internal_put_message(connection, chat.id, object); !written)
    return written;
  return transaction.commit();
}

// Merges the additions into the stored data map instead of replacing it: an absent addition leaves
// its key or column as it was. A message without a row is not an error; the call succeeds and the
// chat row is left alone too.
Result<void> add_answer_additions(Connection& connection, std::string_view chat_id, std::string_view message_id,
                                  AnswerAdditions additions) {
  // Immediate takes the write lock before the read. The data text is read, changed here and
  // written back whole, so another writer's change in between would be lost.
  auto transaction = MORVANE_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  auto row = MORVANE_TRY(
      connection.first_row("SELECT data FROM messages WHERE id = ?1 AND chat_id = ?2", message_id, chat_id));
  if (!row.found)
    return {};
  const auto stored = MORVANE_TRY(row.statement.get_optional_text(0));
  // With exceptions off, text that is not JSON parses to a discarded value, which is not an
  // object. It therefore starts from an empty map, as do a NULL column and JSON such as `[1]`.
  json data = stored ? json::parse(*stored, nullptr, false) : json::object();
  if (!data.is_object())
    data = json::object();
  if (additions.thinking_ms)
    data["thinkingMs"] = *additions.thinking_ms;
  if (additions.usage)
    data["usage"] = std::move(*additions.usage);
  if (additions.diagnostics) {
    // Set before `write_diagnostics`, which works on the map it is given, and before the dump
    // below, which stores what it leaves there.
    data["diagnostics"] = json(std::move(*additions.diagnostics));
    // The heavy parts go to their table; the steps stay in the data, light.
    write_diagnostics(connection, chat_id, message_id, data);
  }
  // The turns come from the thought rows, not from the caller: rows with turns 0, 0, NULL and 2
  // give [0, 2]. With no turns found, a `thoughtTurns` already in the data stays.
  std::vector<std::int64_t> turns;
  {
    auto statement = MORVANE_TRY(
        connection.prepare("SELECT DISTINCT turn FROM message_thoughts WHERE message_id = ?1 ORDER BY turn"));
    statement.bind_all(message_id);
    while (MORVANE_TRY(statement.step()))
      if (auto turn = MORVANE_TRY(statement.get_optional_int64(0)))
        turns.push_back(*turn);
  }
  if (!turns.empty())
    data["thoughtTurns"] = turns;
  MORVANE_TRY(connection.execute("UPDATE messages SET data = ?1, interaction_id = coalesce(?2, interaction_id), "
                                 "cost = coalesce(?3, cost) WHERE id = ?4 AND chat_id = ?5",
                                 data.dump(), additions.interaction_id, additions.request_cost_usd, message_id,
                                 chat_id));
  // The chat's time moves forward even when no addition was present; the other three columns
  // change only for values that are given.
  MORVANE_TRY(connection.execute(
      "UPDATE chats SET updatedAt = ?1, lastInteractionId = coalesce(?2, lastInteractionId), "
      "selectedProvider = coalesce(?3, selectedProvider), selectedModel = coalesce(?4, selectedModel) WHERE id = ?5",
      time::unix_millis(), additions.interaction_id, additions.selected_provider, additions.selected_model, chat_id));
  return transaction.commit();
}

// Ids without a row in this chat match nothing and are passed over, and an empty list succeeds
// without a change.
Result<void> restore_messages(Connection& connection, std::string_view chat_id, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (auto restored =
            connection.execute("UPDATE messages SET is_deleted = 0 WHERE chat_id = ? AND id = ?", chat_id, id);
        !restored) {
      return restored;
    }
  }
  return {};
}

// Deletes by id whatever the `is_deleted` flag says, so a message need not be in the trash first.
// Its diagnostic chunks are deleted by the same pair of ids, even when the message row is already
// gone.
Result<void> delete_messages_permanent(Connection& connection, std::string_view chat_id,
                                       const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (auto deleted = connection.execute("DELETE FROM messages WHERE chat_id = ? AND id = ?", chat_id, id); !deleted)
      return deleted;
    if (auto deleted =
            connection.execute("DELETE FROM diagnostic_chunks WHERE chat_id = ? AND message_id = ?", chat_id, id);
        !deleted) {
      return deleted;
    }
  }
  return {};
}

Result<std::uint64_t> clear_all_deleted_messages(Connection& connection) {
  // Collected before anything is deleted, since the chunks are found by these ids and the message
  // rows are the source of them.
  std::vector<std::pair<std::string, std::string>> trash; // (id, chat id)
  {
    auto statement = MORVANE_TRY(connection.prepare("SELECT id, chat_id FROM messages WHERE is_deleted = 1"));
    while (true) {
      auto row = MORVANE_TRY(statement.step());
      if (!row)
        break;
      auto id = statement.get_text(0);
      auto chat_id = statement.get_text(1);
      // A row whose ids cannot be read as text is skipped instead of ending the clear. The DELETE
      // by flag below still takes it, but the answered count leaves it out.
      if (id && chat_id)
        trash.emplace_back(std::move(*id), std::move(*chat_id));
    }
  }
  for (const auto& [id, chat_id] : trash)
    MORVANE_TRY(connection.execute("DELETE FROM diagnostic_chunks WHERE chat_id = ? AND message_id = ?", chat_id, id));
  MORVANE_TRY(connection.execute("DELETE FROM messages WHERE is_deleted = 1"));
  // Moves the log's pages into the database file and cuts the log to zero length. SQLite refuses
  // this while the same connection has a write transaction open, so the caller must not hold one.
  MORVANE_TRY(connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  return trash.size();
}

// Without an `is_live` callback, every `processing` message counts as stuck. The callback runs
// while the write lock is held, so it must not wait on another connection's write.
Result<std::uint64_t> recover_stuck_messages(Connection& connection, const RunIsLive& is_live) {
  // Immediate: the ids read and the rows changed are the same rows, with no writer in between.
  auto transaction = MORVANE_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  std::vector<std::string> stuck;
  {
    auto statement = MORVANE_TRY(connection.prepare("SELECT id FROM messages WHERE status = 'processing'"));
    while (true) {
      auto row = MORVANE_TRY(statement.step());
      if (!row)
        break;
      auto id = MORVANE_TRY(statement.get_text(0));
      // A message whose run is still streaming is not stuck; marking it would end the answer under the user.
      if (!is_live || !is_live(id))
        stuck.push_back(std::move(id));
    }
  }
  std::uint64_t changed = 0;
  // The status is changed in the column and in the data text together, so both read `aborted`. A
  // NULL data stays NULL, because `json_valid` of NULL is not true and the ELSE branch is taken.
  for (const auto& id : stuck) {
    // json_set on text that is not JSON would fail the statement, and with it the whole recovery.
    MORVANE_TRY(connection.execute(
        "UPDATE messages SET status = 'aborted', data = CASE WHEN json_valid(data) THEN "
        "json_set(data, '$.status', 'aborted') ELSE data END WHERE id = ?1 AND status = 'processing'",
        id));
    // Counts rows changed, not ids: if two rows shared an id, it would be listed twice and add 2,
    // then 0.
    changed += static_cast<std::uint64_t>(connection.changes());
  }
  MORVANE_TRY(transaction.commit());
  return changed;
}

} // namespace direct

Result<void> put_message(const shell::AppHandle&, Chat chat, Message message) {
  // The lambda refers to the parameters and moves the message out, so it has to run before this
  // function returns and no more than once.
  return with_pooled_connection(
      [&](Connection& connection) { return direct::put_message(connection, chat, std::move(message)); });
}

Result<void> add_answer_additions(const shell::AppHandle&, std::string chat_id, std::string message_id,
                                  AnswerAdditions additions) {
  return with_pooled_connection([&](Connection& connection) {
    return direct::add_answer_additions(connection, chat_id, message_id, std::move(additions));
  });
}

Result<void> restore_messages(const shell::AppHandle&, std::string chat_id, std::vector<std::string> message_ids) {
  return with_pooled_connection(
      [&](Connection& connection) { return direct::restore_messages(connection, chat_id, message_ids); });
}

Result<void> delete_messages_permanent(const shell::AppHandle&, std::string chat_id,
                                       std::vector<std::string> message_ids) {
  return with_pooled_connection(
      [&](Connection& connection) { return direct::delete_messages_permanent(connection, chat_id, message_ids); });
}

Result<std::uint64_t> clear_all_deleted_messages(const shell::AppHandle&) {
  return with_pooled_connection([](Connection& connection) { return direct::clear_all_deleted_messages(connection); });
}

Result<std::uint64_t> recover_stuck_messages(const shell::AppHandle&, const RunIsLive& is_live) {
  return with_pooled_connection(
      [&](Connection& connection) { return direct::recover_stuck_messages(connection, is_live); });
}

} // namespace morvane::commands::database
