#include "storage/message_load.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "shell/app_handle.hpp"
#include "storage/blobs.hpp"
#include "storage/diagnostics.hpp"
#include "storage/message_form.hpp"
#include "storage/pooled.hpp"
#include "json/parse.hpp"

namespace morvane::commands::database {

using json = nlohmann::json;
using ::morvane::database::ColumnType;
using ::morvane::database::detail::with_pooled_connection;

namespace {

constexpr const char* kProgressEvent = "message_load_progress";

// The promoted columns that hold text, relative to the first promoted column.
constexpr int kPromotedTextColumns[] = {0, 2, 6, 8, 9, 10, 11};
constexpr int kPromotedEditedColumn = 7;

tl::unexpected<Error> not_utf8(const Statement& row, int column) {
  return fail("Invalid UTF-8 text at index: {}, name: {}", column, row.column_name(column));
}

// A text column that must hold UTF-8 text (NULL allowed when `optional`).
Result<std::optional<std::string>> utf8_text(const Statement& row, int column, bool optional) {
  auto value = MORVANE_TRY(optional ? row.get_optional_text(column) : row.get_text(column).map([](std::string text) {
    return std::optional<std::string>(std::move(text));
  }));
  if (value && !utf8_valid(*value))
    return not_utf8(row, column);
  return value;
}

Result<std::int32_t> int32_column(const Statement& row, int column) {
  auto value = MORVANE_TRY(row.get_int64(column));
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return fail("Integer {} out of range at index: {}, name: {}", value, column, row.column_name(column));
  return static_cast<std::int32_t>(value);
}

json timestamp_value(const Statement& row, int column) {
  switch (row.column_type(column)) {
  case ColumnType::Integer:
    return row.int64(column);
  case ColumnType::Real: {
    double value = row.real(column);
    return std::isfinite(value) ? json(value) : json(nullptr);
  }
  case ColumnType::Text: {
    auto text = row.text_view(column);
    if (auto number = parse_decimal_allowing_plus<std::int64_t>(text))
      return *number;
    return json(std::string(text));
  }
  default:
    return nullptr;
  }
}

// The data map from the `data` column and the promoted columns after it. A NULL `data` is read as an empty map
// like text that does not parse: a row written without data must not fail the load of its whole chat.
Result<json> data_map(const Statement& row, int data_column) {
  json data = json::object();
  if (row.column_type(data_column) != ColumnType::Null) {
    auto text = MORVANE_TRY(utf8_text(row, data_column, false));
    // The project's reader builds the same tree with less work; what it refuses (nesting past its depth, a number
    // past its range) is read as before.
    auto read = ::morvane::json::parse(*text);
    json parsed = read ? std::move(*read) : json::parse(*text, nullptr, false);
    if (parsed.is_object())
      data = std::move(parsed);
  }
  int first = data_column + 1;
  for (int offset : kPromotedTextColumns) {
    if (row.column_type(first + offset) == ColumnType::Text && !utf8_valid(row.text_view(first + offset)))
      return not_utf8(row, first + offset);
  }
  if (row.column_type(first + kPromotedEditedColumn) == ColumnType::Integer) {
    MORVANE_TRY(int32_column(row, first + kPromotedEditedColumn));
  }
  auto promoted = MORVANE_TRY(read_promoted(row, first));
  merge_promoted(data, std::move(promoted));
  return data;
}

void emit_progress(const shell::AppHandle& app, std::string_view chat_id, std::uint64_t current, std::int64_t total) {
  if (app)
    app.emit(kProgressEvent, json{{"chatId", chat_id}, {"current", current}, {"total", total}});
}

std::int64_t count_rows(Connection& connection, std::string_view chat_id, bool include_deleted) {
  auto row =
      connection.first_row(include_deleted ? "SELECT COUNT(*) FROM messages WHERE chat_id = ?"
                                           : "SELECT COUNT(*) FROM messages WHERE chat_id = ? AND is_deleted = 0",
                           chat_id);
  if (!row || !row->found)
    return 0;
  return row->statement.int64(0);
}

std::string select_rows(const char* filter) {
  return fmt::format("SELECT {} FROM messages WHERE chat_id = ?{} ORDER BY timestamp ASC", kMessageColumns, filter);
}

void erase_keys(json& data, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    data.erase(key);
}

// File objects that wait for a stored content: they name it by a `sha256` text and carry no `base64` (the
// objects `collect_hashes` and `rehydrate_files` look at).
const std::string* wanted_hash(const json& file) {
  if (!file.is_object() || file.contains("base64"))
    return nullptr;
  auto hash = file.find("sha256");
  return hash != file.end() && hash->is_string() ? &hash->get_ref<const std::string&>() : nullptr;
}

// How many file objects of a list load take each content. Contents run to megabytes: the last taker gets the
// content itself, the others a copy, so the load never holds one more copy than the answer needs.
using FileTakers = std::unordered_map<std::string, std::size_t>;

void count_takers(const json& files, FileTakers& takers) {
  if (!files.is_array())
    return;
  for (const auto& file : files) {
    if (auto hash = wanted_hash(file))
      ++takers[*hash];
  }
}

void hand_out_contents(json& files, BlobMap& contents, FileTakers& takers) {
  if (!files.is_array())
    return;
  for (auto& file : files) {
    auto hash = wanted_hash(file);
    if (!hash)
      continue;
    auto content = contents.find(*hash);
    if (content == contents.end())
      continue;
    if (--takers[*hash] == 0) {
      std::string text = std::move(content->second);
      contents.erase(content);
      file["base64"] = std::move(text);
    } else {
      file["base64"] = content->second;
    }
  }
}

Result<GetMessagesResponse> load_list(Connection& connection, const shell::AppHandle& app, std::string_view chat_id,
                                      bool include_deleted, bool light) {
  // The load's statements (several per message) share one read transaction: each would otherwise take and give
  // back the database's read lock by itself, a few system calls every time, and see a state of its own.
  auto reading = ::morvane::database::Savepoint::begin(connection);
  std::int64_t total = count_rows(connection, chat_id, include_deleted);
  emit_progress(app, chat_id, 0, total);

  std::vector<RowMessage> loaded;
  {
    auto statement = MORVANE_TRY(connection.prepare(select_rows(include_deleted ? "" : " AND is_deleted = 0")));
    statement.bind(1, chat_id);
    if (total > 0)
      loaded.reserve(static_cast<std::size_t>(total));
    for (std::uint64_t number = 1;; ++number) {
      auto row = MORVANE_TRY(statement.step());
      if (!row)
        break;
      auto message = MORVANE_TRY(message_from_row(statement, light));
      loaded.push_back(std::move(message));
      if (number % 10 == 0 || static_cast<std::int64_t>(number) == total)
        emit_progress(app, chat_id, number, total);
    }
  }

  MessageMaps maps = maps_of(loaded);
  read_sub_tables(connection, maps, light);
  read_diagnostic_timings(connection, chat_id, maps);
  HashSet hashes;
  FileTakers takers;
  for (auto& [message, data] : loaded) {
    if (light)
      strip_heavy_fields(data);
    for (const char* key : {"uiFiles", "uiFilesData"}) {
      if (auto files = data.find(key); files != data.end()) {
        collect_hashes(*files, hashes);
        count_takers(*files, takers);
      }
    }
  }
  auto contents = MORVANE_TRY(fetch_blobs(connection, std::move(hashes)));

  GetMessagesResponse response;
  const auto deleted = static_cast<std::size_t>(std::count_if(
      loaded.begin(), loaded.end(), [](const RowMessage& entry) { return entry.message.is_deleted == 1; }));
  response.messages.reserve(loaded.size() - deleted);
  response.deleted_messages.reserve(deleted);
  for (auto& entry : loaded) {
    for (const char* key : {"uiFiles", "uiFilesData"}) {
      if (auto files = entry.data.find(key); files != entry.data.end())
        hand_out_contents(*files, contents, takers);
    }
    auto& target = entry.message.is_deleted == 1 ? response.deleted_messages : response.messages;
    target.push_back(std::move(entry).into_message());
  }
  return response;
}

} // namespace

Message RowMessage::into_message() && {
  Message out = std::move(message);
  // The map's nodes change owner as they are: no key or value is made again.
  if (data.is_object())
    out.data.merge(data.get_ref<json::object_t&>());
  data = nullptr;
  return out;
}

MessageMaps maps_of(std::vector<RowMessage>& loaded) {
  MessageMaps maps;
  maps.ids.reserve(loaded.size());
  maps.maps.reserve(loaded.size());
  for (auto& [message, data] : loaded)
    maps.add(message.id, data);
  return maps;
}

Result<RowMessage> message_from_row(const Statement& row, bool light) {
  RowMessage out;
  Message& message = out.message;
  auto id = MORVANE_TRY(utf8_text(row, 0, false));
  message.id = std::move(*id);
  auto role = MORVANE_TRY(utf8_text(row, 1, false));
  message.role = std::move(*role);
  for (auto [column, member] :
       {std::pair{2, &Message::parent_id}, std::pair{4, &Message::status}, std::pair{5, &Message::model}}) {
    auto value = MORVANE_TRY(utf8_text(row, column, true));
    message.*member = std::move(value);
  }
  if (row.column_type(3) == ColumnType::Text && !utf8_valid(row.text_view(3)))
    return not_utf8(row, 3);
  message.timestamp = timestamp_value(row, 3);
  auto deleted = MORVANE_TRY(int32_column(row, 6));
  message.is_deleted = deleted;
  auto summary = MORVANE_TRY(int32_column(row, 7));
  message.is_summary = summary;

  auto data = MORVANE_TRY(data_map(row, 8));
  out.data = std::move(data);
  if (light)
    blank_heavy_diagnostics(out.data);
  return out;
}

void blank_heavy_diagnostics(json& data) {
  if (!data.is_object())
    return;
  auto diagnostics = data.find("diagnostics");
  if (diagnostics == data.end() || !diagnostics->is_array())
    return;
  for (auto& step : *diagnostics) {
    if (!step.is_object())
      continue;
    step["rawChunks"] = json::array();
    step["raw_chunks"] = json::array();
    for (const char* key : {"requestPayload", "request_payload", "responseHeaders", "response_headers"})
      step[key] = nullptr;
  }
}

void strip_heavy_fields(json& data) {
  if (!data.is_object())
    return;
  erase_keys(data, {"parts", "logs", "thoughts", "thoughtText", "uiFilesData"});
  data["_dataLoaded"] = false;
}

namespace direct {

Result<GetMessagesResponse> get_messages_for_chat(Connection& connection, const shell::AppHandle& app,
                                                  std::string_view chat_id, std::optional<bool> include_deleted) {
  return load_list(connection, app, chat_id, include_deleted.value_or(true), false);
}

Result<GetMessagesResponse> get_messages_lightweight(Connection& connection, const shell::AppHandle& app,
                                                     std::string_view chat_id, std::optional<bool> include_deleted) {
  return load_list(connection, app, chat_id, include_deleted.value_or(false), true);
}

Result<std::vector<Message>> get_deleted_messages_lightweight(Connection& connection, std::string_view chat_id) {
  std::vector<RowMessage> loaded;
  {
    auto statement = MORVANE_TRY(connection.prepare(select_rows(" AND is_deleted = 1")));
    statement.bind(1, chat_id);
    while (true) {
      auto row = MORVANE_TRY(statement.step());
      if (!row)
        break;
      auto message = MORVANE_TRY(message_from_row(statement, true));
      loaded.push_back(std::move(message));
    }
  }
  MessageMaps maps = maps_of(loaded);
  read_sub_tables(connection, maps, true);
  read_diagnostic_timings(connection, chat_id, maps);
  std::vector<Message> messages;
  messages.reserve(loaded.size());
  for (auto& entry : loaded) {
    erase_keys(entry.data, {"parts", "logs", "thoughts", "thoughtText", "uiFilesData", "uiFiles"});
    messages.push_back(std::move(entry).into_message());
  }
  return messages;
}

Result<json> get_message_data(Connection& connection, std::string_view chat_id, std::string_view message_id) {
  json data;
  {
    auto statement = MORVANE_TRY(connection.prepare(
        fmt::format("SELECT data, {} FROM messages WHERE chat_id = ? AND id = ?", kPromotedColumns)));
    statement.bind_all(chat_id, message_id);
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      return json(nullptr);
    auto read = MORVANE_TRY(data_map(statement, 0));
    data = std::move(read);
  }
  read_sub_tables(connection, message_id, data, false);
  read_diagnostic_timings(connection, chat_id, message_id, data);
  blank_heavy_diagnostics(data);

  HashSet hashes;
  for (const char* key : {"uiFiles", "uiFilesData"}) {
    if (auto files = data.find(key); files != data.end())
      collect_hashes(*files, hashes);
  }
  auto contents = MORVANE_TRY(fetch_blobs(connection, std::move(hashes)));
  for (const char* key : {"uiFiles", "uiFilesData"}) {
    if (auto files = data.find(key); files != data.end())
      rehydrate_files(*files, contents);
  }
  data["_dataLoaded"] = true;
  return data;
}

} // namespace direct

Result<GetMessagesResponse> get_messages_for_chat(const shell::AppHandle& app, std::string chat_id,
                                                  std::optional<bool> include_deleted) {
  return with_pooled_connection(
      [&](Connection& connection) { return direct::get_messages_for_chat(connection, app, chat_id, include_deleted); });
}

Result<GetMessagesResponse> get_messages_lightweight(const shell::AppHandle& app, std::string chat_id,
                                                     std::optional<bool> include_deleted) {
  return with_pooled_connection([&](Connection& connection) {
    return direct::get_messages_lightweight(connection, app, chat_id, include_deleted);
  });
}

Result<std::vector<Message>> get_deleted_messages_lightweight(const shell::AppHandle&, std::string chat_id) {
  return with_pooled_connection(
      [&](Connection& connection) { return direct::get_deleted_messages_lightweight(connection, chat_id); });
}

Result<json> get_message_data(const shell::AppHandle&, std::string chat_id, std::string message_id) {
  return with_pooled_connection(
      [&](Connection& connection) { return direct::get_message_data(connection, chat_id, message_id); });
}

} // namespace morvane::commands::database
