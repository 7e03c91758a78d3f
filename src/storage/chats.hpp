#pragma once

// Chats as whole rows: the chat upsert every writer of a chat row uses, and the commands that save a whole chat,
// save its row alone, list every chat and rename one.
//
// Each command comes twice: under its own name, taking a connection from the process pool (the command table
// calls these), and in `direct`, on a connection the caller holds (other storage code, tests, benchmarks).

#include <functional>
#include <optional>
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

// Which optional lists a `chat` argument named at all: a chat sent without `messages` (a save of its row) must not
// read as "every live message is gone", which would prune them for good.
// A chat found by its text, with the words around the match.
struct ChatMatch {
  std::string chat_id;
  std::string snippet;

  static constexpr std::string_view json_name = "ChatMatch";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("chatId", &ChatMatch::chat_id), field("snippet", &ChatMatch::snippet)};
  }
  friend bool operator==(const ChatMatch&, const ChatMatch&) = default;
};

struct ChatKeys {
  std::optional<nlohmann::json> messages;

  static constexpr std::string_view json_name = "ChatKeys";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("messages", &ChatKeys::messages)};
  }
};

// Writes the row of `chat` as one upsert: every column takes the record's value, an absent field its stored
// default (NULL, "regular" for `agentMode`, 1 for `taskNagEnabled`), so nothing of an older row survives but its
// id. `messageCount`, `messages` and `deletedMessages` are not looked at. Runs inside the caller's transaction when
// there is one. Fails with the storage error's text.
Result<void> internal_put_chat_metadata(Connection& connection, const Chat& chat);

// The message as the one JSON object the stored-form writer (`internal_put_message`) takes: its fixed keys, then
// its data map, moved.
nlohmann::json message_object(Message&& message);

// The chat list's select list; `chat_from_row` reads a row of it. `messageCount` counts live messages: the count
// the schema's triggers keep per chat, equal to counting its rows with `is_deleted = 0` without reading them.
inline constexpr const char* kChatListColumns =
    "SELECT id, title, currentLeafId, lastInteractionId, updatedAt, activeCacheName, workspaceProfileId, "
    "COALESCE((SELECT live FROM chat_message_counts WHERE chat_id = chats.id), 0) as msg_count, taskNagEnabled, "
    "agentMode, parentChatId, selectedProvider, selectedModel";

// One row of `kChatListColumns`. A chat whose row lost its title, time or reminder flag reads as "", 0 and true;
// any other value of the wrong kind fails with the column type error.
Result<Chat> chat_from_row(const ::morvane::database::Statement& row);

// Every row of a prepared (and bound) statement over `kChatListColumns`, in its order.
Result<std::vector<Chat>> chats_from_rows(::morvane::database::Statement& statement);

namespace direct {

// Saves the whole chat in one transaction: the row, every message of `messages` as live and of `deletedMessages`
// as soft-deleted (with their file contents moved to `blobs`), and removes the chat's stored live messages that
// neither list names, then the summary rows whose parent is no longer live. A light copy (`_dataLoaded` false)
// only refreshes its stored flags. Any failure rolls the whole save back. Consumes the chat's messages. With
// `messages_listed` false (the caller sent no `messages` at all) the stored live messages are left as they are.
Result<void> put_chat(Connection& connection, Chat& chat, bool messages_listed = true);

// put_chat from the text of a `chat` argument (one complete JSON value that json::validate passed): the chat's own
// fields are read first, then each message of `messages` and `deletedMessages` as it is written, so a whole chat
// is never held as values beside its text. A text of another shape, or a save that fails, is read whole as a value
// tree and saved as put_chat saves it, so every outcome and failure text is put_chat's; `invalid` makes the
// failure of a text that does not read as a chat from the reader's own text.
Result<void> put_chat_text(Connection& connection, std::string_view text,
                           const std::function<Error(std::string)>& invalid);

// The chat upsert alone, in its own transaction.
Result<void> put_chat_metadata(Connection& connection, const Chat& chat);

// Every chat, most recently updated first, with `messageCount` (live rows, summary rows included) and without
// messages. A row with a NULL `title`, `updatedAt` or `taskNagEnabled` reads as "", 0 and true; any other
// value of the wrong kind fails the whole list with the column type error.
Result<std::vector<Chat>> get_chat_summaries(Connection& connection);

// Sets the title; an unknown id changes nothing and is no error. `updatedAt` stays.
Result<void> update_chat_title(Connection& connection, std::string_view chat_id, std::string_view title);

// The ids of chats with a live message whose text holds `query`, ignoring the case of ASCII letters, most recently
// updated first. The query is text, never a pattern: `%` and `_` match only themselves. An empty query finds none.
Result<std::vector<std::string>> search_chats(Connection& connection, std::string_view query);

// The same chats in the same order, each with the words around the match in its latest matching message.
Result<std::vector<ChatMatch>> search_chat_snippets(Connection& connection, std::string_view query);

// The words of `text` around its first byte `at` of a match `length` bytes long: about 30 bytes before and 60
// after, cut at characters, white space folded to single spaces, "…" where the text goes on. `breaks` are the
// bytes where another block of the text begins (an answer's turns, stored whole one after the other): each reads as
// " · " between its neighbours, never glued to them.
std::string match_snippet(std::string_view text, std::size_t at, std::size_t length,
                          const std::vector<std::size_t>& breaks = {});

} // namespace direct

// `done` as it is; when it succeeded, "chat-list-changed" told to every window first.
Result<void> announced(const shell::AppHandle& app, Result<void> done, std::string_view change,
                       std::optional<std::string> chat_id);

Result<void> put_chat(const shell::AppHandle& app, Chat chat, ChatKeys given);
Result<void> put_chat_text(const shell::AppHandle& app, std::string_view text,
                           const std::function<Error(std::string)>& invalid);
Result<void> put_chat_metadata(const shell::AppHandle& app, Chat chat);
Result<std::vector<Chat>> get_chat_summaries(const shell::AppHandle& app);
Result<void> update_chat_title(const shell::AppHandle& app, std::string chat_id, std::string title);
Result<std::vector<std::string>> search_chats(const shell::AppHandle& app, std::string query);
Result<std::vector<ChatMatch>> search_chat_snippets(const shell::AppHandle& app, std::string query);

} // namespace morvane::commands::database
