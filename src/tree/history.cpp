/*
 * Rebuilds the chain of messages that ends at a leaf, reading it backwards from the database. The
 * connection overload of get_conversation_path picks the starting id, taking the chat's stored
 * leaf when the caller gives none, then calls read_message once per step and follows each row's
 * parent id. Rows gather leaf first and are turned round at the end. read_message puts a message
 * together from its row, its promoted columns and its sub-tables, in that order, because all of
 * them end up in one data map. The token overload only obtains a connection and delegates.
 */
#include "tree/history.hpp"

#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "storage/database.hpp"
#include "storage/message_form.hpp"

namespace morvane::commands::agent::history {

using json = nlohmann::json;

namespace {

constexpr const char* kLeafQuery = "SELECT currentLeafId FROM chats WHERE id = ?";

// Column 7 onward are the promoted columns, in the order read_promoted expects.
constexpr const char* kRowQuery =
    "SELECT id, role, parentId, CAST(timestamp AS TEXT), is_deleted, is_summary, data, text, step, content, cost, "
    "loop_count, max_loops, reaction, is_edited, thought_text, interaction_id, previous_interaction_id, "
    "service_tier, elapsed_time FROM messages WHERE chat_id = ? AND id = ?";
// Result columns count from 0, so id is 0, data is 6 and text is 7. A column added to kRowQuery
// before text has to move this number and the get calls in read_message with it.
constexpr int kFirstPromotedColumn = 7;

// Stored text as JSON when it parses, else the text itself as a JSON string: a numeric timestamp comes back as a
// number, an ISO date as the string it is.
json parse_or_keep(std::string text) {
  // The false argument makes a failed parse come back as a discarded value instead of an
  // exception. The text 1700000000000 becomes a number, while 2024-05-01 fails after its first
  // four digits and is kept as a string.
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded())
    return json(std::move(text));
  return parsed;
}

Result<std::optional<std::string>> current_leaf(::morvane::database::Connection& connection, std::string_view chat_id) {
  auto row = MORVANE_TRY(connection.first_row_cached(kLeafQuery, chat_id));
  if (!row.found)
    return std::optional<std::string>{};
  return row.statement.get_optional_text(0);
}

// The message row of `id`, or none when the chat has no such row.
Result<std::optional<Message>> read_message(::morvane::database::Connection& connection, std::string_view chat_id,
                                            const std::string& id) {
  auto row = MORVANE_TRY(connection.first_row_cached(kRowQuery, chat_id, id));
  if (!row.found)
    return std::optional<Message>{};

  auto message_id = row.statement.get_text(0);
  auto role = row.statement.get_text(1);
  auto parent = row.statement.get_optional_text(2);
  auto timestamp = row.statement.get_optional_text(3);
  auto is_deleted = row.statement.get_int64(4);
  auto is_summary = row.statement.get_int64(5);
  auto data_text = row.statement.get_optional_text(6);
  // The results are dereferenced further down, so each one is checked here first. The first
  // failure in column order is the one reported.
  for (const Error* failure :
       {message_id ? nullptr : &message_id.error(), role ? nullptr : &role.error(), parent ? nullptr : &parent.error(),
        timestamp ? nullptr : &timestamp.error(), is_deleted ? nullptr : &is_deleted.error(),
        is_summary ? nullptr : &is_summary.error(), data_text ? nullptr : &data_text.error()})
    if (failure)
      return tl::unexpected(*failure);
  auto promoted = MORVANE_TRY(database::read_promoted(row.statement, kFirstPromotedColumn));

  json data = json::object();
  // A NULL, unparsable or non-object data column leaves the empty object in place, so the message
  // still loads with its promoted values and sub-tables.
  if (*data_text) {
    json parsed = json::parse(**data_text, nullptr, false);
    if (parsed.is_object())
      data = std::move(parsed);
  }
  database::merge_promoted(data, std::move(promoted));

  Message message;
  message.id = std::move(*message_id);
  message.role = std::move(*role);
  message.parent_id = std::move(*parent);
  message.timestamp = *timestamp ? parse_or_keep(std::move(**timestamp)) : json();
  message.is_deleted = static_cast<std::int32_t>(*is_deleted);
  message.is_summary = static_cast<std::int32_t>(*is_summary);
  // The statement is cached: let it go before the sub-table reads prepare theirs.
  row.statement.reset();
  database::read_sub_tables(connection, message.id, data, false);
  for (auto& [key, value] : data.items())
    message.data.emplace(key, std::move(value));
  return std::optional<Message>(std::move(message));
}

} // namespace

Result<std::vector<Message>> get_conversation_path(::morvane::database::Connection& connection,
                                                   std::string_view chat_id, const std::optional<std::string>& leaf_id,
                                                   PathMode mode) {
  std::optional<std::string> current = leaf_id;
  if (!current) {
    auto stored = MORVANE_TRY(current_leaf(connection, chat_id));
    current = std::move(stored);
  }

  std::vector<Message> path;
  std::unordered_set<std::string> visited;
  while (current) {
    // Tested before the next read: once 501 messages are held, the 502nd row is not fetched. Since
    // the walk starts at the leaf, it is the oldest part of the chain that is missing.
    if (mode == PathMode::request_window && path.size() >= kRequestPathMessages)
      break;
    if (!visited.insert(*current).second)
      break;
    auto message = MORVANE_TRY(read_message(connection, chat_id, *current));
    if (!message)
      break;
    // The parent id is copied out before the push moves the message away; the other order would
    // read a moved-from object.
    current = message->parent_id;
    path.push_back(std::move(*message));
  }
  // For a chain A, B, C with leaf C, path holds C, B, A here, and the reverse iterators move the
  // messages out as A, B, C.
  return std::vector<Message>(std::make_move_iterator(path.rbegin()), std::make_move_iterator(path.rend()));
}

Result<std::vector<Message>> get_conversation_path(std::string_view chat_id, const std::optional<std::string>& leaf_id,
                                                   PathMode mode, const CancellationToken& token) {
  auto connection = MORVANE_TRY(::morvane::database::get_connection(token));
  return get_conversation_path(*connection, chat_id, leaf_id, mode);
}

} // namespace morvane::commands::agent::history
