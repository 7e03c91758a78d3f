/*
 * Reads stored `messages` rows back into whole messages, for a chat's list, its deleted messages
 * or the data of one message. A row is first checked and split into fixed fields and a data map,
 * with the promoted columns laid over the `data` text; then sub-table rows, step timings and file
 * contents are added to the maps in batches, and last the maps join their messages. The full list
 * can also be written directly as JSON text: `scan_members` then records where each value lies in
 * the `data` text, and `write_message_text` combines those pieces with the promoted and added
 * values, so most values need no value tree. The batch readers work through pointers into the
 * loaded vectors, which must therefore stop growing before `maps_of` or its equivalent runs.
 */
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
#include "shell/event_text.hpp"
#include "storage/blobs.hpp"
#include "storage/diagnostics.hpp"
#include "storage/message_form.hpp"
#include "storage/pooled.hpp"
#include "json/parse.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace morvane::commands::database {

using json = nlohmann::json;
using ::morvane::database::ColumnType;
using ::morvane::database::detail::with_pooled_connection;

namespace {

// The promoted columns that hold text, relative to the first promoted column.
constexpr int kPromotedTextColumns[] = {0, 2, 6, 8, 9, 10, 11};
// Counted from the first promoted column, like the text offsets above. Both must follow the order
// of `kPromotedColumns`, where `is_edited` is the eighth name and so has offset 7.
constexpr int kPromotedEditedColumn = 7;

tl::unexpected<Error> not_utf8(const Statement& row, int column) {
  return fail("Invalid UTF-8 text at index: {}, name: {}", column, row.column_name(column));
}

// A text column that must hold UTF-8 text (NULL allowed when `optional`).
Result<std::optional<std::string>> utf8_text(const Statement& row, int column, bool optional) {
  // The required read wraps its text in an optional so that both branches have one type. With
  // `optional` false a successful result therefore holds a value, and callers dereference it
  // without a test.
  auto value = MORVANE_TRY(optional ? row.get_optional_text(column) : row.get_text(column).map([](std::string text) {
    return std::optional<std::string>(std::move(text));
  }));
  if (value && !utf8_valid(*value))
    return not_utf8(row, column);
  return value;
}

// The range is tested before the cast, so a stored 2147483648 fails the load with the column's
// name instead of wrapping to a negative flag.
Result<std::int32_t> int32_column(const Statement& row, int column) {
  auto value = MORVANE_TRY(row.get_int64(column));
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return fail("Integer {} out of range at index: {}, name: {}", value, column, row.column_name(column));
  return static_cast<std::int32_t>(value);
}

// Keeps the kind the timestamp was stored in, except that a text holding a decimal integer becomes
// a number: "1700" gives 1700, while a date text stays text. Text is copied unchecked, so the
// caller tests its UTF-8 first.
json timestamp_value(const Statement& row, int column) {
  switch (row.column_type(column)) {
  case ColumnType::Integer:
    return row.int64(column);
  case ColumnType::Real: {
    double value = row.real(column);
    // JSON has no form for infinity or NaN, so such a value becomes null.
    return std::isfinite(value) ? json(value) : json(nullptr);
  }
  case ColumnType::Text: {
    auto text = row.text_view(column);
    if (auto number = parse_decimal_allowing_plus<std::int64_t>(text))
      return *number;
    return json(std::string(text));
  }
  // NULL and blob columns end up here.
  default:
    return nullptr;
  }
}

// The promoted columns after the `data` column, each checked as the record load checks it.
Result<PromotedFields> promoted_after(const Statement& row, int data_column) {
  // The select list must put `kPromotedColumns` directly after `data`. With `data` at column 8 the
  // promoted columns start at 9, and `is_edited` is column 16.
  int first = data_column + 1;
  for (int offset : kPromotedTextColumns) {
    if (row.column_type(first + offset) == ColumnType::Text && !utf8_valid(row.text_view(first + offset)))
      return not_utf8(row, first + offset);
  }
  // The checked number itself is dropped; the call is there to fail on an integer outside 32 bits.
  // A column of another kind is left to `read_promoted` to judge.
  if (row.column_type(first + kPromotedEditedColumn) == ColumnType::Integer) {
    MORVANE_TRY(int32_column(row, first + kPromotedEditedColumn));
  }
  return read_promoted(row, first);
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
    // The fallback parse is told not to throw. Text it cannot read gives a discarded value, which
    // is no object, so `data` stays the empty map.
    json parsed = read ? std::move(*read) : json::parse(*text, nullptr, false);
    if (parsed.is_object())
      data = std::move(parsed);
  }
  // Merged last, so a promoted column wins over a key of the same name still present in the `data`
  // text.
  auto promoted = MORVANE_TRY(promoted_after(row, data_column));
  merge_promoted(data, std::move(promoted));
  return data;
}

// The top-level members of a data text the project's reader reads whole, in `out`; false when it refuses the text
// or a key holds an escape (its text is then not a piece of the data). Anything but an object has no member.
bool scan_members(std::string_view text, std::vector<RowText::Member>& out) {
  ::morvane::json::detail::TextReader reader(text);
  // The whole text is validated before any member is recorded, and `skip_ws` must then find the
  // end: text after the value, as in `{} x`, is refused.
  if (!reader.validate_value() || reader.skip_ws() >= 0)
    return false;
  reader.seek(0);
  if (reader.skip_ws() != '{')
    return true;
  reader.eat();
  bool first = true;
  std::string_view key;
  for (int step; (step = reader.map_next_key(first, key)) != 0;) {
    // A key without escapes is a view into `text`; one that had to be decoded lies in other
    // memory. The pointer comparison tells them apart, since an offset can describe the first sort
    // alone.
    if (step < 0 || key.data() < text.data() || key.data() + key.size() > text.data() + text.size())
      return false;
    reader.map_colon();
    reader.skip_ws();
    // Taken after the white space, so the slice starts at the value's first byte. In `{"a": 1}`
    // the key has offset 2 and size 1, and the value offset 6 and size 1.
    const auto begin = reader.offset();
    reader.ignore_value();
    RowText::Member member{static_cast<std::uint32_t>(key.data() - text.data()), static_cast<std::uint32_t>(key.size()),
                           static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(reader.offset() - begin)};
    // A repeated key keeps its last value, as in the value tree.
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const RowText::Member& m) { return text.substr(m.key, m.key_size) == key; });
    // Replacing in place keeps the keys in `out` unique, which `write_message_text` relies on when
    // it takes the members over without looking for duplicates.
    if (same != out.end())
      *same = member;
    else
      out.push_back(member);
  }
  return true;
}

// An empty app handle is allowed and means that nobody is told about the progress.
void emit_progress(const shell::AppHandle& app, std::string_view chat_id, std::uint64_t current, std::int64_t total) {
  if (app)
    app.emit(MessageLoadProgress{std::string(chat_id), current, total});
}

// A failed count is reported as 0. That costs the reservation and the progress total but no
// messages, because the rows are read until the statement ends and not until this number is
// reached.
std::int64_t count_rows(Connection& connection, std::string_view chat_id, bool include_deleted) {
  auto row =
      connection.first_row(include_deleted ? "SELECT COUNT(*) FROM messages WHERE chat_id = ?"
                                           : "SELECT COUNT(*) FROM messages WHERE chat_id = ? AND is_deleted = 0",
                           chat_id);
  if (!row || !row->found)
    return 0;
  return row->statement.int64(0);
}

// `filter` is spliced in as SQL and must start with a space, as in " AND is_deleted = 0". Values
// from the caller are bound instead: the chat id is the single parameter.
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
  // A file that already carries `base64` is not looked up, so inline content is never overwritten
  // by a stored one.
  if (!file.is_object() || file.contains("base64"))
    return nullptr;
  // The returned pointer refers to the string inside `file` and lasts as long as that member does.
  auto hash = file.find("sha256");
  return hash != file.end() && hash->is_string() ? &hash->get_ref<const std::string&>() : nullptr;
}

// How many file objects of a list load take each content. Contents run to megabytes: the last taker gets the
// content itself, the others a copy, so the load never holds one more copy than the answer needs.
using FileTakers = std::unordered_map<std::string, std::size_t>;

// Must see the same lists that `hand_out_contents` walks later, with no change in between. The
// count decides which taker is the last, and a count too low would move a content away while
// another file still needs it.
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
    // A hash without a stored content leaves the file object as it is, without `base64`, and does
    // not fail the load.
    auto content = contents.find(*hash);
    if (content == contents.end())
      continue;
    // With three takers the count goes 3 to 2 and 2 to 1, each time with a copy, then 1 to 0,
    // where the text is moved out and its entry erased.
    if (--takers[*hash] == 0) {
      std::string text = std::move(content->second);
      contents.erase(content);
      file["base64"] = std::move(text);
    } else {
      file["base64"] = content->second;
    }
  }
}

// The rows of a list load, each handed to `take` (a row that fails it fails the load), with the progress events.
template <class Take>
Result<void> read_list_rows(Connection& connection, const shell::AppHandle& app, std::string_view chat_id,
                            bool include_deleted, std::int64_t total, Take&& take) {
  // Sent before the query, so a listener learns the total at once, even for a chat with no rows.
  emit_progress(app, chat_id, 0, total);
  auto statement = MORVANE_TRY(connection.prepare(select_rows(include_deleted ? "" : " AND is_deleted = 0")));
  statement.bind(1, chat_id);
  for (std::uint64_t number = 1;; ++number) {
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      break;
    // `take` runs while the statement stands on the row. Whatever it keeps has to be copied out,
    // because the next step replaces the row's text.
    MORVANE_TRY(take(statement));
    // For 23 rows the events carry 0, 10, 20 and 23. The second test reports the end when the
    // total is no multiple of ten.
    if (number % 10 == 0 || static_cast<std::int64_t>(number) == total)
      emit_progress(app, chat_id, number, total);
  }
  return {};
}

// What a list load adds to the data maps of its rows: their sub-tables, step timings and file contents (a light
// load without its heavy keys).
Result<void> complete_maps(Connection& connection, std::string_view chat_id, const MessageMaps& maps, bool light) {
  // Both reads write into the maps and so come before the light strip below, which also removes
  // the `parts` that the light read has just put in.
  read_sub_tables(connection, maps, light);
  read_diagnostic_timings(connection, chat_id, maps);
  HashSet hashes;
  FileTakers takers;
  // The strip comes before the hashes are collected. A light load thus fetches nothing for
  // `uiFilesData`, while the files in `uiFiles` still get their contents.
  for (json* data : maps.maps) {
    if (light)
      strip_heavy_fields(*data);
    for (const char* key : {"uiFiles", "uiFilesData"}) {
      if (auto files = data->find(key); files != data->end()) {
        collect_hashes(*files, hashes);
        count_takers(*files, takers);
      }
    }
  }
  // One fetch serves the whole list. The hashes are a set, so a content used by several messages
  // is asked for once; a failed fetch fails the load.
  auto contents = MORVANE_TRY(fetch_blobs(connection, std::move(hashes)));
  // A second pass is needed because the contents are known only after every map has given its
  // hashes. It visits the same two keys as the first, which keeps the taker counts right.
  for (json* data : maps.maps) {
    for (const char* key : {"uiFiles", "uiFilesData"}) {
      if (auto files = data->find(key); files != data->end())
        hand_out_contents(*files, contents, takers);
    }
  }
  return {};
}

// Loads in three stages: the rows into `loaded`, the additions to their maps, then the split into
// live and deleted messages. A failure in a row or in the blob fetch ends the load without a
// partial answer.
Result<GetMessagesResponse> load_list(Connection& connection, const shell::AppHandle& app, std::string_view chat_id,
                                      bool include_deleted, bool light) {
  // The load's statements (several per message) share one read transaction: each would otherwise take and give
  // back the database's read lock by itself, a few system calls every time, and see a state of its own.
  auto reading = ::morvane::database::Savepoint::begin(connection);
  std::int64_t total = count_rows(connection, chat_id, include_deleted);
  std::vector<RowMessage> loaded;
  if (total > 0)
    loaded.reserve(static_cast<std::size_t>(total));
  MORVANE_TRY(
      read_list_rows(connection, app, chat_id, include_deleted, total, [&](const Statement& row) -> Result<void> {
        auto message = MORVANE_TRY(message_from_row(row, light));
        loaded.push_back(std::move(message));
        return {};
      }));
  // Called once the last row is in, because the maps point into the elements of `loaded` and
  // another `push_back` could move them.
  MORVANE_TRY(complete_maps(connection, chat_id, maps_of(loaded), light));

  GetMessagesResponse response;
  // Counted first so that both lists are reserved at their final size. A message is deleted here
  // when its flag is exactly 1; any other value keeps it in `messages`.
  const auto deleted = static_cast<std::size_t>(std::count_if(
      loaded.begin(), loaded.end(), [](const RowMessage& entry) { return entry.message.is_deleted == 1; }));
  response.messages.reserve(loaded.size() - deleted);
  response.deleted_messages.reserve(deleted);
  for (auto& entry : loaded) {
    auto& target = entry.message.is_deleted == 1 ? response.deleted_messages : response.messages;
    // Rows arrive in timestamp order and are appended in that order, so both lists stay sorted.
    target.push_back(std::move(entry).into_message());
  }
  return response;
}

// The full list written straight from the rows, as the record writer writes `load_list`'s answer.
Result<::morvane::json::Written<GetMessagesResponse>>
load_list_text(Connection& connection, const shell::AppHandle& app, std::string_view chat_id, bool include_deleted) {
  auto reading = ::morvane::database::Savepoint::begin(connection);
  std::int64_t total = count_rows(connection, chat_id, include_deleted);
  // Parallel vectors: `messages[i]` holds the fixed fields of the row whose data pieces are in
  // `texts[i]`. Both are filled together and must keep the same length and order.
  std::vector<Message> messages;
  std::vector<RowText> texts;
  if (total > 0) {
    messages.reserve(static_cast<std::size_t>(total));
    texts.reserve(static_cast<std::size_t>(total));
  }
  MORVANE_TRY(
      read_list_rows(connection, app, chat_id, include_deleted, total, [&](const Statement& row) -> Result<void> {
        RowText text;
        auto message = MORVANE_TRY(message_text_from_row(row, TextForm::full, text));
        messages.push_back(std::move(message));
        texts.push_back(std::move(text));
        return {};
      }));
  // Built after both vectors are complete, since it holds views of the ids in `messages` and
  // pointers to the maps in `texts`.
  MessageMaps maps;
  maps.ids.reserve(texts.size());
  maps.maps.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    maps.add(messages[i].id, texts[i].map());
  MORVANE_TRY(complete_maps(connection, chat_id, maps, false));

  ::morvane::json::Written<GetMessagesResponse> written;
  // Only an estimate, made to spare the text repeated growth while megabytes are written; a wrong
  // guess changes no output.
  std::size_t room = 64;
  for (const auto& text : texts)
    room += text.size_hint();
  written.text.reserve(room);
  ::morvane::json::detail::Writer w(written.text, false);
  w.begin_object();
  // The rows are walked twice, first for the live messages and then for the deleted ones. Each
  // array is thus written in one run and in row order, without sorting the rows into two lists
  // first.
  for (const bool deleted : {false, true}) {
    w.key(deleted ? "deletedMessages" : "messages");
    w.begin_array();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if ((messages[i].is_deleted == 1) != deleted)
        continue;
      w.element();
      write_message_text(w, messages[i], texts[i]);
    }
    w.end_array();
  }
  w.end_object();
  return written;
}

} // namespace

// Consumes the row message. Until this call the data map is kept apart from `message`, whose own
// map is still empty as `fixed_fields` left it.
Message RowMessage::into_message() && {
  Message out = std::move(message);
  // The map's nodes change owner as they are: no key or value is made again.
  if (data.is_object())
    out.data.merge(data.get_ref<json::object_t&>());
  // A merge leaves behind entries whose key the target already holds, so the target's value would
  // win; this drops any such rest.
  data = nullptr;
  return out;
}

// The result borrows from `loaded`: views of the ids and pointers to the maps. It is valid until
// the vector grows or its elements are moved out, so it must be used before `into_message`.
MessageMaps maps_of(std::vector<RowMessage>& loaded) {
  MessageMaps maps;
  maps.ids.reserve(loaded.size());
  maps.maps.reserve(loaded.size());
  for (auto& [message, data] : loaded)
    maps.add(message.id, data);
  return maps;
}

namespace {

// The fixed fields of a `kMessageColumns` row.
Result<Message> fixed_fields(const Statement& row) {
  // The column numbers follow `kMessageColumns`: id 0, role 1, parent 2, timestamp 3, status 4,
  // model 5, deleted flag 6, summary flag 7. `data` is read from 8 and the promoted columns after
  // it, so a change to that list has to be made here too.
  Message message;
  auto id = MORVANE_TRY(utf8_text(row, 0, false));
  message.id = std::move(*id);
  auto role = MORVANE_TRY(utf8_text(row, 1, false));
  message.role = std::move(*role);
  // These three may be NULL, which leaves the member empty; `id` and `role` above may not.
  for (auto [column, member] :
       {std::pair{2, &Message::parent_id}, std::pair{4, &Message::status}, std::pair{5, &Message::model}}) {
    auto value = MORVANE_TRY(utf8_text(row, column, true));
    message.*member = std::move(value);
  }
  // Done here because `timestamp_value` cannot report a failure.
  if (row.column_type(3) == ColumnType::Text && !utf8_valid(row.text_view(3)))
    return not_utf8(row, 3);
  message.timestamp = timestamp_value(row, 3);
  auto deleted = MORVANE_TRY(int32_column(row, 6));
  message.is_deleted = deleted;
  auto summary = MORVANE_TRY(int32_column(row, 7));
  message.is_summary = summary;
  return message;
}

// Keys a tree load leaves out of every message, and a full load's file lists.
constexpr std::string_view kHeavyKeys[] = {"parts", "logs", "thoughts", "thoughtText", "uiFilesData"};
// File lists that a full load turns into value trees, because contents are put into their objects.
// In a tree load `uiFiles` stays a plain slice of the data text.
constexpr std::string_view kFileKeys[] = {"uiFiles", "uiFilesData"};

bool is_heavy(std::string_view key) {
  return std::find(std::begin(kHeavyKeys), std::end(kHeavyKeys), key) != std::end(kHeavyKeys);
}

} // namespace

// Gives a message whose `data` still lacks what other tables hold; the caller adds that
// afterwards.
Result<RowMessage> message_from_row(const Statement& row, bool light) {
  RowMessage out;
  auto message = MORVANE_TRY(fixed_fields(row));
  out.message = std::move(message);
  auto data = MORVANE_TRY(data_map(row, 8));
  out.data = std::move(data);
  // Done row by row, so the large diagnostics values are released before the next row is read and
  // do not pile up over a whole list.
  if (light)
    blank_heavy_diagnostics(out.data);
  return out;
}

// The text counterpart of `message_from_row`. It fills `out` in one of two ways: offsets into a
// copy of the data text plus the promoted values, or a finished value tree in `out.tree` when the
// text cannot be sliced.
Result<Message> message_text_from_row(const Statement& row, TextForm form, RowText& out) {
  auto message = MORVANE_TRY(fixed_fields(row));
  out.form = form;
  // Starts true so that a NULL `data` counts as text without members and does not take the
  // fallback.
  bool copied = true;
  if (row.column_type(8) != ColumnType::Null) {
    auto text = row.text_view(8);
    if (!utf8_valid(text))
      return not_utf8(row, 8);
    copied = scan_members(text, out.members);
    // The row's text lasts only while the statement stands on the row, hence the copy. Members are
    // offsets and not pointers, so they fit the copy as they are.
    if (copied && !out.members.empty())
      out.data.assign(text);
  }
  // The scan may have recorded members before it met, for example, a key with an escape, so they
  // are cleared. `data_map` merges the promoted columns itself, which is why `out.promoted` stays
  // empty on this way.
  if (!copied) {
    // Text the project's reader refuses takes the record load's way.
    out.members.clear();
    auto data = MORVANE_TRY(data_map(row, 8));
    out.tree = std::move(data);
    if (form == TextForm::tree)
      strip_heavy_fields(*out.tree);
    return message;
  }
  auto promoted = MORVANE_TRY(promoted_after(row, 8));
  out.promoted = std::move(promoted);
  // The values the load works on are taken as value trees: the diagnostics (their timings), a full load's files.
  for (const auto& member : out.members) {
    // The slice is the key itself, since `scan_members` refuses texts whose keys hold escapes.
    auto key = std::string_view(out.data).substr(member.key, member.key_size);
    if (key == "diagnostics" ||
        (form == TextForm::full && std::find(std::begin(kFileKeys), std::end(kFileKeys), key) != std::end(kFileKeys)))
      out.added[std::string(key)] =
          ::morvane::json::parse(std::string_view(out.data).substr(member.value, member.value_size)).value_or(nullptr);
  }
  return message;
}

// Where later reads put their additions. On the fallback way they go straight into the tree;
// otherwise they collect in `added` and replace members of the same name when the message is
// written.
nlohmann::json& RowText::map() {
  return tree ? *tree : added;
}

// Sums the data text, a flat allowance and each promoted text with room for its key: 1,000 bytes
// of data and a 300 byte `text` give 1,000 + 160 + 320 = 1,480. Escapes and added values are not
// counted, so the real size can be larger.
std::size_t RowText::size_hint() const {
  std::size_t size = data.size() + 160;
  for (const auto* text : {&promoted.text, &promoted.content, &promoted.reaction, &promoted.thought_text,
                           &promoted.interaction_id, &promoted.previous_interaction_id, &promoted.service_tier}) {
    if (*text)
      size += (*text)->size() + 20;
  }
  return size;
}

void write_message_text(::morvane::json::detail::Writer& w, const Message& message, const RowText& text) {
  w.begin_object();
  // The fixed fields: the message's data map is empty.
  ::morvane::json::detail::write_fields(w, message);
  // A data key named like a fixed field is left out, because that field has already been written
  // and the object would hold the key twice.
  auto written = [&](std::string_view key) { return !::morvane::json::detail::is_field_key<Message>(key); };
  // The tree already has the promoted columns and the additions in it, and its items come in key
  // order, so nothing has to be combined.
  if (text.tree) {
    for (const auto& [key, value] : text.tree->items()) {
      if (written(key)) {
        w.key(key);
        w.value(value);
      }
    }
    w.end_object();
    return;
  }
  // The data map as the record load makes it, in the order it writes it: the data text's members, the promoted
  // columns over them, without the heavy keys in a tree load, and what the load added over all of them.
  struct Entry {
    std::string_view key;
    enum Kind : std::uint8_t { member, text, integer, real, boolean, unloaded, added } kind;
    // Points at a value inside `text`, whose type `kind` tells: the switch below casts by it, so
    // each `put` must pair the kind with the matching type. It is null for `unloaded`, which needs
    // no value.
    const void* value;
  };
  std::vector<Entry> entries;
  entries.reserve(text.members.size() + 16);
  // Sets a key, replacing an entry that has it. Keys thus stay unique and the later source wins,
  // which makes the order of the steps below part of the result.
  auto put = [&](std::string_view key, Entry::Kind kind, const void* value) {
    for (auto& entry : entries) {
      if (entry.key == key) {
        entry = Entry{key, kind, value};
        return;
      }
    }
    entries.push_back(Entry{key, kind, value});
  };
  const std::string_view data = text.data;
  for (const auto& member : text.members)
    entries.push_back(Entry{data.substr(member.key, member.key_size), Entry::member, &member});
  const auto& p = text.promoted;
  auto put_text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value)
      put(key, Entry::text, &*value);
  };
  auto put_integer = [&](std::string_view key, const std::optional<std::int64_t>& value) {
    if (value)
      put(key, Entry::integer, &*value);
  };
  // A value that is not finite is skipped, so a `cost` in the data text stays in force, just as
  // `merge_promoted` leaves it.
  auto put_real = [&](std::string_view key, const std::optional<double>& value) {
    if (value && std::isfinite(*value))
      put(key, Entry::real, &*value);
  };
  // A `step` of 1 in the data text and 2 in the column leaves one entry, now of kind integer with
  // the value 2.
  put_text("text", p.text);
  put_integer("step", p.step);
  put_text("content", p.content);
  put_real("cost", p.cost);
  put_integer("loopCount", p.loop_count);
  put_integer("maxLoops", p.max_loops);
  put_text("reaction", p.reaction);
  if (p.is_edited)
    put("isEdited", Entry::boolean, &*p.is_edited);
  put_text("thoughtText", p.thought_text);
  put_text("interactionId", p.interaction_id);
  put_text("previousInteractionId", p.previous_interaction_id);
  put_text("serviceTier", p.service_tier);
  put_real("elapsedTime", p.elapsed_time);
  // Runs after the promoted values are in, since `thoughtText` comes from a column and has to go
  // too. Keys from `added` are put in afterwards and pass no such filter.
  if (text.form == TextForm::tree) {
    std::erase_if(entries, [](const Entry& entry) { return is_heavy(entry.key); });
    put("_dataLoaded", Entry::unloaded, nullptr);
  }
  for (const auto& [key, value] : text.added.items())
    put(key, Entry::added, &value);
  // The value tree keeps its keys in this byte order, so sorting gives the same member order as
  // the record load. Keys are unique, so an unstable sort has no ties to shuffle.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  for (const auto& entry : entries) {
    if (!written(entry.key))
      continue;
    w.key(entry.key);
    switch (entry.kind) {
    case Entry::member: {
      const auto& member = *static_cast<const RowText::Member*>(entry.value);
      // Passed on as a piece of text: the value was validated during the scan and needs no parsing
      // here.
      w.value_text(data.substr(member.value, member.value_size));
      break;
    }
    case Entry::text:
      w.string(*static_cast<const std::string*>(entry.value));
      break;
    case Entry::integer:
      w.i64(*static_cast<const std::int64_t*>(entry.value));
      break;
    case Entry::real:
      w.f64(*static_cast<const double*>(entry.value));
      break;
    case Entry::boolean:
      w.boolean(*static_cast<const bool*>(entry.value));
      break;
    case Entry::unloaded:
      w.boolean(false);
      break;
    case Entry::added:
      w.value(*static_cast<const json*>(entry.value));
      break;
    }
  }
  w.end_object();
}

// Empties the bulky values of every diagnostics step but keeps the steps, so their count and their
// other values survive. Data without a `diagnostics` array is left unchanged.
void blank_heavy_diagnostics(json& data) {
  if (!data.is_object())
    return;
  auto diagnostics = data.find("diagnostics");
  if (diagnostics == data.end() || !diagnostics->is_array())
    return;
  for (auto& step : *diagnostics) {
    if (!step.is_object())
      continue;
    // Both spellings are set whether or not the step had them: a step holding just a model name
    // comes out with two empty arrays and four nulls more.
    step["rawChunks"] = json::array();
    step["raw_chunks"] = json::array();
    for (const char* key : {"requestPayload", "request_payload", "responseHeaders", "response_headers"})
      step[key] = nullptr;
  }
}

// The keys must match `kHeavyKeys`, which does the same for the text form. The false mark matters
// when such a copy is stored again: the writer then updates just the flags and does not replace
// the full data with the stripped map.
void strip_heavy_fields(json& data) {
  if (!data.is_object())
    return;
  erase_keys(data, {"parts", "logs", "thoughts", "thoughtText", "uiFilesData"});
  data["_dataLoaded"] = false;
}

namespace direct {

// Deleted messages are included unless the caller says otherwise; the light variant below has the
// opposite default.
Result<GetMessagesResponse> get_messages_for_chat(Connection& connection, const shell::AppHandle& app,
                                                  std::string_view chat_id, std::optional<bool> include_deleted) {
  return load_list(connection, app, chat_id, include_deleted.value_or(true), false);
}

Result<GetMessagesResponse> get_messages_lightweight(Connection& connection, const shell::AppHandle& app,
                                                     std::string_view chat_id, std::optional<bool> include_deleted) {
  return load_list(connection, app, chat_id, include_deleted.value_or(false), true);
}

// Shares the default of the record form above, so both answer the same call with the same rows.
Result<::morvane::json::Written<GetMessagesResponse>> get_messages_for_chat_text(Connection& connection,
                                                                                 const shell::AppHandle& app,
                                                                                 std::string_view chat_id,
                                                                                 std::optional<bool> include_deleted) {
  return load_list_text(connection, app, chat_id, include_deleted.value_or(true));
}

Result<std::vector<Message>> get_deleted_messages_lightweight(Connection& connection, std::string_view chat_id) {
  std::vector<RowMessage> loaded;
  {
    // The statement lives in its own block, so it is finished before the sub-table and timing
    // reads start.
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
    // `uiFiles` goes as well, unlike in `strip_heavy_fields`. No file object is left that could
    // want a content, so this load fetches no blobs.
    erase_keys(entry.data, {"parts", "logs", "thoughts", "thoughtText", "uiFilesData", "uiFiles"});
    messages.push_back(std::move(entry).into_message());
  }
  return messages;
}

// Gives the data map of one message, for a caller that holds its light copy. The row must match
// both the chat and the message id; when none does, the answer is JSON null and not an error.
Result<json> get_message_data(Connection& connection, std::string_view chat_id, std::string_view message_id) {
  json data;
  {
    auto statement = MORVANE_TRY(connection.prepare(
        fmt::format("SELECT data, {} FROM messages WHERE chat_id = ? AND id = ?", kPromotedColumns)));
    statement.bind_all(chat_id, message_id);
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      return json(nullptr);
    // `data` is column 0 of this select, so `data_map` finds the promoted columns from 1 on.
    auto read = MORVANE_TRY(data_map(statement, 0));
    data = std::move(read);
  }
  read_sub_tables(connection, message_id, data, false);
  read_diagnostic_timings(connection, chat_id, message_id, data);
  // Even the full data of a message leaves without raw chunks, request payloads and response
  // headers.
  blank_heavy_diagnostics(data);

  HashSet hashes;
  for (const char* key : {"uiFiles", "uiFilesData"}) {
    if (auto files = data.find(key); files != data.end())
      collect_hashes(*files, hashes);
  }
  // The hashes of both file lists are fetched together, so a content named in both is asked for
  // once.
  auto contents = MORVANE_TRY(fetch_blobs(connection, std::move(hashes)));
  for (const char* key : {"uiFiles", "uiFilesData"}) {
    if (auto files = data.find(key); files != data.end())
      rehydrate_files(*files, contents);
  }
  // Set last, over any mark stored in the data, as the counterpart of the false that
  // `strip_heavy_fields` writes.
  data["_dataLoaded"] = true;
  return data;
}

} // namespace direct

// Answers with the written text, not with records: it calls the text form, which skips building a
// value tree for most of the data.
Result<::morvane::json::Written<GetMessagesResponse>>
get_messages_for_chat(const shell::AppHandle& app, std::string chat_id, std::optional<bool> include_deleted) {
  return with_pooled_connection([&](Connection& connection) {
    return direct::get_messages_for_chat_text(connection, app, chat_id, include_deleted);
  });
}

// Unlike the full list, this one returns records, which are built in memory.
Result<GetMessagesResponse> get_messages_lightweight(const shell::AppHandle& app, std::string chat_id,
                                                     std::optional<bool> include_deleted) {
  return with_pooled_connection([&](Connection& connection) {
    return direct::get_messages_lightweight(connection, app, chat_id, include_deleted);
  });
}

// The app handle is not used: this load and `get_message_data` send no progress events.
Result<std::vector<Message>> get_deleted_messages_lightweight(const shell::AppHandle&, std::string chat_id) {
  return with_pooled_connection(
      [&](Connection& connection) { return direct::get_deleted_messages_lightweight(connection, chat_id); });
}

Result<json> get_message_data(const shell::AppHandle&, std::string chat_id, std::string message_id) {
  return with_pooled_connection(
      [&](Connection& connection) { return direct::get_message_data(connection, chat_id, message_id); });
}

} // namespace morvane::commands::database
