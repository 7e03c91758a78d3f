#include "storage/chats.hpp"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "shell/event_text.hpp"
#include "storage/blobs.hpp"
#include "storage/json_values.hpp"
#include "storage/message_form.hpp"
#include "storage/pooled.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"

namespace morvane::commands::database {

using json = nlohmann::json;
using ::morvane::database::ColumnType;
using ::morvane::database::Statement;
using ::morvane::database::Transaction;
using ::morvane::database::detail::compact;
using ::morvane::database::detail::with_pooled_connection;

namespace {

// The column form of `workspaceProfileId`: texts as they are, numbers and booleans as their JSON text, anything
// else NULL.
std::optional<std::string> stored_profile_id(const std::optional<json>& value) {
  if (!value)
    return std::nullopt;
  if (value->is_string())
    return value->get<std::string>();
  if (value->is_number() || value->is_boolean())
    return compact(*value);
  return std::nullopt;
}

} // namespace

json message_object(Message&& message) {
  json object = json::object();
  object["id"] = std::move(message.id);
  object["role"] = std::move(message.role);
  object["parentId"] = message.parent_id ? json(std::move(*message.parent_id)) : json(nullptr);
  object["timestamp"] = std::move(message.timestamp);
  object["status"] = message.status ? json(std::move(*message.status)) : json(nullptr);
  object["model"] = message.model ? json(std::move(*message.model)) : json(nullptr);
  object["is_deleted"] = message.is_deleted;
  object["isSummary"] = message.is_summary;
  for (auto& [key, value] : message.data)
    object.emplace(key, std::move(value));
  return object;
}

namespace {

// A nullable column read with a default in place of NULL; any other kind of value is still the read error.
Result<std::string> text_or(const Statement& row, int column, std::string fallback) {
  auto value = MORVANE_TRY(row.get_optional_text(column));
  return value.value_or(std::move(fallback));
}

Result<std::int64_t> integer_or(const Statement& row, int column, std::int64_t fallback) {
  auto value = MORVANE_TRY(row.get_optional_int64(column));
  return value.value_or(fallback);
}

} // namespace

Result<Chat> chat_from_row(const Statement& row) {
  Chat chat;
  auto id = MORVANE_TRY(row.get_text(0));
  chat.id = std::move(id);
  // A chat whose row lost its title, time or reminder flag must still be listed: one such row would otherwise
  // hide every chat. The defaults are the upsert's own for an absent value (1 for the flag).
  auto title = MORVANE_TRY(text_or(row, 1, ""));
  chat.title = std::move(title);
  for (auto [column, member] : {std::pair{2, &Chat::current_leaf_id}, std::pair{3, &Chat::last_interaction_id},
                                std::pair{5, &Chat::active_cache_name}, std::pair{10, &Chat::parent_chat_id},
                                std::pair{11, &Chat::selected_provider}, std::pair{12, &Chat::selected_model}}) {
    auto value = MORVANE_TRY(row.get_optional_text(column));
    chat.*member = std::move(value);
  }
  auto updated_at = MORVANE_TRY(integer_or(row, 4, 0));
  chat.updated_at = updated_at;
  switch (row.column_type(6)) {
  case ColumnType::Integer:
    chat.workspace_profile_id = json(row.int64(6));
    break;
  case ColumnType::Text:
    chat.workspace_profile_id = json(row.text(6));
    break;
  default:
    break;
  }
  auto count = MORVANE_TRY(row.get_int64(7));
  chat.message_count = count;
  auto nag = MORVANE_TRY(integer_or(row, 8, 1));
  chat.task_nag_enabled = nag != 0;
  auto mode = MORVANE_TRY(text_or(row, 9, "regular"));
  chat.agent_mode = std::move(mode);
  return chat;
}

Result<std::vector<Chat>> chats_from_rows(Statement& statement) {
  std::vector<Chat> chats;
  while (true) {
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      break;
    auto chat = MORVANE_TRY(chat_from_row(statement));
    chats.push_back(std::move(chat));
  }
  return chats;
}

Result<void> internal_put_chat_metadata(Connection& connection, const Chat& chat) {
  return connection.execute(
      "INSERT INTO chats (id, title, currentLeafId, lastInteractionId, updatedAt, activeCacheName, "
      "workspaceProfileId, taskNagEnabled, agentMode, parentChatId, selectedProvider, selectedModel) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, currentLeafId = excluded.currentLeafId, "
      "lastInteractionId = excluded.lastInteractionId, updatedAt = excluded.updatedAt, "
      "activeCacheName = excluded.activeCacheName, workspaceProfileId = excluded.workspaceProfileId, "
      "taskNagEnabled = excluded.taskNagEnabled, agentMode = excluded.agentMode, "
      "parentChatId = excluded.parentChatId, selectedProvider = excluded.selectedProvider, "
      "selectedModel = excluded.selectedModel",
      chat.id, chat.title, chat.current_leaf_id, chat.last_interaction_id, chat.updated_at, chat.active_cache_name,
      stored_profile_id(chat.workspace_profile_id), std::int64_t{chat.task_nag_enabled.value_or(true) ? 1 : 0},
      chat.agent_mode.value_or("regular"), chat.parent_chat_id, chat.selected_provider, chat.selected_model);
}

namespace {

// Hands a list's messages one at a time: true with `into` filled, false once there are no more. A failure ends the
// save, which is then rolled back.
using NextMessage = std::function<Result<bool>(Message& into)>;

// The messages of a list already read, each moved out as it is handed on.
NextMessage each_of(std::vector<Message>& messages) {
  return [&messages, next = std::size_t{0}](Message& into) mutable -> Result<bool> {
    if (next == messages.size())
      return false;
    into = std::move(messages[next++]);
    return true;
  };
}

// The whole save of put_chat, its messages read from `live` and `trash` as they are written.
Result<void> save_chat(Connection& connection, const Chat& chat, const NextMessage& live, const NextMessage& trash,
                       bool messages_listed) {
  auto transaction = MORVANE_TRY(Transaction::begin(connection));
  if (auto upserted = internal_put_chat_metadata(connection, chat); !upserted)
    return upserted;

  // The trash gives up its file contents even for light copies, whose rows the writer does not rewrite, and those
  // are stored before any row is written.
  json ids = json::array();
  std::vector<json> trashed;
  BlobMap files;
  for (Message message; MORVANE_TRY(trash(message));) {
    ids.push_back(message.id);
    message.is_deleted = 1;
    json object = message_object(std::move(message));
    for (const char* key : {"uiFiles", "uiFilesData"}) {
      if (auto found = object.find(key); found != object.end())
        clean_files(*found, files);
    }
    trashed.push_back(std::move(object));
  }
  if (auto stored = store_blobs(connection, files); !stored)
    return stored;

  // A live message is made into its stored form as it is written and let go of after, so a whole chat is never
  // held twice; the writer moves the files of a live full message itself.
  for (Message message; MORVANE_TRY(live(message));) {
    ids.push_back(message.id);
    message.is_deleted = 0;
    json object = message_object(std::move(message));
    message = Message{};
    if (auto written = internal_put_message(connection, chat.id, object); !written)
      return written;
  }

  // The stored live messages neither list names go; pruned after the listed ones are written, the rows left are
  // the same as before them, since every written row is named. The ids travel as one bound JSON array, so a chat
  // of any length stays within the engine's parameter limit. Soft-deleted rows and summary rows stay even when
  // unnamed.
  if (messages_listed) {
    auto pruned = connection.execute("DELETE FROM messages WHERE chat_id = ?1 AND id NOT IN "
                                     "(SELECT value FROM json_each(?2)) AND is_summary = 0 AND is_deleted = 0",
                                     chat.id, compact(ids));
    if (!pruned)
      return pruned;
  }
  for (auto& object : trashed) {
    if (auto written = internal_put_message(connection, chat.id, object); !written)
      return written;
  }

  if (auto orphans = connection.execute(
          "DELETE FROM messages WHERE chat_id = ?1 AND is_summary = 1 AND parentId IS NOT NULL AND parentId NOT IN "
          "(SELECT id FROM messages WHERE chat_id = ?1 AND is_deleted = 0)",
          chat.id);
      !orphans) {
    return orphans;
  }
  return transaction.commit();
}

// The messages of a list's text, each read from its own text as a value tree and then as a Message, the way a
// whole chat's tree is read, and let go of as it is handed on.
NextMessage each_read(const std::vector<std::string_view>& texts) {
  return [&texts, next = std::size_t{0}](Message& into) mutable -> Result<bool> {
    if (next == texts.size())
      return false;
    auto tree = MORVANE_TRY(morvane::json::parse(texts[next++]));
    into = MORVANE_TRY(morvane::json::take_value<Message>(tree));
    return true;
  };
}

// put_chat_text's save read a part at a time, or nothing when the text is not of the shapes read that way (the
// whole text is then read as a tree, so every failure keeps its text). Any failure of the save is nothing too.
std::optional<Result<void>> save_chat_in_parts(Connection& connection, std::string_view text) {
  auto entries = morvane::json::object_entries(text);
  if (!entries)
    return std::nullopt;
  // The chat's own fields as a tree, with the lists left empty; the lists' texts as a tree keeps them: the last
  // of a repeated key.
  json head = json::object();
  std::optional<std::string_view> lists[2];
  for (auto& [key, value] : *entries) {
    const int list = key == "messages" ? 0 : key == "deletedMessages" ? 1 : -1;
    if (list >= 0) {
      lists[list] = value;
      head[key] = json::array();
      continue;
    }
    auto parsed = morvane::json::parse(value);
    if (!parsed)
      return std::nullopt;
    head.get_ref<json::object_t&>().insert_or_assign(std::move(key), std::move(*parsed));
  }
  std::vector<std::string_view> elements[2];
  for (int list = 0; list < 2; ++list) {
    if (!lists[list])
      continue;
    auto read = morvane::json::array_elements(*lists[list]);
    if (!read)
      return std::nullopt; // null, or another kind: the tree read decides what it means
    elements[list] = std::move(*read);
  }
  auto chat = morvane::json::take_value<Chat>(head);
  if (!chat)
    return std::nullopt;
  auto saved = save_chat(connection, *chat, each_read(elements[0]), each_read(elements[1]), lists[0].has_value());
  if (!saved)
    return std::nullopt;
  return saved;
}

} // namespace

namespace direct {

Result<void> put_chat(Connection& connection, Chat& chat, bool messages_listed) {
  auto live = std::move(chat.messages);
  auto trash = std::move(chat.deleted_messages);
  chat.messages.clear();
  chat.deleted_messages.clear();
  return save_chat(connection, chat, each_of(live), each_of(trash), messages_listed);
}

Result<void> put_chat_text(Connection& connection, std::string_view text,
                           const std::function<Error(std::string)>& invalid) {
  if (auto saved = save_chat_in_parts(connection, text))
    return std::move(*saved);
  // Read whole, as a tree: the chat is read as before the save begins, with the lists named as they are sent.
  auto tree = morvane::json::parse(text);
  if (!tree)
    return tl::unexpected(invalid(tree.error().message));
  auto messages = tree->is_object() ? tree->find("messages") : tree->end();
  const bool listed = tree->is_object() && messages != tree->end() && !messages->is_null();
  auto chat = morvane::json::take_value<Chat>(*tree);
  if (!chat)
    return tl::unexpected(invalid(chat.error().message));
  tree = json();
  return put_chat(connection, *chat, listed);
}

Result<void> put_chat_metadata(Connection& connection, const Chat& chat) {
  auto transaction = MORVANE_TRY(Transaction::begin(connection));
  if (auto upserted = internal_put_chat_metadata(connection, chat); !upserted)
    return upserted;
  return transaction.commit();
}

Result<std::vector<Chat>> get_chat_summaries(Connection& connection) {
  auto statement =
      MORVANE_TRY(connection.prepare(std::string(kChatListColumns) + " FROM chats ORDER BY updatedAt DESC"));
  return chats_from_rows(statement);
}

Result<void> update_chat_title(Connection& connection, std::string_view chat_id, std::string_view title) {
  return connection.execute("UPDATE chats SET title = ?1 WHERE id = ?2", title, chat_id);
}

Result<std::vector<std::string>> search_chats(Connection& connection, std::string_view query) {
  std::vector<std::string> ids;
  if (query.empty())
    return ids;
  // instr() compares the text as it is, so nothing in the query acts as a wildcard.
  auto statement = MORVANE_TRY(connection.prepare(
      "SELECT c.id FROM chats c WHERE EXISTS (SELECT 1 FROM messages m WHERE m.chat_id = c.id AND m.is_deleted = 0 "
      "AND instr(lower(m.text), lower(?1)) > 0) ORDER BY c.updatedAt DESC"));
  statement.bind(1, query);
  while (true) {
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      return ids;
    ids.push_back(statement.text(0));
  }
}

Result<std::vector<ChatMatch>> search_chat_snippets(Connection& connection, std::string_view query) {
  std::vector<ChatMatch> found;
  if (query.empty())
    return found;
  auto statement = MORVANE_TRY(
      connection.prepare("SELECT c.id, (SELECT m.id FROM messages m WHERE m.chat_id = c.id AND m.is_deleted = 0 "
                         "AND instr(lower(m.text), lower(?1)) > 0 ORDER BY m.timestamp DESC LIMIT 1) AS matched "
                         "FROM chats c WHERE matched IS NOT NULL ORDER BY c.updatedAt DESC"));
  statement.bind(1, query);
  auto text_of = MORVANE_TRY(connection.prepare("SELECT text FROM messages WHERE id = ?1"));
  // Where each later turn of an answer begins in its text: the bytes before the turn's tool calls.
  auto breaks_of = MORVANE_TRY(connection.prepare(
      "SELECT DISTINCT len FROM message_text_boundaries WHERE message_id = ?1 AND len > 0 ORDER BY len"));
  // lower() folds ASCII letters only: the match is found again the same way.
  const std::string wanted = ascii_lowercase(query);
  while (true) {
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      return found;
    const std::string message_id = statement.text(1);
    text_of.reset();
    text_of.bind(1, message_id);
    std::string text = MORVANE_TRY(text_of.step()) ? text_of.text(0) : std::string();
    std::vector<std::size_t> breaks;
    breaks_of.reset();
    breaks_of.bind(1, message_id);
    while (MORVANE_TRY(breaks_of.step()))
      breaks.push_back(static_cast<std::size_t>(breaks_of.int64(0)));
    std::size_t at = ascii_lowercase(text).find(wanted);
    found.push_back({statement.text(0), match_snippet(text, at == std::string::npos ? 0 : at, wanted.size(), breaks)});
  }
}

std::string match_snippet(std::string_view text, std::size_t at, std::size_t length,
                          const std::vector<std::size_t>& breaks) {
  constexpr std::size_t kBefore = 30;
  constexpr std::size_t kAfter = 60;
  at = std::min(at, text.size());
  const std::size_t start = utf8_floor(text, at > kBefore ? at - kBefore : 0);
  const std::size_t end = utf8_ceil(text, std::min(text.size(), at + length + kAfter));
  std::string snippet = start > 0 ? "…" : "";
  const bool cut = start > 0;
  bool space = false;
  bool block = false;
  auto next_break = std::upper_bound(breaks.begin(), breaks.end(), start);
  for (std::size_t i = start; i < end; ++i) {
    for (; next_break != breaks.end() && *next_break <= i; ++next_break)
      block = true;
    char c = text[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    const bool written = snippet.size() > (cut ? std::string_view("…").size() : 0);
    if (block && written)
      snippet += " \u00b7 ";
    else if (space && written)
      snippet += ' ';
    space = false;
    block = false;
    snippet += c;
  }
  if (end < text.size())
    snippet += "…";
  return snippet;
}

} // namespace direct

Result<void> announced(const shell::AppHandle& app, Result<void> done, std::string_view change,
                       std::optional<std::string> chat_id) {
  if (done)
    app.emit(ChatListChanged{std::string(change), std::move(chat_id)});
  return done;
}

Result<void> put_chat(const shell::AppHandle& app, Chat chat, ChatKeys given) {
  std::string id = chat.id;
  return announced(app, with_pooled_connection([&](Connection& connection) {
                     return direct::put_chat(connection, chat, given.messages.has_value());
                   }),
                   "saved", std::move(id));
}

Result<void> put_chat_text(const shell::AppHandle& app, std::string_view text,
                           const std::function<Error(std::string)>& invalid) {
  return announced(app, with_pooled_connection([&](Connection& connection) {
                     return direct::put_chat_text(connection, text, invalid);
                   }),
                   "saved", std::nullopt);
}

Result<void> put_chat_metadata(const shell::AppHandle& app, Chat chat) {
  return announced(
      app, with_pooled_connection([&](Connection& connection) { return direct::put_chat_metadata(connection, chat); }),
      "saved", chat.id);
}

Result<std::vector<Chat>> get_chat_summaries(const shell::AppHandle&) {
  return with_pooled_connection([](Connection& connection) { return direct::get_chat_summaries(connection); });
}

Result<std::vector<std::string>> search_chats(const shell::AppHandle&, std::string query) {
  return with_pooled_connection([&](Connection& connection) { return direct::search_chats(connection, query); });
}

Result<std::vector<ChatMatch>> search_chat_snippets(const shell::AppHandle&, std::string query) {
  return with_pooled_connection(
      [&](Connection& connection) { return direct::search_chat_snippets(connection, query); });
}

Result<void> update_chat_title(const shell::AppHandle& app, std::string chat_id, std::string title) {
  return announced(app, with_pooled_connection([&](Connection& connection) {
                     return direct::update_chat_title(connection, chat_id, title);
                   }),
                   "renamed", chat_id);
}

} // namespace morvane::commands::database
