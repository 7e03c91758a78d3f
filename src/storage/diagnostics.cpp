#include "storage/diagnostics.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/database.hpp"
#include "storage/json_values.hpp"

namespace morvane::commands::database {

using json = nlohmann::json;
using ::morvane::database::detail::compact;
using ::morvane::database::detail::truncate_to_int64;

namespace {

// The first of two names that the step object holds.
const char* key_of(const json& step, const char* first, const char* second) {
  if (step.contains(first))
    return first;
  if (step.contains(second))
    return second;
  return nullptr;
}

std::optional<std::string> text_unless_null(const json& step, const char* key) {
  if (!key || step[key].is_null())
    return std::nullopt;
  return compact(step[key]);
}

// Gives the step a `timing` object when it has no `timing` key at all, and sets `field` in it when the timing
// is an object that lacks it. A `timing` that is null or not an object stays as it is.
void fill_timing(json& step, const char* field, const json& value) {
  if (!step.contains("timing"))
    step["timing"] = json::object();
  auto& timing = step["timing"];
  if (timing.is_object() && !timing.contains(field))
    timing[field] = value;
}

bool numbered(const json& entry) {
  auto step = entry.find("step");
  return step != entry.end() && step->is_number();
}

// Stored JSON that is absent, empty, "null" or broken reads as nothing.
std::optional<json> stored_value(const std::optional<std::string>& text) {
  if (!text || text->empty() || *text == "null")
    return std::nullopt;
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded())
    return std::nullopt;
  return value;
}

// Stored timings of one message: each row's own, by its exact step (null when the row holds none), and the last
// one read for each integer part, for entries that have no row of their own.
struct Timings {
  std::map<double, json> by_step;
  std::unordered_map<std::int64_t, json> by_whole_step;
  bool empty() const { return by_whole_step.empty(); }
};

// Takes the timing of the current row (its step in column 0, its text in column 1) into `timings`; a row that
// cannot be read is passed over.
void take_timing(const Statement& row, Timings& timings) {
  auto step = row.get_double(0);
  auto text = row.get_optional_text(1);
  if (!step || !text)
    return;
  auto timing = stored_value(*text);
  if (!timing || timing->is_null()) {
    timings.by_step.emplace(*step, json(nullptr));
    return;
  }
  timings.by_step.insert_or_assign(*step, *timing);
  timings.by_whole_step.insert_or_assign(truncate_to_int64(*step), std::move(*timing));
}

// Gives each step object of `diagnostics` without a timing the stored one of its step: its own row's when it has
// one, so that entries whose steps differ only after the point each keep theirs.
void put_timings(json& diagnostics, const Timings& timings) {
  if (timings.empty())
    return;
  for (auto& entry : diagnostics) {
    if (!entry.is_object())
      continue;
    auto timing = entry.find("timing");
    if (timing != entry.end() && !timing->is_null())
      continue;
    // An entry without a number keeps its own timing since it is no longer moved out; one whose timing is null was
    // stored by an earlier version under step 0.
    auto step = entry.find("step");
    const bool has_number = step != entry.end() && step->is_number();
    if (has_number) {
      if (auto own = timings.by_step.find(step->get<double>()); own != timings.by_step.end()) {
        if (!own->second.is_null())
          entry["timing"] = own->second;
        continue;
      }
    }
    const std::int64_t key = has_number ? truncate_to_int64(step->get<double>()) : 0;
    if (auto found = timings.by_whole_step.find(key); found != timings.by_whole_step.end())
      entry["timing"] = found->second;
  }
}

// Entries after the first with the same step number take the next free number after it (+0.01, +0.02, …), in
// the message and for their row, so that each keeps its own timing and payload. The numbers given are stable:
// saving the same entries again reaches the same rows.
void give_each_step_its_own_number(json& diagnostics) {
  std::set<double> given;
  for (const auto& entry : diagnostics)
    if (entry.is_object() && numbered(entry))
      given.insert(entry["step"].get<double>());
  std::set<double> used;
  for (auto& entry : diagnostics) {
    if (!entry.is_object() || !numbered(entry))
      continue;
    const double step = entry["step"].get<double>();
    if (used.insert(step).second)
      continue;
    for (int n = 1; n < 100; ++n) {
      const double next = step + n / 100.0;
      if (!given.contains(next) && used.insert(next).second) {
        entry["step"] = next;
        break;
      }
    }
  }
}

} // namespace

void write_diagnostics(Connection& connection, std::string_view chat_id, std::string_view message_id, json& data) {
  if (!data.is_object())
    return;
  auto diagnostics = data.find("diagnostics");
  if (diagnostics == data.end() || !diagnostics->is_array())
    return;

  give_each_step_its_own_number(*diagnostics);
  for (auto& step : *diagnostics) {
    if (!step.is_object())
      continue;
    const char* chunks_key = key_of(step, "rawChunks", "raw_chunks");
    const char* request_key = key_of(step, "requestPayload", "request_payload");
    const char* headers_key = key_of(step, "responseHeaders", "response_headers");
    // Rows are keyed by the step's number. An entry without one has no row of its own (several such entries would
    // share one and each overwrite the last), so it keeps everything in the message as given.
    if (!numbered(step))
      continue;
    const double step_number = step["step"].get<double>();

    if (request_key && step[request_key].is_object()) {
      const auto& request = step[request_key];
      const json* model = request.contains("model")   ? &request["model"]
                          : request.contains("agent") ? &request["agent"]
                                                      : nullptr;
      // The model the request named stays beside another that the stream reported: a provider answers an
      // undated name with a dated one, which the price list may not know.
      if (model) {
        fill_timing(step, "model", json(*model));
        const json& timing = step["timing"];
        if (auto reported = timing.find("model"); timing.is_object() && reported != timing.end() && *reported != *model)
          fill_timing(step, "requestModel", json(*model));
      }
    }

    auto request_text = text_unless_null(step, request_key);
    auto headers_text = text_unless_null(step, headers_key);
    // Each statement stores only what this step carries: a value it does not carry (NULL here) keeps what an
    // earlier save of the same step stored. Failures are skipped; the next statement still runs.
    if (request_text || headers_text) {
      (void)connection.execute(
          "INSERT INTO diagnostic_chunks (chat_id, message_id, step, chunks_json, request_payload_json, "
          "response_headers_json) VALUES (?1, ?2, ?3, '[]', ?4, ?5) "
          "ON CONFLICT(chat_id, message_id, step) DO UPDATE SET "
          "request_payload_json = COALESCE(excluded.request_payload_json, request_payload_json), "
          "response_headers_json = COALESCE(excluded.response_headers_json, response_headers_json)",
          chat_id, message_id, step_number, request_text, headers_text);
    }
    if (request_key)
      step[request_key] = nullptr;
    if (headers_key)
      step[headers_key] = nullptr;

    if (chunks_key) {
      auto& chunks = step[chunks_key];
      if (chunks.is_array() && !chunks.empty()) {
        (void)connection.execute(
            "INSERT INTO diagnostic_chunks (chat_id, message_id, step, chunks_json, request_payload_json, "
            "response_headers_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT(chat_id, message_id, step) DO UPDATE SET chunks_json = excluded.chunks_json, "
            "request_payload_json = COALESCE(excluded.request_payload_json, request_payload_json), "
            "response_headers_json = COALESCE(excluded.response_headers_json, response_headers_json)",
            chat_id, message_id, step_number, compact(chunks), request_text, headers_text);

        const json* usage = nullptr;
        const json* model = nullptr;
        for (const auto& chunk : chunks) {
          if (!chunk.is_object())
            continue;
          if (!usage) {
            if (chunk.contains("usage") && !chunk["usage"].is_null()) {
              usage = &chunk["usage"];
            } else if (chunk.contains("usageMetadata") && !chunk["usageMetadata"].is_null()) {
              usage = &chunk["usageMetadata"];
            }
          }
          if (!model && chunk.contains("model") && !chunk["model"].is_null())
            model = &chunk["model"];
          if (usage && model)
            break;
        }
        // Copied before `chunks` is replaced below, which frees what the pointers point at.
        if (usage)
          fill_timing(step, "usage", json(*usage));
        if (model)
          fill_timing(step, "model", json(*model));
      }
      step[chunks_key] = json::array();
    }

    if (step.contains("timing") && !step["timing"].is_null()) {
      (void)connection.execute(
          "INSERT INTO diagnostic_chunks (chat_id, message_id, step, chunks_json, timing_json) "
          "VALUES (?1, ?2, ?3, '[]', ?4) "
          "ON CONFLICT(chat_id, message_id, step) DO UPDATE SET timing_json = excluded.timing_json",
          chat_id, message_id, step_number, compact(step["timing"]));
      step["timing"] = nullptr;
    }
  }
}

void read_diagnostic_timings(Connection& connection, std::string_view chat_id, std::string_view message_id,
                             json& message) {
  if (!message.is_object())
    return;
  auto diagnostics = message.find("diagnostics");
  if (diagnostics == message.end() || !diagnostics->is_array())
    return;

  auto statement =
      connection.prepare_cached("SELECT step, timing_json FROM diagnostic_chunks WHERE chat_id = ? AND message_id = ?");
  if (!statement)
    return;
  statement->bind_all(chat_id, message_id);
  Timings timings;
  while (true) {
    auto row = statement->step();
    if (!row)
      return;
    if (!*row)
      break;
    take_timing(*statement, timings);
  }
  put_timings(*diagnostics, timings);
}

void read_diagnostic_timings(Connection& connection, std::string_view chat_id, const MessageMaps& messages) {
  MessageMaps asking; // the messages with a diagnostics array, the only ones a timing can go to
  for (std::size_t i = 0; i < messages.ids.size(); ++i) {
    auto diagnostics = messages.maps[i]->find("diagnostics");
    if (diagnostics != messages.maps[i]->end() && diagnostics->is_array())
      asking.add(messages.ids[i], *messages.maps[i]);
  }
  if (asking.ids.empty())
    return;

  // Each message's rows come together and in the order the one-message query reads them (CROSS JOIN keeps the
  // list as the outer loop), so a later row of the same step wins as it does there.
  auto statement = connection.prepare_cached(
      "SELECT d.step, d.timing_json, j.key FROM json_each(?2) AS j CROSS JOIN diagnostic_chunks AS d "
      "ON d.chat_id = ?1 AND d.message_id = j.value");
  std::vector<std::pair<std::size_t, Timings>> found;
  bool whole = statement.has_value();
  if (whole) {
    statement->bind_all(chat_id, asking.id_list());
    while (whole) {
      auto row = statement->step();
      if (!row || !*row) {
        whole = row.has_value();
        break;
      }
      const auto index = static_cast<std::size_t>(statement->int64(2));
      if (index >= asking.ids.size()) {
        whole = false;
        break;
      }
      if (found.empty() || found.back().first != index)
        found.emplace_back(index, Timings{});
      take_timing(*statement, found.back().second);
    }
  }
  if (!whole) {
    for (std::size_t i = 0; i < asking.ids.size(); ++i)
      read_diagnostic_timings(connection, chat_id, asking.ids[i], *asking.maps[i]);
    return;
  }
  for (auto& [index, timings] : found)
    put_timings((*asking.maps[index])["diagnostics"], timings);
}

Result<json> get_diagnostic_chunks(Connection& connection, std::string_view chat_id, std::string_view message_id,
                                   double step) {
  auto row = MORVANE_TRY(connection.first_row_cached(
      "SELECT chunks_json FROM diagnostic_chunks WHERE chat_id = ? AND message_id = ? AND step = ?", chat_id,
      message_id, step));
  if (!row.found)
    return json(nullptr);
  auto text = MORVANE_TRY(row.statement.get_text(0));
  json chunks = json::parse(text, nullptr, false);
  if (chunks.is_discarded() || !chunks.is_array())
    return json::array();
  return chunks;
}

Result<json> get_diagnostic_payload(Connection& connection, std::string_view chat_id, std::string_view message_id,
                                    double step) {
  auto row = MORVANE_TRY(
      connection.first_row_cached("SELECT request_payload_json, response_headers_json FROM diagnostic_chunks "
                                  "WHERE chat_id = ? AND message_id = ? AND step = ?",
                                  chat_id, message_id, step));
  if (!row.found)
    return json(nullptr);
  auto request = MORVANE_TRY(row.statement.get_optional_text(0));
  auto headers = MORVANE_TRY(row.statement.get_optional_text(1));
  json payload = json::object();
  payload["requestPayload"] = stored_value(request).value_or(json(nullptr));
  payload["responseHeaders"] = stored_value(headers).value_or(json(nullptr));
  return payload;
}

Result<json> get_diagnostic_chunks(std::string_view chat_id, std::string_view message_id, double step,
                                   const CancellationToken& token) {
  auto connection = MORVANE_TRY(::morvane::database::get_connection(token));
  return get_diagnostic_chunks(*connection, chat_id, message_id, step);
}

Result<json> get_diagnostic_payload(std::string_view chat_id, std::string_view message_id, double step,
                                    const CancellationToken& token) {
  auto connection = MORVANE_TRY(::morvane::database::get_connection(token));
  return get_diagnostic_payload(*connection, chat_id, message_id, step);
}

} // namespace morvane::commands::database
