/*
 * Reads and writes the chat, message and group rows that make up sub-agent chats. A missing row
 * usually comes back as an empty optional and a failed query as an error, while parent_model turns
 * both into none. The inserts depend on each other through ids the caller chooses: the child chat
 * names its first message, that message names its chat, and a membership names its group and chat.
 * Message status is read from the JSON data before the column, so both have to agree after a
 * write.
 */
#include "storage/sub_agent_rows.hpp"

#include "storage/chats.hpp"
#include "storage/message_form.hpp"
#include "storage/run_rows.hpp"

namespace morvane::database::sub_agent_rows {

namespace {

namespace db = ::morvane::commands::database;

// A text column, or an integer column as its decimal text; anything else none.
std::optional<std::string> text_of(const Statement& row, int column) {
  // SQLite types each value and not just the column, so the kind is asked per row: the integer 42
  // gives "42", while NULL, a real or a blob gives none.
  switch (row.column_type(column)) {
  case ColumnType::Text:
    return row.text(column);
  case ColumnType::Integer:
    return std::to_string(row.int64(column));
  default:
    return std::nullopt;
  }
}

// The first row's first column as a non-empty text.
std::optional<std::string> first_text(const Result<FirstRow>& row) {
  // A failed query ends here as none, its error dropped. Unlike text_of, an integer is refused
  // too.
  if (!row || !row->found || row->statement.column_type(0) != ColumnType::Text)
    return std::nullopt;
  std::string value = row->statement.text(0);
  if (value.empty())
    return std::nullopt;
  return value;
}

// The status of a message's data when it is a text, else of its column.
constexpr const char* kStatusOfData =
    "COALESCE(CASE WHEN json_valid(data) AND json_type(data, '$.status') = 'text' THEN json_extract(data, "
    "'$.status') END, status)";

} // namespace

Result<std::optional<ParentRow>> read_parent(Connection& connection, std::string_view chat_id) {
  auto row = MORVANE_TRY(connection.first_row(
      "SELECT workspaceProfileId, parentChatId, lastInteractionId, currentLeafId FROM chats WHERE id = ?1", chat_id));
  if (!row.found)
    return std::optional<ParentRow>();
  // Any non-NULL value makes the parent a sub-agent, whatever its kind.
  ParentRow parent{text_of(row.statement, 0), std::nullopt, text_of(row.statement, 2), text_of(row.statement, 3)};
  // A real or a blob has no text in text_of and becomes "", so a caller has to test whether the
  // parent id is present, not whether it is empty.
  if (!row.statement.is_null(1))
    parent.parent_chat_id = text_of(row.statement, 1).value_or("");
  return std::optional<ParentRow>(std::move(parent));
}

std::optional<std::string> parent_model(Connection& connection, std::string_view chat_id,
                                        const std::optional<std::string>& leaf_id) {
  // The leaf is looked up within this chat, so a leaf id from another chat finds nothing. That
  // case, a leaf without a model and a failed query all fall through to the newest model message.
  if (leaf_id) {
    if (auto model = first_text(connection.first_row(
            "SELECT data->>'$.model' FROM messages WHERE chat_id = ?1 AND id = ?2", chat_id, *leaf_id)))
      return model;
  }
  // Only the single newest model message is asked: when it records no model the answer is none,
  // even if an older one has it. Soft-deleted messages count as well.
  return first_text(connection.first_row(
      "SELECT data->>'$.model' FROM messages WHERE chat_id = ?1 AND role = 'model' ORDER BY timestamp DESC LIMIT 1",
      chat_id));
}

Result<std::int64_t> count_children(Connection& connection, std::string_view parent_chat_id) {
  auto row = MORVANE_TRY(connection.first_row("SELECT COUNT(*) FROM chats WHERE parentChatId = ?1", parent_chat_id));
  // COUNT(*) answers one row even when nothing matches, so a missing row is a failure and not a
  // count of 0.
  if (!row.found)
    return no_rows();
  return row.statement.get_int64(0);
}

// `child` only borrows its texts and refers to the caller's profile id, so those values must live
// until this returns. The chat's current leaf is set to first_message_id; the message itself is
// written separately by insert_first_message, which must be given the same id.
Result<void> insert_child_chat(Connection& connection, const NewChildChat& child) {
  return connection.execute("INSERT INTO chats (id, title, currentLeafId, lastInteractionId, updatedAt, "
                            "activeCacheName, workspaceProfileId, taskNagEnabled, agentMode, parentChatId) "
                            "VALUES (?1, ?2, ?3, NULL, ?4, NULL, ?5, 1, ?6, ?7)",
                            child.id, child.title, child.first_message_id, child.now, child.workspace_profile_id,
                            child.mode, child.parent_chat_id);
}

Result<std::optional<std::string>> first_group_of(Connection& connection, std::string_view parent_chat_id) {
  // Groups with the same created_at have no further order, so which of them is returned is not
  // fixed.
  auto row = MORVANE_TRY(connection.first_row(
      "SELECT id FROM group_chats WHERE parent_chat_id = ?1 ORDER BY created_at ASC LIMIT 1", parent_chat_id));
  if (!row.found)
    return std::optional<std::string>();
  return row.statement.get_optional_text(0);
}

Result<void> insert_group_chat(Connection& connection, std::string_view id, std::string_view name,
                               std::string_view parent_chat_id, std::int64_t now) {
  return connection.execute("INSERT INTO group_chats (id, name, parent_chat_id, created_at) VALUES (?1, ?2, ?3, ?4)",
                            id, name, parent_chat_id, now);
}

Result<void> insert_member(Connection& connection, std::string_view group_id, std::string_view chat_id,
                           std::int64_t now, bool or_ignore) {
  // With OR IGNORE a row that is already there keeps its old joined_at; `now` is not written to
  // it. The plain insert reports the conflict as an error.
  if (or_ignore)
    return connection.execute(
        "INSERT OR IGNORE INTO group_chat_members (group_id, chat_id, joined_at) VALUES (?1, ?2, ?3)", group_id,
        chat_id, now);
  return connection.execute("INSERT INTO group_chat_members (group_id, chat_id, joined_at) VALUES (?1, ?2, ?3)",
                            group_id, chat_id, now);
}

Result<void> insert_first_message(Connection& connection, std::string_view id, std::string_view chat_id,
                                  std::int64_t now, std::string_view data) {
  // The NULL parentId makes this the root of the message tree, and is_deleted 0 makes it count in
  // child_facts: a chat holding just this message has a message_count of 1.
  return connection.execute("INSERT INTO messages (id, chat_id, role, parentId, timestamp, status, model, is_deleted, "
                            "is_summary, data) VALUES (?1, ?2, 'user', NULL, ?3, 'complete', NULL, 0, 0, ?4)",
                            id, chat_id, now, data);
}

Result<std::optional<ChildFacts>> child_facts(Connection& connection, std::string_view chat_id) {
  // The count is a subquery of the chat's own row, so an unknown chat gives no row at all rather
  // than a count of 0. Both uses of ?1 share the one bound id.
  auto row =
      MORVANE_TRY(connection.first_row("SELECT title, parentChatId, (SELECT COUNT(*) FROM messages WHERE chat_id = ?1 "
                                       "AND is_deleted = 0) FROM chats WHERE id = ?1",
                                       chat_id));
  if (!row.found)
    return std::optional<ChildFacts>();
  ChildFacts facts;
  auto title = MORVANE_TRY(row.statement.get_optional_text(0));
  facts.title = title.value_or("");
  if (!row.statement.is_null(1))
    facts.parent_chat_id = text_of(row.statement, 1).value_or("");
  facts.message_count = row.statement.int64(2);
  return std::optional<ChildFacts>(std::move(facts));
}

Result<std::vector<db::Chat>> child_chats(Connection& connection, std::string_view parent_chat_id) {
  // The column list is the chat list's own, since chats_from_rows reads these rows; it already
  // opens the SELECT, so the text added here starts at FROM.
  auto statement = MORVANE_TRY(connection.prepare(std::string(db::kChatListColumns) +
                                                  " FROM chats WHERE parentChatId = ?1 ORDER BY updatedAt DESC"));
  statement.bind(1, parent_chat_id);
  return db::chats_from_rows(statement);
}

Result<std::optional<db::Chat>> chat_row(Connection& connection, std::string_view chat_id) {
  auto statement = MORVANE_TRY(connection.prepare(std::string(db::kChatListColumns) + " FROM chats WHERE id = ?1"));
  statement.bind(1, chat_id);
  auto chats = MORVANE_TRY(db::chats_from_rows(statement));
  if (chats.empty())
    return std::optional<db::Chat>();
  return std::optional<db::Chat>(std::move(chats.front()));
}

Result<std::optional<std::string>> last_model_status(Connection& connection, std::string_view chat_id) {
  // The status expression checks json_valid before json_type, which fails on malformed JSON. Data
  // {"status":"aborted"} beside a column of "complete" gives "aborted"; data {"status":5} gives
  // "complete". The SQL text is the same for each chat, with only the bound id changing, so the
  // cached statement can be used again.
  auto row = MORVANE_TRY(
      connection.first_row_cached(std::string("SELECT ") + kStatusOfData +
                                      " FROM messages WHERE chat_id = ?1 AND role = 'model' AND is_deleted = 0 "
                                      "ORDER BY timestamp DESC LIMIT 1",
                                  chat_id));
  if (!row.found || row.statement.column_type(0) != ColumnType::Text)
    return std::optional<std::string>();
  return std::optional<std::string>(row.statement.text(0));
}

Result<std::optional<LatestModelMessage>> latest_model_message(Connection& connection, std::string_view chat_id) {
  // Columns 0 to 2 are id, data and status, and the promoted columns start at 3, the index given
  // to read_promoted below; a column added before them must move that index. There is no
  // is_deleted filter, so this and last_model_status can speak of different messages.
  auto row = MORVANE_TRY(
      connection.first_row(std::string("SELECT id, data, ") + kStatusOfData + ", " + db::kPromotedColumns +
                               " FROM messages WHERE chat_id = ?1 AND role = 'model' ORDER BY timestamp DESC "
                               "LIMIT 1",
                           chat_id));
  if (!row.found)
    return std::optional<LatestModelMessage>();
  LatestModelMessage latest;
  auto id = MORVANE_TRY(row.statement.get_text(0));
  latest.id = std::move(id);
  // With exceptions turned off, malformed JSON yields a discarded value instead of throwing; the
  // next step turns that into null. Data that is not text leaves the message null from the start.
  if (row.statement.column_type(1) == ColumnType::Text)
    latest.message = nlohmann::json::parse(row.statement.text_view(1), nullptr, false);
  if (latest.message.is_discarded())
    latest.message = nullptr;
  if (row.statement.column_type(2) == ColumnType::Text)
    latest.status = row.statement.text(2);
  // Only an object can take the merged members; an array or a number stays as parsed.
  if (latest.message.is_object()) {
    auto promoted = MORVANE_TRY(db::read_promoted(row.statement, 3));
    db::merge_promoted(latest.message, std::move(promoted));
    // The promoted columns must be read before this, as the row is gone after the reset. It ends
    // the open read before read_sub_tables queries the same connection.
    row.statement.reset();
    db::read_sub_tables(connection, latest.id, latest.message, false);
  }
  return std::optional<LatestModelMessage>(std::move(latest));
}

Result<void> mark_message_aborted(Connection& connection, std::string_view message_id) {
  // Setting the column alone would not show: last_model_status prefers the data's status, so a
  // "complete" left there would hide the "aborted".
  return run_rows::set_message_status(connection, message_id, "aborted");
}

} // namespace morvane::database::sub_agent_rows
