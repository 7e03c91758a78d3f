/*
 * Turns a chat message held as a JSON object into SQLite rows and builds its JSON parts back from
 * them. A message is split three ways: fixed keys and promoted scalars become columns of
 * `messages`, five arrays get tables of their own, and the remaining keys stay as JSON text in
 * `data`. A save checks the fixed keys, edits the message in place, upserts the row and then
 * replaces the array rows. Loads read the arrays back in a full or light form, singly or batched
 * with a per-message fallback. The key lists of both directions must agree.
 */
#include "storage/message_form.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "storage/blobs.hpp"
#include "storage/diagnostics.hpp"
#include "storage/json_values.hpp"
#include "storage/stored_part.hpp"
#include "json/lenient.hpp"
#include "json/writer.hpp"

namespace morvane::commands::database {

using json = nlohmann::json;
using ::morvane::database::Savepoint;
using ::morvane::database::detail::as_int64;
using ::morvane::database::detail::compact;
using ::morvane::database::detail::find_key;

namespace {

// Target of the warning for a failed DELETE in `write_rows`; rows skipped while reading are logged
// under "read_sub_tables" instead.
constexpr const char* kLogTarget = "morvane::commands::database";

// A value of another type counts as absent: the number 5 gives nullopt, not "5". Callers therefore
// treat a wrongly typed key like a missing one.
std::optional<std::string> string_at(const json& data, const char* key) {
  auto value = find_key(data, key);
  if (value && value->is_string())
    return value->get<std::string>();
  return std::nullopt;
}

// Integers pass as well as floats, so a cost of 2 comes out as 2.0. A number written as a string
// is not converted.
std::optional<double> number_at(const json& data, const char* key) {
  auto value = find_key(data, key);
  if (value && value->is_number())
    return value->get<double>();
  return std::nullopt;
}

// What counts as an integer is left to `as_int64`, the same test `flag` and `timestamp_millis`
// apply, so the three agree.
std::optional<std::int64_t> integer_at(const json& data, const char* key) {
  auto value = find_key(data, key);
  if (value)
    return as_int64(*value);
  return std::nullopt;
}

// ---- timestamps ----

std::optional<std::int64_t> parse_decimal_int64(std::string_view text) {
  // The sign test on the next line reads text[0], so empty text has to leave first.
  if (text.empty())
    return std::nullopt;
  std::size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // A sign with nothing after it is no number.
  if (start == text.size())
    return std::nullopt;
  // from_chars stops quietly at the first foreign character, and it would accept a minus left
  // behind by the stripped plus: without this loop "+-5" would come out as -5.
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return std::nullopt;
  }
  // from_chars takes a leading minus but not a plus.
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  std::int64_t value = 0;
  // Overflow arrives as an error code, so "9223372036854775808", one above the largest int64,
  // gives nullopt and not a wrapped value.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as the last months of the year before. The leap day then ends the
  // counted year and needs no case of its own.
  year -= month <= 2;
  // Integer division rounds toward zero, so a negative year is shifted down first. January of year
  // 0000 has become year -1 here, which gives era -1 and year_of_era 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  // Days since 1 March. The fraction yields the start of each month: March gives 2 / 5 = 0, April
  // 155 / 5 = 31, May 308 / 5 = 61.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 146097 is the number of days in 400 years, and 719468 moves day zero from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 the year is 1969, era 4, year_of_era 369, day_of_year 306 and
  // day_of_era 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// Century years need divisibility by 400: 2000 is a leap year, 1900 is not.
bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; the separator may also be "t" or a space and the zone
// letter "z". Fractions beyond milliseconds are cut off.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
  // Read position shared by the two lambdas below. Each moves it only when it succeeds, so the
  // calls must follow the order of the text.
  std::size_t at = 0;
  // Reads exactly `count` digits, so "7" fails where "07" is due, and a sign or space fails too.
  auto digits = [&](std::size_t count) -> std::optional<int> {
    if (at + count > text.size())
      return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text[at + i];
      if (c < '0' || c > '9')
        return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += count;
    return value;
  };
  // Consumes one character if it is among `allowed`. At the end of the text it answers false,
  // which lets the optional fraction be probed without a length check.
  auto expect = [&](std::string_view allowed) {
    if (at < text.size() && allowed.find(text[at]) != std::string_view::npos) {
      ++at;
      return true;
    }
    return false;
  };

  auto year = digits(4);
  if (!year || !expect("-"))
    return std::nullopt;
  auto month = digits(2);
  if (!month || !expect("-"))
    return std::nullopt;
  auto day = digits(2);
  if (!day || !expect("Tt "))
    return std::nullopt;
  auto hour = digits(2);
  if (!hour || !expect(":"))
    return std::nullopt;
  auto minute = digits(2);
  if (!minute || !expect(":"))
    return std::nullopt;
  auto second = digits(2);
  if (!second)
    return std::nullopt;

  static constexpr std::array<int, 12> kDaysInMonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // This has to come before the table lookup below, which uses the month minus one as its index.
  if (*month < 1 || *month > 12)
    return std::nullopt;
  int month_days = kDaysInMonth[*month - 1] + (*month == 2 && is_leap(*year) ? 1 : 0);
  // Second 60 is let in for leap seconds. The sum at the end carries it over, so 23:59:60 equals
  // 00:00:00 of the next day.
  if (*day < 1 || *day > month_days || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;

  std::int64_t millis = 0;
  // The first digit counts hundreds of milliseconds, the next tens, then ones, after which `scale`
  // is 0 and further digits add nothing: ".5" gives 500 and ".1239" gives 100 + 20 + 3 = 123. A
  // dot without a digit is refused.
  if (expect(".")) {
    std::size_t first = at;
    int scale = 100;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      millis += scale * (text[at] - '0');
      scale /= 10;
      ++at;
    }
    if (at == first)
      return std::nullopt;
  }

  std::int64_t offset_minutes = 0;
  // A zone is required. "Z" is consumed here and leaves the offset at 0; otherwise a signed hour
  // and minute must follow.
  if (!expect("Zz")) {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-'))
      return std::nullopt;
    int sign = text[at] == '-' ? -1 : 1;
    ++at;
    auto offset_hour = digits(2);
    if (!offset_hour || !expect(":"))
      return std::nullopt;
    auto offset_minute = digits(2);
    if (!offset_minute || *offset_hour > 23 || *offset_minute > 59)
      return std::nullopt;
    // "+02:00" gives 120 and "-05:30" gives -330; the sign covers the minutes as well as the
    // hours.
    offset_minutes = sign * (*offset_hour * 60 + *offset_minute);
  }
  // Leftover characters fail the whole text, so a valid start followed by something else is not
  // taken as a time.
  if (at != text.size())
    return std::nullopt;

  // The offset is subtracted because a zone with a plus runs ahead of UTC:
  // 1970-01-01T02:00:00+02:00 is 7200 - 7200 = 0. The day count is 64 bits wide, which keeps the
  // product with 86400 from overflowing an int.
  std::int64_t seconds = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                         *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

// ---- the message's fixed keys ----

struct FixedFields {
  // Both are present once `read_fixed` succeeds. Only their type is checked, so an empty string
  // passes.
  std::string id;
  std::string role;
  // These three stay empty both for an absent key and for an explicit null.
  std::optional<std::string> parent_id;
  std::optional<std::string> status;
  std::optional<std::string> model;
  // Both flags stay 0 when the message has neither spelling of the key.
  std::int32_t is_deleted = 0;
  std::int32_t is_summary = 0;
};

// Keys whose values are stored anywhere but in the `data` text: the fixed keys, the keys `strip_promoted` and
// `strip_sub_table_arrays` remove.
bool stored_outside_data(std::string_view key) {
  // A key promoted to a column but missing here would be stored twice, in the column and in
  // `data`; a key listed here that nothing else stores would be dropped on save. The array size is
  // spelled out, so adding a key means raising it.
  static constexpr std::array<std::string_view, 32> kKeys = {"id",
                                                             "role",
                                                             "parentId",
                                                             "parent_id",
                                                             "timestamp",
                                                             "status",
                                                             "model",
                                                             "is_deleted",
                                                             "isDeleted",
                                                             "isSummary",
                                                             "is_summary",
                                                             "text",
                                                             "step",
                                                             "content",
                                                             "cost",
                                                             "request_cost_usd",
                                                             "loopCount",
                                                             "maxLoops",
                                                             "reaction",
                                                             "isEdited",
                                                             "thoughtText",
                                                             "interactionId",
                                                             "previousInteractionId",
                                                             "previous_interaction_id",
                                                             "serviceTier",
                                                             "elapsedTime",
                                                             "_dataLoaded",
                                                             "thoughts",
                                                             "editHistory",
                                                             "textBoundaries",
                                                             "parts",
                                                             "logs"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

tl::unexpected<Error> wrong_type(const json& value, const char* expected) {
  return fail("invalid type: {}, expected {}", value.type_name(), expected);
}

// The value under `first` or `second`; both present is an error naming `first`.
Result<const json*> one_of(const json& message, const char* first, const char* second) {
  // Both spellings are looked up before either is used, since picking one silently would hide a
  // conflict. With neither present the result is a null pointer, which `optional_text` and `flag`
  // accept.
  auto a = find_key(message, first);
  auto b = find_key(message, second);
  if (a && b)
    return fail("duplicate field `{}`", first);
  return a ? a : b;
}

// Absent and null both succeed with an empty optional; a value of any other type than string is an
// error, unlike in `string_at`, which passes over it.
Result<std::optional<std::string>> optional_text(const json* value) {
  if (!value || value->is_null())
    return std::optional<std::string>();
  if (!value->is_string())
    return wrong_type(*value, "a string");
  return std::optional<std::string>(value->get<std::string>());
}

// The range is checked on the 64-bit value before the cast, so 3000000000 is an error and not a
// negative number. An absent flag means 0.
Result<std::int32_t> flag(const json* value) {
  if (!value)
    return 0;
  auto number = as_int64(*value);
  if (!number || *number < INT32_MIN || *number > INT32_MAX)
    return wrong_type(*value, "i32");
  return static_cast<std::int32_t>(*number);
}

Result<FixedFields> read_fixed(const json& message) {
  // The key lookups that follow presume an object, so other JSON is refused first.
  if (!message.is_object())
    return wrong_type(message, "a message object");
  FixedFields fields;
  // One loop serves both required strings; the first letter of the key picks the field that
  // receives the value.
  for (const char* key : {"id", "role"}) {
    auto value = find_key(message, key);
    if (!value)
      return fail("missing field `{}`", key);
    if (!value->is_string())
      return wrong_type(*value, "a string");
    (key[0] == 'i' ? fields.id : fields.role) = value->get<std::string>();
  }
  auto parent = MORVANE_TRY(one_of(message, "parentId", "parent_id"));
  // Only presence is checked here. `timestamp_millis` interprets the value later, and
  // `internal_put_message` relies on this check when it calls `at("timestamp")`, which throws on a
  // missing key.
  if (!find_key(message, "timestamp"))
    return fail("missing field `timestamp`");
  auto deleted = MORVANE_TRY(one_of(message, "is_deleted", "isDeleted"));
  auto summary = MORVANE_TRY(one_of(message, "isSummary", "is_summary"));

  auto parent_text = MORVANE_TRY(optional_text(parent));
  fields.parent_id = std::move(parent_text);
  auto status = MORVANE_TRY(optional_text(find_key(message, "status")));
  fields.status = std::move(status);
  auto model = MORVANE_TRY(optional_text(find_key(message, "model")));
  fields.model = std::move(model);
  auto deleted_flag = MORVANE_TRY(flag(deleted));
  fields.is_deleted = deleted_flag;
  auto summary_flag = MORVANE_TRY(flag(summary));
  fields.is_summary = summary_flag;
  return fields;
}

// ---- sub-tables ----

std::optional<std::int64_t> integer_of(const json& element, const char* key) {
  // Elements of a saved array can be any JSON. One that is not an object yields nullopt here, so
  // its row is still written with empty or default columns.
  return element.is_object() ? integer_at(element, key) : std::nullopt;
}
std::optional<std::string> string_of(const json& element, const char* key) {
  return element.is_object() ? string_at(element, key) : std::nullopt;
}

// A failed row costs only itself: both readers log it here and go on with the next one.
void log_row_failure(std::string_view message_id, const Error& error) {
  logger::warn("read_sub_tables", "[read_sub_tables] Row deserialization failed for message {}: {}", message_id,
               error.message);
}

// No text and unparsable text both give nullopt. The text "null" parses, though, and gives a JSON
// null, so callers that need an object test for one.
std::optional<json> parse_json(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  // The false turns exceptions off; a syntax error then shows up as a discarded value.
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded())
    return std::nullopt;
  return value;
}

// The column numbers in this and the other element functions follow the SELECT lists in
// `kSubTables`, where `one` and `many` begin with the same columns. Reordering a list means
// changing its function too.
Result<json> thought_element(const Statement& row) {
  auto turn = MORVANE_TRY(row.get_int64(0));
  auto text = MORVANE_TRY(row.get_text(1));
  return json{{"turn", turn}, {"text", std::move(text)}};
}

// The column edited_at, which also orders these rows, becomes the key "editedAt"; `bind_edit` does
// the reverse.
Result<json> edit_element(const Statement& row) {
  auto text = MORVANE_TRY(row.get_text(0));
  auto edited_at = MORVANE_TRY(row.get_int64(1));
  return json{{"text", std::move(text)}, {"editedAt", edited_at}};
}

Result<json> boundary_element(const Statement& row) {
  auto turn = MORVANE_TRY(row.get_int64(0));
  auto len = MORVANE_TRY(row.get_int64(1));
  return json{{"turn", turn}, {"len", len}};
}

// Rebuilds a part in three steps: read the columns, fill the typed alternative that the kind
// names, then let `to_stored_json` write it out. The order index is read without being used, yet a
// failure to read it still fails the row.
Result<json> part_element(const Statement& row) {
  MORVANE_TRY(row.get_int64(0));
  auto turn = MORVANE_TRY(row.get_optional_int64(1));
  auto kind = MORVANE_TRY(row.get_text(2));
  std::array<std::optional<std::string>, 5> texts; // id, call, response, snapshot, thoughts
  // Columns 3 to 7 fill the five texts in the order in which the structured binding below names
  // them.
  for (int i = 0; i < 5; ++i) {
    auto value = MORVANE_TRY(row.get_optional_text(3 + i));
    texts[i] = std::move(value);
  }
  auto& [id, call, response, snapshot, thoughts] = texts;
  auto part = ::morvane::database::part_of_kind(kind);
  if (!part) {
    // A part of no known kind keeps its place and turn.
    json element = json::object();
    // A null turn or id leaves its key out and does not write a JSON null.
    if (turn)
      element["turn"] = *turn;
    if (id)
      element["id"] = *id;
    return element;
  }
  std::visit(
      [&](auto& alternative) {
        using Kind = std::decay_t<decltype(alternative)>;
        alternative.turn = turn;
        // Each branch uses only the columns that `bind_part` fills for that alternative. A stored
        // call or response that is not a JSON object, such as the "null" written for an absent
        // one, leaves the field unset.
        if constexpr (std::is_same_v<Kind, ::morvane::database::FunctionCall>) {
          alternative.id = std::move(id);
          if (auto value = parse_json(call); value && value->is_object())
            alternative.call = ::morvane::json::read_lenient<::morvane::database::FunctionCallBody>(*value);
          alternative.text_snapshot = std::move(snapshot);
          // The light query selects NULL for this column and for a call's text snapshot, so both
          // stay empty in a light load.
          alternative.thoughts_snapshot = parse_json(thoughts);
        } else if constexpr (std::is_same_v<Kind, ::morvane::database::FunctionResponse>) {
          alternative.id = std::move(id);
          if (auto value = parse_json(response); value && value->is_object())
            alternative.response = ::morvane::json::read_lenient<::morvane::database::FunctionResponseBody>(*value);
        } else {
          // The remaining alternatives carry their text in the snapshot column; a NULL there
          // becomes an empty text.
          alternative.text = snapshot.value_or("");
        }
      },
      *part);
  return ::morvane::database::to_stored_json(*part);
}

// Nullable columns become keys only when they hold a value, while "isExpanded" is set on each
// element. The pairs tie a column number to its key and have to match both `logs` queries.
Result<json> log_element(const Statement& row) {
  json element = json::object();
  for (auto [column, key] : {std::pair{0, "turn"}, std::pair{5, "timestamp"}}) {
    auto value = MORVANE_TRY(row.get_optional_int64(column));
    if (value)
      element[key] = *value;
  }
  for (auto [column, key] :
       {std::pair{1, "type"}, std::pair{2, "callId"}, std::pair{3, "text"}, std::pair{4, "full"}}) {
    auto value = MORVANE_TRY(row.get_optional_text(column));
    if (value)
      element[key] = std::move(*value);
  }
  auto expanded = MORVANE_TRY(row.get_int64(6));
  element["isExpanded"] = expanded != 0;
  return element;
}

// One sub-table as the readers see it.
struct SubTable {
  const char* key; // the data-map array its rows make
  // One message's rows in their order, the message id bound to ?1.
  const char* one;
  // The rows of the messages whose ids ?1 lists as a JSON array: the same columns, then the message's place in
  // the list and the column `one` orders by. CROSS JOIN keeps the list as the outer loop, so each message's
  // rows come together, in the index order that `one` also sorts from (its sort keeps that order for ties).
  const char* many;
  // Each load reads the entries whose flag for its form is set. The two "parts" entries have
  // opposite flags, so a load reads just one of them.
  bool full;  // read by full loads
  bool light; // read by light loads
  Result<json> (*element)(const Statement& row);
};

// A light load takes the edit history, the text boundaries and the reduced parts; thoughts and
// logs come only with a full load. Entries need the shared leading columns in both queries, and
// `many` must end with the list place and the order value, because the batch reader finds them by
// counting from the end.
constexpr SubTable kSubTables[] = {
    {"thoughts", "SELECT turn, text FROM message_thoughts WHERE message_id = ? ORDER BY order_index ASC",
     "SELECT t.turn, t.text, j.key, t.order_index FROM json_each(?1) AS j CROSS JOIN message_thoughts AS t "
     "ON t.message_id = j.value",
     true, false, thought_element},
    {"editHistory", "SELECT text, edited_at FROM message_edit_history WHERE message_id = ? ORDER BY edited_at ASC",
     "SELECT t.text, t.edited_at, j.key, t.edited_at FROM json_each(?1) AS j CROSS JOIN message_edit_history AS t "
     "ON t.message_id = j.value",
     true, true, edit_element},
    {"textBoundaries", "SELECT turn, len FROM message_text_boundaries WHERE message_id = ? ORDER BY turn ASC",
     "SELECT t.turn, t.len, j.key, t.turn FROM json_each(?1) AS j CROSS JOIN message_text_boundaries AS t "
     "ON t.message_id = j.value",
     true, true, boundary_element},
    {"parts",
     "SELECT order_index, turn, part_type, part_id, function_call_json, function_response_json, text_snapshot, "
     "thoughts_snapshot_json FROM message_parts WHERE message_id = ? ORDER BY order_index ASC",
     "SELECT t.order_index, t.turn, t.part_type, t.part_id, t.function_call_json, t.function_response_json, "
     "t.text_snapshot, t.thoughts_snapshot_json, j.key, t.order_index FROM json_each(?1) AS j "
     "CROSS JOIN message_parts AS t ON t.message_id = j.value",
     true, false, part_element},
    // The light form draws an answer's steps: each call and result whole, without the text and thoughts every call
    // carries of the answer before it (a long answer's calls would hold its text once each).
    {"parts",
     "SELECT order_index, turn, part_type, part_id, function_call_json, function_response_json, CASE WHEN part_type "
     "= 'userInterjection' THEN text_snapshot END, NULL FROM message_parts WHERE message_id = ? ORDER BY order_index "
     "ASC",
     "SELECT t.order_index, t.turn, t.part_type, t.part_id, t.function_call_json, t.function_response_json, CASE "
     "WHEN t.part_type = 'userInterjection' THEN t.text_snapshot END, NULL, j.key, t.order_index FROM json_each(?1) "
     "AS j CROSS JOIN message_parts AS t ON t.message_id = j.value",
     false, true, part_element},
    {"logs",
     "SELECT turn, log_type, call_id, text, full, timestamp, is_expanded FROM message_logs WHERE message_id = ? "
     "ORDER BY order_index ASC",
     "SELECT t.turn, t.log_type, t.call_id, t.text, t.full, t.timestamp, t.is_expanded, j.key, t.order_index "
     "FROM json_each(?1) AS j CROSS JOIN message_logs AS t ON t.message_id = j.value",
     true, false, log_element},
};

// Reads one message's rows of `table` into `data`. An array only replaces the key when at least one element came
// out and the query ran to its end.
void read_table(Connection& connection, const SubTable& table, std::string_view message_id, json& data) {
  // When the query cannot be prepared, `data` keeps what it had under the key.
  auto statement = connection.prepare_cached(table.one);
  if (!statement)
    return;
  statement->bind(1, message_id);
  json elements = json::array();
  while (true) {
    auto row = statement->step();
    // Leaving here drops the elements gathered so far, so a query that breaks off midway does not
    // pass for a complete array.
    if (!row)
      return;
    if (!*row)
      break;
    Result<json> element = table.element(*statement);
    if (element) {
      elements.push_back(std::move(*element));
    } else {
      log_row_failure(message_id, element.error());
    }
  }
  // With no rows the key is not set, so callers see an absent array and not an empty one.
  if (!elements.empty())
    data[table.key] = std::move(elements);
}

// Reads the rows of `table` of every message in `messages` with one statement, with the outcome of `read_table`
// for each. False, with nothing changed, when the statement cannot be prepared or fails before its end.
bool read_table(Connection& connection, const SubTable& table, const MessageMaps& messages, const std::string& ids) {
  auto statement = connection.prepare_cached(table.many);
  if (!statement)
    return false;
  statement->bind(1, ids);
  // The last two columns are the list place and the order value. For thoughts the query has four
  // columns, so `place` is 2 and the order value sits in column 3.
  const int place = statement->column_count() - 2;
  struct Element {
    std::int64_t order;
    json value;
  };
  // Finished arrays wait here until the statement has ended. Putting them straight into the maps
  // would break the promise that a false result changes nothing.
  std::vector<std::pair<std::size_t, json>> arrays;
  std::vector<Element> elements; // of the message at `current`
  std::size_t current = 0;
  // Ends the group of the message at `current`: sorts it, stores it with its place and empties the
  // buffer for the next. A message whose rows all failed gets no entry, as in the single reader.
  auto close = [&] {
    if (elements.empty())
      return;
    // The batch query has no ORDER BY, so the order within a message is made here. A stable sort
    // keeps rows with equal values, such as two edits of the same time, as they came.
    std::stable_sort(elements.begin(), elements.end(),
                     [](const Element& a, const Element& b) { return a.order < b.order; });
    json array = json::array();
    // Working on the vector inside the JSON value allows one reservation up front.
    auto& items = array.get_ref<json::array_t&>();
    items.reserve(elements.size());
    for (auto& element : elements)
      items.push_back(std::move(element.value));
    arrays.emplace_back(current, std::move(array));
    elements.clear();
  };
  while (true) {
    auto row = statement->step();
    if (!row)
      return false;
    if (!*row)
      break;
    const auto index = static_cast<std::size_t>(statement->int64(place));
    // The place indexes `ids` and `maps` directly, so one outside the list ends the batch and
    // sends the caller to the fallback. A negative place became a huge number in the cast and is
    // caught as well.
    if (index >= messages.ids.size())
      return false;
    // Rows of one message come together, so a changed place means that the previous message is
    // complete. Messages without rows are simply skipped over.
    if (index != current) {
      close();
      current = index;
    }
    Result<json> element = table.element(*statement);
    if (element) {
      elements.push_back({statement->int64(place + 1), std::move(*element)});
    } else {
      log_row_failure(messages.ids[index], element.error());
    }
  }
  // No change of place follows the last message, so its group is closed by hand.
  close();
  // Only from here on are the messages touched; what can fail in the statement is behind.
  for (auto& [index, array] : arrays)
    (*messages.maps[index])[table.key] = std::move(array);
  return true;
}

} // namespace

// ---- promoted values ----

PromotedFields extract_promoted(const json& data) {
  // Reads the keys that have columns of their own without changing `data`. A value of the wrong
  // type leaves its field empty and raises no error.
  PromotedFields promoted;
  promoted.text = string_at(data, "text");
  promoted.step = integer_at(data, "step");
  promoted.content = string_at(data, "content");
  promoted.cost = number_at(data, "cost");
  // The second spelling is consulted only when "cost" gave no number, so "cost" wins if both are
  // present. On the way back `merge_promoted` writes the value as "cost".
  if (!promoted.cost)
    promoted.cost = number_at(data, "request_cost_usd");
  promoted.loop_count = integer_at(data, "loopCount");
  promoted.max_loops = integer_at(data, "maxLoops");
  promoted.reaction = string_at(data, "reaction");
  if (auto edited = find_key(data, "isEdited"); edited && edited->is_boolean())
    promoted.is_edited = edited->get<bool>();
  promoted.thought_text = string_at(data, "thoughtText");
  promoted.interaction_id = string_at(data, "interactionId");
  promoted.previous_interaction_id = string_at(data, "previousInteractionId");
  // The camel-case key wins here too, and it is the one `merge_promoted` writes back.
  if (!promoted.previous_interaction_id)
    promoted.previous_interaction_id = string_at(data, "previous_interaction_id");
  promoted.service_tier = string_at(data, "serviceTier");
  promoted.elapsed_time = number_at(data, "elapsedTime");
  return promoted;
}

void strip_promoted(json& data) {
  // Erasing by key throws on JSON that is not an object, so other values are left as they are.
  if (!data.is_object())
    return;
  // Both spellings of a promoted value go, so the one that `extract_promoted` passed over does not
  // stay behind. Erasing an absent key does nothing.
  for (const char* key : {"text", "step", "content", "cost", "request_cost_usd", "loopCount", "maxLoops", "reaction",
                          "isEdited", "thoughtText", "interactionId", "previousInteractionId",
                          "previous_interaction_id", "serviceTier", "elapsedTime", "_dataLoaded", "role"}) {
    data.erase(key);
  }
}

// Takes out the five arrays that have tables of their own; other values than objects pass
// unchanged, as in `strip_promoted`.
void strip_sub_table_arrays(json& data) {
  if (!data.is_object())
    return;
  for (const char* key : {"thoughts", "editHistory", "textBoundaries", "parts", "logs"})
    data.erase(key);
}

// The reverse of `extract_promoted`: a field with a value overwrites its key, an empty one leaves
// the key alone. `data` must be an object or null, because setting a key on other JSON throws.
void merge_promoted(json& data, PromotedFields promoted) {
  if (promoted.text)
    data["text"] = std::move(*promoted.text);
  if (promoted.step)
    data["step"] = *promoted.step;
  if (promoted.content)
    data["content"] = std::move(*promoted.content);
  // JSON has no form for infinity or NaN, and the library would write them as null, so such a cost
  // is left out. The elapsed time below gets the same check.
  if (promoted.cost && std::isfinite(*promoted.cost))
    data["cost"] = *promoted.cost;
  if (promoted.loop_count)
    data["loopCount"] = *promoted.loop_count;
  if (promoted.max_loops)
    data["maxLoops"] = *promoted.max_loops;
  if (promoted.reaction)
    data["reaction"] = std::move(*promoted.reaction);
  if (promoted.is_edited)
    data["isEdited"] = *promoted.is_edited;
  if (promoted.thought_text)
    data["thoughtText"] = std::move(*promoted.thought_text);
  if (promoted.interaction_id)
    data["interactionId"] = std::move(*promoted.interaction_id);
  if (promoted.previous_interaction_id)
    data["previousInteractionId"] = std::move(*promoted.previous_interaction_id);
  if (promoted.service_tier)
    data["serviceTier"] = std::move(*promoted.service_tier);
  if (promoted.elapsed_time && std::isfinite(*promoted.elapsed_time))
    data["elapsedTime"] = *promoted.elapsed_time;
}

// Reads 13 adjacent columns starting at `c`, in the order in which `upsert_message_row` lists them
// from text to elapsed_time. With c = 10, for example, is_edited is read from column 17. A SELECT
// feeding this must keep that order without gaps.
Result<PromotedFields> read_promoted(const Statement& row, int c) {
  PromotedFields promoted;
  auto text = [&](int column, std::optional<std::string>& out) -> Result<void> {
    auto value = MORVANE_TRY(row.get_optional_text(column));
    out = std::move(value);
    return {};
  };
  auto integer = [&](int column, std::optional<std::int64_t>& out) -> Result<void> {
    auto value = MORVANE_TRY(row.get_optional_int64(column));
    out = value;
    return {};
  };
  auto real = [&](int column, std::optional<double>& out) -> Result<void> {
    auto value = MORVANE_TRY(row.get_optional_double(column));
    out = value;
    return {};
  };
  std::optional<std::int64_t> edited;
  // The braces run all 13 reads before the loop starts; the loop then returns the first error in
  // column order.
  for (auto read : {text(c, promoted.text), integer(c + 1, promoted.step), text(c + 2, promoted.content),
                    real(c + 3, promoted.cost), integer(c + 4, promoted.loop_count), integer(c + 5, promoted.max_loops),
                    text(c + 6, promoted.reaction), integer(c + 7, edited), text(c + 8, promoted.thought_text),
                    text(c + 9, promoted.interaction_id), text(c + 10, promoted.previous_interaction_id),
                    text(c + 11, promoted.service_tier), real(c + 12, promoted.elapsed_time)})
    MORVANE_TRY(std::move(read));
  // A NULL leaves the field empty, which differs from a stored 0, which gives false.
  if (edited)
    promoted.is_edited = *edited != 0;
  return promoted;
}

// ---- sub-tables ----

namespace {

using ::morvane::database::FunctionCall;
using ::morvane::database::FunctionResponse;
using ::morvane::database::StepRecords;
using ::morvane::database::StoredPart;
using ::morvane::database::TextBoundary;
using ::morvane::database::Thought;
using ::morvane::database::UserInterjection;

// Each binder binds one record (the message id first) and answers the value that names the row in a failure.

std::int64_t bind_thought(Statement& insert, std::string_view message_id, const Thought& thought, std::int64_t index) {
  // A thought without a turn takes its row index instead. In a full replacement, where rows count
  // from 0, the third thought then gets turn 2.
  const std::int64_t turn = thought.turn.value_or(index);
  insert.bind_all(message_id, turn, thought.text, index);
  return turn;
}

// Boundaries have no order column, so the index is ignored; they are read back by turn.
std::int64_t bind_boundary(Statement& insert, std::string_view message_id, const TextBoundary& boundary, std::int64_t) {
  insert.bind_all(message_id, boundary.turn, boundary.len);
  return boundary.turn;
}

// A part's row: its kind, then the columns its alternative fills.
std::int64_t bind_part(Statement& insert, std::string_view message_id, const StoredPart& part, std::int64_t index) {
  // Whatever the alternative does not set stays empty and is bound that way, so one INSERT with
  // fixed columns serves each kind.
  std::optional<std::int64_t> turn;
  std::optional<std::string> id, call, response, snapshot, thoughts;
  std::visit(
      [&](const auto& alternative) {
        using Kind = std::decay_t<decltype(alternative)>;
        turn = alternative.turn;
        if constexpr (std::is_same_v<Kind, FunctionCall>) {
          id = alternative.id;
          // A call without a body is stored as the text "null", as is a response below.
          // `part_element` finds no object in it and leaves the body unset again, so the round
          // trip holds.
          call = alternative.call ? compact(::morvane::database::to_stored_json(*alternative.call)) : "null";
          snapshot = alternative.text_snapshot;
          if (alternative.thoughts_snapshot)
            thoughts = compact(*alternative.thoughts_snapshot);
        } else if constexpr (std::is_same_v<Kind, FunctionResponse>) {
          id = alternative.id;
          response =
              alternative.response ? compact(::morvane::database::to_stored_json(*alternative.response)) : "null";
        } else {
          snapshot = alternative.text;
        }
      },
      part);
  // The kind written here is what `part_element` later hands to `part_of_kind` to choose the
  // alternative.
  insert.bind_all(message_id, index, turn, ::morvane::database::part_kind(part), id, call, response, snapshot,
                  thoughts);
  return index;
}

// An element of a saved message's `parts` that is none of the kinds: kept as a "text" part with what it has of a
// call's members.
std::int64_t bind_loose_part(Statement& insert, std::string_view message_id, const json& element, std::int64_t index) {
  // The element is read as if it were a call, but only its turn, id and text snapshot are bound.
  // The empty optionals hold the places of the call, response and thoughts columns, so the nine
  // values still match the nine placeholders.
  const auto loose = ::morvane::json::read_lenient<FunctionCall>(element);
  insert.bind_all(message_id, index, loose.turn, "text", loose.id, std::optional<std::string>(),
                  std::optional<std::string>(), loose.text_snapshot, std::optional<std::string>());
  return index;
}

std::int64_t bind_edit(Statement& insert, std::string_view message_id, const json& element, std::int64_t) {
  // An edit without a usable time gets 0 and so sorts before later ones; a missing text becomes an
  // empty one.
  std::int64_t edited_at = integer_of(element, "editedAt").value_or(0);
  insert.bind_all(message_id, string_of(element, "text").value_or(""), edited_at);
  return edited_at;
}

std::int64_t bind_log(Statement& insert, std::string_view message_id, const json& element, std::int64_t index) {
  // Only a JSON true marks the entry as expanded; an absent key or another type, such as the
  // number 1, is stored as 0.
  auto expanded = find_key(element, "isExpanded");
  bool is_expanded = expanded && expanded->is_boolean() && expanded->get<bool>();
  insert.bind_all(message_id, index, integer_of(element, "turn"), string_of(element, "type"),
                  string_of(element, "callId"), string_of(element, "text"), string_of(element, "full"),
                  integer_of(element, "timestamp"), std::int64_t{is_expanded ? 1 : 0});
  return index;
}

// One sub-table as the writer sees it, in the order the tables are written.
struct SubTableWrite {
  // Has to match the key under which `kSubTables` puts the array back, or saved rows would return
  // under another name.
  const char* key; // the data-map array its rows come from
  const char* table;
  const char* delete_sql;
  const char* insert_sql;
  // For a thought that fails at turn 3, the error then ends in "turn=3".
  const char* field; // what the binder's answer names in a failure
};

// These values index `kSubTableWrites`, so both lists must keep the same order; a mismatch would
// send rows to the wrong table's INSERT.
enum SubTableIndex : std::size_t { kThoughts, kEditHistory, kTextBoundaries, kParts, kLogs };

// The first three tables use OR REPLACE, so a row that breaks a unique constraint takes the place
// of the older one. For parts and logs such a clash fails the write. The placeholders follow the
// order in which each binder passes its values.
constexpr SubTableWrite kSubTableWrites[] = {
    {"thoughts", "message_thoughts", "DELETE FROM message_thoughts WHERE message_id = ?",
     "INSERT OR REPLACE INTO message_thoughts (message_id, turn, text, order_index) VALUES (?, ?, ?, ?)", "turn"},
    {"editHistory", "message_edit_history", "DELETE FROM message_edit_history WHERE message_id = ?",
     "INSERT OR REPLACE INTO message_edit_history (message_id, text, edited_at) VALUES (?, ?, ?)", "edited_at"},
    {"textBoundaries", "message_text_boundaries", "DELETE FROM message_text_boundaries WHERE message_id = ?",
     "INSERT OR REPLACE INTO message_text_boundaries (message_id, turn, len) VALUES (?, ?, ?)", "turn"},
    {"parts", "message_parts", "DELETE FROM message_parts WHERE message_id = ?",
     "INSERT INTO message_parts (message_id, order_index, turn, part_type, part_id, function_call_json, "
     "function_response_json, text_snapshot, thoughts_snapshot_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
     "order_index"},
    {"logs", "message_logs", "DELETE FROM message_logs WHERE message_id = ?",
     "INSERT INTO message_logs (message_id, order_index, turn, log_type, call_id, text, full, timestamp, "
     "is_expanded) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
     "order_index"},
};

// Writes `count` rows of one table for the message inside a savepoint, `bind(insert, i, row_index)` binding the
// i-th, after removing the rows stored before when `replace`, so a failed insert never leaves the table emptied or
// half written. The rows are numbered from `first`.
template <class Bind>
Result<void> write_rows(Connection& connection, std::string_view message_id, const SubTableWrite& table,
                        std::size_t count, bool replace, std::int64_t first, const Bind& bind) {
  // With nothing to write, the stored rows stay even when `replace` is set; an empty list is no
  // way to clear a table.
  if (count == 0)
    return {};
  const char* doing = replace ? "replacing" : "adding to";
  auto savepoint = Savepoint::begin(connection);
  if (!savepoint) {
    return fail(savepoint.error().kind, "write_sub_tables: failed to start {} {} (message_id={}): {}", doing,
                table.table, message_id, savepoint.error().message);
  }
  if (replace) {
    // A failed DELETE is only logged. The inserts still run, and their outcome decides the result.
    if (auto deleted = connection.execute(table.delete_sql, message_id); !deleted) {
      logger::warn(kLogTarget, "[DB] write_sub_tables: failed to DELETE from {} (message_id={}): {}", table.table,
                   message_id, deleted.error().message);
    }
  }
  auto insert = connection.prepare_cached(table.insert_sql);
  if (!insert)
    return fail(insert.error().kind, "write_sub_tables: {} INSERT failed (message_id={}): {}", table.table, message_id,
                insert.error().message);
  for (std::size_t i = 0; i < count; ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and a reset
    // alone keeps the old values. Both calls also matter on the first pass, as the cached
    // statement may have been used before.
    insert->reset();
    insert->clear_bindings();
    // The binder's answer is kept for the error text, so a failure names the row by its turn, time
    // or index.
    std::int64_t named = bind(*insert, i, first + static_cast<std::int64_t>(i));
    if (auto ran = insert->run(); !ran) {
      return fail(ran.error().kind, "write_sub_tables: {} INSERT failed (message_id={}, {}={}): {}", table.table,
                  message_id, table.field, named, ran.error().message);
    }
  }
  // The rows count as written only after this release. The error returns above leave without it,
  // which is what keeps a partial write from standing.
  if (auto released = savepoint->release(); !released) {
    return fail(released.error().kind, "write_sub_tables: failed to finish {} {} (message_id={}): {}", doing,
                table.table, message_id, released.error().message);
  }
  return {};
}

// The rows of one table from a typed list.
template <class Record, class Binder>
Result<void> write_records(Connection& connection, std::string_view message_id, SubTableIndex table,
                           const std::vector<Record>& records, bool replace, std::int64_t first, Binder binder) {
  // Only passes each record on to the binder; deletion, numbering and errors are handled in
  // `write_rows`.
  return write_rows(connection, message_id, kSubTableWrites[table], records.size(), replace, first,
                    [&](Statement& insert, std::size_t i, std::int64_t index) {
                      return binder(insert, message_id, records[i], index);
                    });
}

// The rows of one table from a data-map array.
template <class Binder>
Result<void> write_elements(Connection& connection, std::string_view message_id, SubTableIndex table,
                            const json& elements, bool replace, Binder binder) {
  // Rows count from 0 here, so the index bound for an element is its place in the array.
  return write_rows(connection, message_id, kSubTableWrites[table], elements.size(), replace, 0,
                    [&](Statement& insert, std::size_t i, std::int64_t index) {
                      return binder(insert, message_id, elements[i], index);
                    });
}

// A saved message's array under `table`'s key, when it is a non-empty array.
const json* array_of(const json& data, SubTableIndex table) {
  // Absent, wrongly typed and empty arrays all give a null pointer, and the caller then leaves
  // that table's rows as they are.
  auto elements = find_key(data, kSubTableWrites[table].key);
  return elements && elements->is_array() && !elements->empty() ? elements : nullptr;
}

} // namespace

Result<void> write_sub_tables(Connection& connection, std::string_view message_id, const json& data) {
  // A saved message's arrays in the tables' order, each a whole replacement of the rows of its table.
  const auto records_of = [](const json* elements, auto read) {
    // The element type is whatever `read` returns for a JSON value, so one lambda serves both
    // thoughts and boundaries.
    std::vector<decltype(read(json()))> records;
    if (elements)
      for (const auto& element : *elements)
        records.push_back(read(element));
    return records;
  };
  const auto* thoughts = array_of(data, kThoughts);
  // Each table is written in a savepoint of its own, one after the other. An error returns at once
  // and does not by itself undo the tables before it, so a caller that needs all or nothing has to
  // wrap the call in a transaction.
  if (thoughts)
    MORVANE_TRY(write_records(connection, message_id, kThoughts,
                              records_of(thoughts, ::morvane::json::read_lenient<Thought>), true, 0, bind_thought));
  if (const auto* edits = array_of(data, kEditHistory))
    MORVANE_TRY(write_elements(connection, message_id, kEditHistory, *edits, true, bind_edit));
  if (const auto* boundaries = array_of(data, kTextBoundaries))
    MORVANE_TRY(write_records(connection, message_id, kTextBoundaries,
                              records_of(boundaries, ::morvane::json::read_lenient<TextBoundary>), true, 0,
                              bind_boundary));
  if (const auto* parts = array_of(data, kParts)) {
    // The choice between the two binders falls per element, and both use the same index. Known and
    // unknown parts therefore keep their order within one array.
    MORVANE_TRY(write_elements(connection, message_id, kParts, *parts, true,
                               [](Statement& insert, std::string_view id, const json& element, std::int64_t index) {
                                 if (auto part = ::morvane::database::read_stored_part(element))
                                   return bind_part(insert, id, *part, index);
                                 return bind_loose_part(insert, id, element, index);
                               }));
  }
  if (const auto* logs = array_of(data, kLogs))
    MORVANE_TRY(write_elements(connection, message_id, kLogs, *logs, true, bind_log));
  return {};
}

Result<void> append_sub_tables(Connection& connection, std::string_view message_id, const StepRecords& records,
                               SubTableStart start) {
  // Appending deletes nothing, so numbering continues at `start`. A start that is too low would
  // give new rows the indices of stored ones. Edit history and logs are not touched here.
  MORVANE_TRY(write_records(connection, message_id, kThoughts, records.thoughts, false, start.thoughts, bind_thought));
  // The 0 has no effect, since `bind_boundary` ignores the index.
  MORVANE_TRY(write_records(connection, message_id, kTextBoundaries, records.text_boundaries, false, 0, bind_boundary));
  return write_records(connection, message_id, kParts, records.parts, false, start.parts, bind_part);
}

void read_sub_tables(Connection& connection, std::string_view message_id, json& data, bool light) {
  // Setting a key on JSON that is not an object would throw, so such data is passed over without a
  // query.
  if (!data.is_object())
    return;
  for (const auto& table : kSubTables) {
    if (light ? table.light : table.full)
      read_table(connection, table, message_id, data);
  }
}

void MessageMaps::add(std::string_view id, json& data) {
  // Skipping happens before either push, so `ids` and `maps` stay the same length and an index
  // means the same message in both.
  if (!data.is_object())
    return;
  ids.push_back(id);
  // Only the address is kept. The JSON object must stay alive and in place until `read_sub_tables`
  // has filled it.
  maps.push_back(&data);
}

// The order of the array is what links rows to messages: for the ids m1 and m2, json_each gives
// the keys 0 and 1, and the batch reader uses them as indices. The writer quotes the ids, so one
// that contains a quotation mark does not break the list.
std::string MessageMaps::id_list() const {
  std::string out;
  ::morvane::json::detail::Writer writer(out, false);
  writer.begin_array();
  for (auto id : ids) {
    writer.element();
    writer.string(id);
  }
  writer.end_array();
  return out;
}

void read_sub_tables(Connection& connection, const MessageMaps& messages, bool light) {
  if (messages.ids.empty())
    return;
  // Built once and bound for each table, as the list is the same for all of them.
  const std::string ids = messages.id_list();
  for (const auto& table : kSubTables) {
    if (!(light ? table.light : table.full))
      continue;
    if (read_table(connection, table, messages, ids))
      continue;
    // The batch left the maps unchanged, so each message can be read on its own. A fault then
    // costs one message's array and not that of the whole batch.
    for (std::size_t i = 0; i < messages.ids.size(); ++i)
      read_table(connection, table, messages.ids[i], *messages.maps[i]);
  }
}

// ---- whole messages ----

std::int64_t timestamp_millis(const json& value, std::int64_t now) {
  // A number that `as_int64` does not accept becomes 0 and not the current time; `now` is kept for
  // values that hold no readable time at all.
  if (value.is_number())
    return as_int64(value).value_or(0);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Plain digits are taken as milliseconds, so "1700000000000" is used as it stands and "2024"
    // means 2024 ms after the epoch, not a year. A text with date separators fails here and goes
    // on to the RFC 3339 reader.
    if (auto number = parse_decimal_int64(text))
      return *number;
    if (auto instant = parse_rfc3339_millis(text))
      return *instant;
  }
  // Reached by null, booleans, arrays, objects and unreadable text, including a date without a
  // time.
  return now;
}

std::string shorten_log_text(std::string_view text) {
  constexpr std::size_t kLimit = 50'000;
  constexpr std::size_t kKeep = 5'000;
  // Text of exactly 50,000 bytes still comes back whole.
  if (text.size() <= kLimit)
    return std::string(text);
  // The two cuts pass through the UTF-8 helpers, so the count in the notice is taken from the
  // resulting offsets. With 60,000 bytes of ASCII, where no cut needs to move, bytes 0 to 4,999
  // and 55,000 to the end stay and the notice says 50000.
  const std::size_t head_end = utf8_floor(text, kKeep);
  const std::size_t tail_start = utf8_ceil(text, text.size() - kKeep);
  return fmt::format("{}\n\n...[truncated {} bytes]...\n\n{}", text.substr(0, head_end), tail_start - head_end,
                     text.substr(tail_start));
}

Result<void> upsert_message_row(Connection& connection, const MessageRow& row, const PromotedFields& promoted) {
  // The flag is turned into 1 or 0 while an unset one stays empty, which keeps "not given" apart
  // from false for `read_promoted`.
  std::optional<std::int64_t> is_edited;
  if (promoted.is_edited)
    is_edited = *promoted.is_edited ? 1 : 0;
  // On a known id the row is updated in place, where a REPLACE would delete it and insert another.
  // Each column is overwritten, so a promoted value the message no longer has becomes NULL, and
  // the row takes the new chat_id. The values after the SQL must keep the order of ?1 to ?23.
  return connection.execute(
      "INSERT INTO messages (id, chat_id, role, parentId, timestamp, status, model, is_deleted, is_summary, data, "
      "text, step, content, cost, loop_count, max_loops, reaction, is_edited, thought_text, interaction_id, "
      "previous_interaction_id, service_tier, elapsed_time) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
      "?23) "
      "ON CONFLICT(id) DO UPDATE SET chat_id = excluded.chat_id, role = excluded.role, parentId = excluded.parentId, "
      "timestamp = excluded.timestamp, status = excluded.status, model = excluded.model, "
      "is_deleted = excluded.is_deleted, is_summary = excluded.is_summary, data = excluded.data, "
      "text = excluded.text, step = excluded.step, content = excluded.content, cost = excluded.cost, "
      "loop_count = excluded.loop_count, max_loops = excluded.max_loops, reaction = excluded.reaction, "
      "is_edited = excluded.is_edited, thought_text = excluded.thought_text, "
      "interaction_id = excluded.interaction_id, previous_interaction_id = excluded.previous_interaction_id, "
      "service_tier = excluded.service_tier, elapsed_time = excluded.elapsed_time",
      row.id, row.chat_id, row.role, row.parent_id, row.timestamp, row.status, row.model, row.is_deleted,
      row.is_summary, row.data, promoted.text, promoted.step, promoted.content, promoted.cost, promoted.loop_count,
      promoted.max_loops, promoted.reaction, is_edited, promoted.thought_text, promoted.interaction_id,
      promoted.previous_interaction_id, promoted.service_tier, promoted.elapsed_time);
}

Result<void> internal_put_message(Connection& connection, std::string_view chat_id, json& message) {
  // Runs before anything is written, so a message with a missing or wrongly typed fixed key leaves
  // the database untouched.
  auto fixed = MORVANE_TRY(read_fixed(message));
  const std::string& id = fixed.id;

  // A light copy lacks its heavy keys; saving it must not overwrite what is stored.
  if (auto loaded = find_key(message, "_dataLoaded"); loaded && loaded->is_boolean() && !loaded->get<bool>()) {
    // Only the two flags are taken from a light copy, and a flag it lacks is written as 0. An
    // UPDATE inserts nothing, so a light copy of a message that is not stored creates no row. A
    // true or non-boolean "_dataLoaded" takes the full path below.
    return connection.execute("UPDATE messages SET is_deleted = ?1, is_summary = ?2 WHERE id = ?3 AND chat_id = ?4",
                              std::int64_t{fixed.is_deleted}, std::int64_t{fixed.is_summary}, id, chat_id);
  }

  BlobMap blobs;
  // This works on the message itself and comes before `data` is built. Neither key is in
  // `stored_outside_data`, so the `data` text holds their values as they are after cleaning.
  for (const char* key : {"uiFiles", "uiFilesData"}) {
    if (auto it = message.find(key); it != message.end())
      clean_files(*it, blobs);
  }
  // A failure here ends the save before the message row is written.
  if (auto stored = store_blobs(connection, blobs); !stored)
    return stored;

  // Placed before the log texts are shortened, so it receives the message with those texts still
  // whole.
  write_diagnostics(connection, chat_id, id, message);

  if (auto logs = message.find("logs"); logs != message.end() && logs->is_array()) {
    for (auto& log : *logs) {
      if (!log.is_object())
        continue;
      auto full = log.find("full");
      // The same limit as in `shorten_log_text`, tested here to spare short texts a copy. If only
      // this number were raised, texts between the two limits would be stored whole. The change is
      // made in the caller's message.
      if (full != log.end() && full->is_string() && full->get_ref<const std::string&>().size() > 50'000) {
        *full = shorten_log_text(full->get_ref<const std::string&>());
      }
    }
  }

  // The current time is passed in as the fallback for a timestamp that cannot be read.
  std::int64_t timestamp = timestamp_millis(message.at("timestamp"), time::unix_millis());
  PromotedFields promoted = extract_promoted(message);

  // The same text as a copy of the message through strip_promoted and strip_sub_table_arrays, without
  // copying the heavy arrays only to drop them.
  json data = json::object();
  // Keys unknown to this code pass into `data` unchanged, so they survive a save without a column
  // of their own.
  for (auto it = message.begin(); it != message.end(); ++it) {
    if (!stored_outside_data(it.key()))
      data.emplace(it.key(), it.value());
  }

  const std::string stored = compact(data);
  // The message row goes first: if it fails, the function returns before any sub-table row is
  // replaced.
  auto upserted = upsert_message_row(connection,
                                     MessageRow{.id = id,
                                                .chat_id = chat_id,
                                                .role = fixed.role,
                                                .parent_id = fixed.parent_id,
                                                .timestamp = timestamp,
                                                .status = fixed.status,
                                                .model = fixed.model,
                                                .is_deleted = fixed.is_deleted,
                                                .is_summary = fixed.is_summary,
                                                .data = stored},
                                     promoted);
  if (!upserted) {
    return fail(upserted.error().kind, "internal_put_message: failed to INSERT into messages (id={}, chat_id={}): {}",
                id, chat_id, upserted.error().message);
  }

  // Takes the arrays from `message`, since `data` no longer has them, and thus writes the logs in
  // their shortened form. An error adds the message and chat ids and keeps the original kind.
  if (auto written = write_sub_tables(connection, id, message); !written) {
    return fail(written.error().kind, "internal_put_message: write_sub_tables failed (id={}, chat_id={}): {}", id,
                chat_id, written.error().message);
  }
  return {};
}

} // namespace morvane::commands::database
