#pragma once

// Loading the stored messages of a chat for the interface.
//
// Three forms: the full list (everything but the per-step raw chunks, request bodies and response headers,
// which the diagnostics commands serve one step at a time); the light list, which also leaves out the heavy keys
// (`parts`, `logs`, `thoughts`, `thoughtText`, `uiFilesData`) and marks every message `_dataLoaded` false; and one
// message's data map, which completes a light message when it is shown. The list loads report their progress with
// "message_load_progress" events ({chatId, current, total}: the first, every tenth row and the last).
//
// Nothing here writes to the database. Each command comes under its own name (a pooled connection, for the
// command table) and in `direct` (on the caller's connection; a null AppHandle sends no events).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "storage/chat_records.hpp"
#include "storage/message_form.hpp"
#include "storage/sqlite.hpp"
#include "json/writer.hpp"

namespace morvane::shell {
class AppHandle;
}

namespace morvane::commands::database {

using ::morvane::database::Connection;
using ::morvane::database::Statement;

// "message_load_progress": how many of a chat's rows a list load has read (the first, every tenth and the last).
struct MessageLoadProgress {
  static constexpr std::string_view event_name = "message_load_progress";
  std::string chat_id;
  std::uint64_t current = 0;
  std::int64_t total = 0;

  static constexpr std::string_view json_name = "MessageLoadProgress";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("chatId", &MessageLoadProgress::chat_id), field("current", &MessageLoadProgress::current),
                      field("total", &MessageLoadProgress::total)};
  }
};

// Both list loads answer the chat's messages split by their deletion flag: `is_deleted` exactly 1 goes to
// `deletedMessages`, every other value to `messages`; both in load order (by timestamp).
struct GetMessagesResponse {
  std::vector<Message> messages;
  std::vector<Message> deleted_messages;

  static constexpr std::string_view json_name = "GetMessagesResponse";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("messages", &GetMessagesResponse::messages),
                      field("deletedMessages", &GetMessagesResponse::deleted_messages)};
  }
  friend bool operator==(const GetMessagesResponse&, const GetMessagesResponse&) = default;
};

// The 22 columns a list load selects, in the order `message_from_row` reads them.
inline constexpr const char* kMessageColumns =
    "id, role, parentId, timestamp, status, model, is_deleted, is_summary, data, text, step, content, cost, "
    "loop_count, max_loops, reaction, is_edited, thought_text, interaction_id, previous_interaction_id, "
    "service_tier, elapsed_time";

// A message read from its row: the fixed fields in `message` (whose data map stays empty) and the data map as a
// JSON object, which the load steps complete before `into_message` moves it into the record.
struct RowMessage {
  Message message;
  nlohmann::json data;

  Message into_message() &&;
};

// What a load makes of a message's data map: the tree's (the heavy keys left out, `_dataLoaded` false) or the whole
// map of the full list.
enum class TextForm { tree, full };

// A message read from its row to be written as text, with no value tree of its data map: the row's data text
// with its top-level members and the promoted columns as they are, and in `added` the values a load works on or
// adds (the sub-table arrays, the diagnostics with their timings, a full load's file lists). A data text the
// project's reader refuses, or whose keys hold escapes, is read into `tree` as `message_from_row` reads it.
struct RowText {
  struct Member {
    std::uint32_t key, key_size, value, value_size; // places in `data`
  };
  TextForm form = TextForm::tree;
  std::string data;
  std::vector<Member> members; // a repeated key only once, with its last value
  PromotedFields promoted;
  nlohmann::json added = nlohmann::json::object();
  std::optional<nlohmann::json> tree;

  // The map the sub-table and timing readers complete.
  nlohmann::json& map();
  // About the bytes the message's data map takes written, for reserving an answer's room.
  std::size_t size_hint() const;
};

// Reads the current row of a `kMessageColumns` select into `out` and answers its fixed fields, with the checks of
// `message_from_row`.
Result<Message> message_text_from_row(const Statement& row, TextForm form, RowText& out);

// Writes the message as the record writer writes the Message that `message_from_row` and the load's steps make
// of the row (for `TextForm::tree` followed by `strip_heavy_fields`), byte for byte.
void write_message_text(::morvane::json::detail::Writer& w, const Message& message, const RowText& text);

// Reads the current row of a `kMessageColumns` select. Columns are read strictly by kind (a REAL `step`, text that
// is not UTF-8 or a NULL flag fails the row with the column error), except `data`: NULL, text that is not JSON
// and JSON that is not an object all give an empty map. The promoted columns are merged into the map; `light`
// also blanks the heavy diagnostic fields.
Result<RowMessage> message_from_row(const Statement& row, bool light);

// The data maps of `loaded`, for reading their sub-tables and timings together.
MessageMaps maps_of(std::vector<RowMessage>& loaded);

// Every object element of the data map's `diagnostics` array gets empty `rawChunks`/`raw_chunks` and null
// `requestPayload`/`request_payload`/`responseHeaders`/`response_headers`; its other keys stay.
void blank_heavy_diagnostics(nlohmann::json& data);

// Removes the five heavy keys and sets `_dataLoaded` to false.
void strip_heavy_fields(nlohmann::json& data);

namespace direct {

// `include_deleted` absent or null: the full list includes deleted messages, the light list does not.
Result<GetMessagesResponse> get_messages_for_chat(Connection& connection, const shell::AppHandle& app,
                                                  std::string_view chat_id, std::optional<bool> include_deleted);
Result<GetMessagesResponse> get_messages_lightweight(Connection& connection, const shell::AppHandle& app,
                                                     std::string_view chat_id, std::optional<bool> include_deleted);
// `get_messages_for_chat` written straight from the rows, with the same events: no data map becomes a value tree
// but the values the load works on.
Result<::morvane::json::Written<GetMessagesResponse>> get_messages_for_chat_text(Connection& connection,
                                                                                 const shell::AppHandle& app,
                                                                                 std::string_view chat_id,
                                                                                 std::optional<bool> include_deleted);
// The chat's trash (`is_deleted` exactly 1), light, without files and without the `_dataLoaded` marker.
Result<std::vector<Message>> get_deleted_messages_lightweight(Connection& connection, std::string_view chat_id);
// One message's data map, loaded whole (diagnostic payloads still blanked), `_dataLoaded` true; null when the chat
// has no message of that id. Deleted messages are found like any other.
Result<nlohmann::json> get_message_data(Connection& connection, std::string_view chat_id, std::string_view message_id);

} // namespace direct

// Written straight from the rows: the same text as `direct::get_messages_for_chat`'s answer written.
Result<::morvane::json::Written<GetMessagesResponse>>
get_messages_for_chat(const shell::AppHandle& app, std::string chat_id, std::optional<bool> include_deleted);
Result<GetMessagesResponse> get_messages_lightweight(const shell::AppHandle& app, std::string chat_id,
                                                     std::optional<bool> include_deleted);
Result<std::vector<Message>> get_deleted_messages_lightweight(const shell::AppHandle& app, std::string chat_id);
Result<nlohmann::json> get_message_data(const shell::AppHandle& app, std::string chat_id, std::string message_id);

} // namespace morvane::commands::database
