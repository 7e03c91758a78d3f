/*
 * Keeps a row of context window figures for a chat, reads it back as JSON and recounts it from the
 * stored conversation. A run saves its WindowStats through persist_cw_state; a recount goes
 * through compute_cw_state_for_chat, which combines the message path, the latest summary
 * checkpoint and the figures already stored, and recalculate_cw_state then writes the result. Both
 * writers and the reader depend on one shared column order. The functions in direct work on a
 * connection the caller holds, and those outside it fetch a connection first and delegate.
 */
#include "llm/context_window_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "providers/catalog.hpp"
#include "providers/model_cache.hpp"
#include "storage/database.hpp"
#include "storage/run_rows.hpp"
#include "storage/stored_part.hpp"
#include "tree/history.hpp"
#include "tree/message_tree.hpp"

namespace morvane::commands::agent::context_window {

using json = nlohmann::json;
using ::morvane::database::Connection;
using ::morvane::database::Statement;

namespace {

constexpr const char* kStateLogTarget = "app_lib::commands::agent::context_window";

// Column, JSON key, kind; in table order after chat_id.
enum class Kind { Text, Integer, Real };
struct Column {
  const char* column;
  const char* key;
  Kind kind;
};
// Position matters here: entry n is bound to parameter n + 2 in write_state and read from result
// column n in get_cw_state_from_db, so activeTurnCount, entry 1, is parameter 3 and column 1.
// persist_cw_state lists the same 14 values by hand, so a change to this table has to be made
// there and in the statements too.
constexpr Column kColumns[] = {
    {"summary_preview", "summaryPreview", Kind::Text},
    {"active_turn_count", "activeTurnCount", Kind::Integer},
    {"total_uncached_tokens", "totalUnCachedTokens", Kind::Integer},
    {"total_tokens", "totalTokens", Kind::Integer},
    {"calibrated_total_tokens", "calibratedTotalTokens", Kind::Integer},
    {"calibration_ratio", "calibrationRatio", Kind::Real},
    {"trigger_reason", "triggerReason", Kind::Text},
    {"evicted_turn_count", "evictedTurnCount", Kind::Integer},
    {"model_name", "modelName", Kind::Text},
    {"safety_net_threshold", "safetyNetThreshold", Kind::Integer},
    {"hard_limit_threshold", "hardLimitThreshold", Kind::Integer},
    {"payload_cap", "payloadCap", Kind::Integer},
    {"system_prompt_token_count", "systemPromptTokenCount", Kind::Integer},
    {"tools_schema_token_count", "toolsSchemaTokenCount", Kind::Integer},
};

// A JSON number as a signed 64-bit value for binding; anything else, or a number beyond the range, 0.
std::int64_t as_i64(const json& value) {
  // is_number_integer() is true for unsigned values as well, so this test has to come first;
  // otherwise a count above the signed maximum would be converted to a negative number.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer())
    return value.get<std::int64_t>();
  return 0;
}

// A missing key, a negative number, a fraction or a non-number gives nullopt, which the callers
// turn into 0.
std::optional<std::uint64_t> non_negative_integer(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end())
    return std::nullopt;
  if (it->is_number_unsigned())
    return it->get<std::uint64_t>();
  // Counts read from the database are put into the JSON as signed integers, so they arrive through
  // this branch and not the unsigned one.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The pointer refers into the object and is valid only while that object lives unchanged. A key
// that holds null still gives a non-null pointer, so presence and value are separate questions for
// the caller.
const json* member(const json& object, const char* key) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The first of two spellings that is present.
const json* member_either(const json& object, const char* key, const char* other) {
  const json* value = member(object, key);
  return value ? value : member(object, other);
}

// A string verbatim, any other value as its compact JSON.
std::string text_or_json(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The text a stored message adds to the window when it is replayed, and the number of tool calls and results in it.
struct MessageTally {
  std::string text;
  std::uint64_t steps = 0;
};

// Gathers the text in one string so that the caller can count its tokens in a single call. Main
// text comes first, then thoughts, then tool calls and results in stored order.
MessageTally tally_message(const history::Message& message) {
  MessageTally tally;
  const json data(message.data);
  const bool summary = message.is_summary != 0;
  // A summary keeps its body under "content", an ordinary message under "text".
  if (const json* main = member(data, summary ? "content" : "text"); main && main->is_string())
    tally.text += main->get<std::string>();
  // Thoughts count only for non-user messages that are not summaries. A non-empty thoughtText wins
  // over the thoughts array, so the same reasoning is not counted from both; the array's texts are
  // otherwise joined by newlines, "a" and "b" giving "a\nb".
  if (!summary && message.role != "user") {
    const json* thought_text = member(data, "thoughtText");
    if (thought_text && thought_text->is_string() && !thought_text->get<std::string>().empty()) {
      tally.text += thought_text->get<std::string>();
    } else if (const json* thoughts = member(data, "thoughts"); thoughts && thoughts->is_array()) {
      bool first = true;
      for (const auto& thought : *thoughts) {
        const json* text = member(thought, "text");
        if (!text || !text->is_string())
          continue;
        if (!first)
          tally.text += '\n';
        tally.text += text->get<std::string>();
        first = false;
      }
    }
  }
  if (const json* parts = member(data, "parts"); parts && parts->is_array()) {
    for (const auto& element : *parts) {
      for (const auto& part : ::morvane::database::read_stored_parts(element)) {
        if (const auto* call = std::get_if<::morvane::database::FunctionCall>(&part)) {
          tally.text += call->name().value_or("");
          if (const auto args = call->args())
            tally.text += text_or_json(*args);
          ++tally.steps;
        } else if (const auto* response = std::get_if<::morvane::database::FunctionResponse>(&part)) {
          // Results are shortened by the sliding window's own truncation before they are counted,
          // so a huge tool output weighs only what is left of it. A response without a result adds
          // no text of its own but is still a step.
          tally.text += SlidingWindow::truncate_tool_output(response->result() ? text_or_json(*response->result())
                                                                               : std::string());
          ++tally.steps;
        }
      }
    }
  }
  return tally;
}

// Recognises a message that records a summarization and not conversation. Either a true event flag
// or the mere presence of summarizationData is enough, even if that member is null.
bool is_summarization_message(const json& data) {
  const json* event = member_either(data, "summarizationEvent", "summarization_event");
  if (event && event->is_boolean() && event->get<bool>())
    return true;
  return member(data, "summarizationData") != nullptr;
}

// Failures travel as an ordinary JSON object with an "error" key; recalculate_cw_state looks for
// that key before it stores anything.
json error_object(std::string text) {
  return json{{"error", std::move(text)}};
}

} // namespace

// Expects the columns in the order id, parent id, data, content, so a query whose rows are read
// here must select them that way. Parent and content may be NULL; a failure on any column is
// returned to the caller.
Result<SummaryRow> read_summary_row(const Statement& row) {
  auto id = MORVANE_TRY(row.get_text(0));
  auto parent = MORVANE_TRY(row.get_optional_text(1));
  auto data = MORVANE_TRY(row.get_text(2));
  auto content = MORVANE_TRY(row.get_optional_text(3));
  return SummaryRow{std::move(id), std::move(parent), std::move(data), std::move(content)};
}

// An empty string is still a text and is returned as such; only a missing or non-string member
// gives nullopt.
std::optional<std::string> part_text(const json& part) {
  const json* text = member(part, "text");
  if (text && text->is_string())
    return text->get<std::string>();
  return std::nullopt;
}

// A discarded value is what json::parse returns for malformed input when exceptions are turned
// off. A parsed null is not discarded and is kept.
json take_json_value(json parsed, json fallback) {
  return parsed.is_discarded() ? std::move(fallback) : std::move(parsed);
}

namespace direct {

namespace {

// Writes the chat's row from a state object; a key the object lacks is stored as NULL.
bool write_state(Connection& connection, std::string_view chat_id, const json& state) {
  auto statement = ::morvane::database::run_rows::context_window_upsert(connection, chat_id);
  if (!statement)
    return false;
  // Parameter 1 belongs to the chat id, so the columns start at 2.
  int index = 2;
  for (const auto& column : kColumns) {
    const auto found = state.find(column.key);
    const json value = found == state.end() ? json(nullptr) : *found;
    // Null has to be handled before the kinds, because get<std::string>() and get<double>() throw
    // on it. For the same reason a non-null Text entry must be a string and a Real entry a number.
    if (value.is_null())
      statement->bind(index, nullptr);
    else if (column.kind == Kind::Text)
      statement->bind(index, value.get<std::string>());
    else if (column.kind == Kind::Real)
      statement->bind(index, value.get<double>());
    else
      statement->bind(index, as_i64(value));
    ++index;
  }
  return statement->run().has_value();
}

} // namespace

bool persist_cw_state(Connection& connection, std::string_view chat_id, const WindowStats& stats,
                      bool zero_live_counts) {
  auto statement = ::morvane::database::run_rows::context_window_upsert(connection, chat_id);
  if (!statement)
    return false;
  // The columns in table order, bound as write_state binds a state object: a count beyond the signed range as 0, a
  // ratio that is not finite as NULL. A run writes its figures several times, so no state object is built for them.
  const auto count = [](std::uint64_t value) {
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::int64_t{0}
               : static_cast<std::int64_t>(value);
  };
  // With zero_live_counts set, the four figures about the current window (turns, uncached, total
  // and calibrated tokens) are written as 0, while the evicted count, thresholds and prompt sizes
  // keep their values.
  const auto live = [&](std::uint64_t value) { return count(zero_live_counts ? 0 : value); };
  std::optional<double> ratio;
  if (stats.calibration_ratio && std::isfinite(*stats.calibration_ratio))
    ratio = *stats.calibration_ratio;
  int index = 1;
  // The fold over the comma operator runs left to right and raises the index before each bind, so
  // starting from 1 the 14 values land on parameters 2 to 15. Swapping two arguments below would
  // silently swap two columns.
  const auto bind = [&](const auto&... values) { (statement->bind(++index, values), ...); };
  bind(stats.summary_preview, live(stats.active_turn_count), live(stats.total_uncached_tokens),
       live(stats.total_tokens), live(stats.calibrated_total_tokens), ratio, stats.trigger_reason,
       count(stats.evicted_turn_count), stats.model_name, count(stats.safety_net_threshold),
       count(stats.hard_limit_threshold), count(stats.payload_cap), count(stats.system_prompt_token_count),
       count(stats.tools_schema_token_count));
  return statement->run().has_value();
}

// Gives nullopt when there is no row and also when the query or a column read fails. NULL columns
// are left out of the object, so readers can tell an unset figure from a stored 0.
std::optional<json> get_cw_state_from_db(Connection& connection, std::string_view chat_id) {
  auto statement = ::morvane::database::run_rows::context_window_row(connection, chat_id);
  if (!statement)
    return std::nullopt;
  auto row = statement->step();
  if (!row || !*row)
    return std::nullopt;
  json state = json::object();
  int index = 0;
  for (const auto& column : kColumns) {
    // The index moves on before the NULL check, so a skipped column does not shift the ones after
    // it.
    const int at = index++;
    if (statement->is_null(at))
      continue;
    switch (column.kind) {
    case Kind::Text: {
      auto value = statement->get_text(at);
      if (!value)
        return std::nullopt;
      state[column.key] = std::move(*value);
      break;
    }
    case Kind::Integer: {
      auto value = statement->get_int64(at);
      if (!value)
        return std::nullopt;
      state[column.key] = *value;
      break;
    }
    case Kind::Real: {
      auto value = statement->get_double(at);
      if (!value)
        return std::nullopt;
      if (std::isfinite(*value))
        state[column.key] = *value;
      break;
    }
    }
  }
  return state;
}

// Only reads: the result is returned and not stored. A failed path read gives an error object,
// while a chat without a readable leaf goes on with an empty path.
json compute_cw_state_for_chat(Connection& connection, std::string_view chat_id, std::string_view model_argument,
                               std::optional<std::uint64_t> max_context_tokens) {
  const std::optional<std::string> leaf =
      message_tree::read_current_leaf(connection, chat_id).value_or(std::optional<std::string>());

  // The figures describe the whole stored conversation, however long: the request cap would hide the oldest
  // messages from the count.
  std::vector<history::Message> path;
  if (leaf) {
    auto read = history::get_conversation_path(connection, chat_id, leaf, history::PathMode::whole);
    if (!read) {
      logger::warn(kStateLogTarget, "[CWRecalc] Failed to get conversation path: {}", read.error().message);
      return error_object("Conversation path failed: " + read.error().message);
    }
    path = std::move(*read);
  }
  // Ids of the whole branch, used to tell whether a checkpoint was made on this branch or on a
  // sibling one.
  std::unordered_set<std::string> on_path;
  for (const auto& message : path)
    on_path.insert(message.id);

  // The latest live checkpoint that hangs off this branch.
  std::optional<SummaryRow> checkpoint;
  // The first row whose parent is on the path wins, so the choice relies on the statement
  // returning the newest checkpoints first. A row that cannot be read is skipped without ending
  // the search.
  if (auto statement = ::morvane::database::run_rows::live_checkpoints(connection, chat_id)) {
    while (true) {
      auto row = statement->step();
      if (!row || !*row)
        break;
      auto summary = read_summary_row(*statement);
      if (!summary)
        continue;
      if (summary->parent_id && on_path.count(*summary->parent_id)) {
        checkpoint = std::move(*summary);
        break;
      }
    }
  }
  std::uint64_t cumulative = 0;
  json trigger = nullptr;
  std::string summary_text;
  if (checkpoint) {
    // Parsing without exceptions turns malformed data into a value that is not an object. The
    // count then stays 0 and the trigger null, but the summary text below is still used.
    json data = json::parse(checkpoint->data, nullptr, false);
    if (data.is_object()) {
      cumulative = non_negative_integer(data, "cumulative_evicted_turn_count").value_or(0);
      if (const json* reason = member(data, "trigger_reason"); reason && reason->is_string())
        trigger = *reason;
    }
    summary_text = checkpoint->content.value_or("");
  }

  // The summary stands in for the messages it replaced, so its own tokens open the total.
  std::uint64_t total = checkpoint ? count_tokens(summary_text) : 0;
  std::uint64_t turns = 0;
  // Messages up to and including the checkpoint's parent are inside the summary.
  bool counting = !checkpoint || !checkpoint->parent_id;
  for (const auto& message : path) {
    // With path m1, m2, m3, m4 and a checkpoint whose parent is m2, m1 leaves counting off, m2
    // turns it on but is itself skipped, and m3 and m4 are counted. This check must stay ahead of
    // the deleted-message check, or a deleted parent would not turn counting on.
    if (!counting) {
      counting = message.id == *checkpoint->parent_id;
      continue;
    }
    if (message.is_deleted != 0 || is_summarization_message(json(message.data)))
      continue;
    MessageTally tally = tally_message(message);
    if (tally.text.empty())
      continue;
    total += count_tokens(tally.text);
    // A message counts as one turn plus one for each tool call and result: an answer with one call
    // and its result adds 3. A message that yields no text was skipped above and adds nothing.
    turns += 1 + tally.steps;
  }

  std::optional<double> ratio;
  std::string model(model_argument);
  std::uint64_t system_prompt = 0;
  std::uint64_t tools = 0;
  // The messages do not hold the calibration ratio or the sizes of the system prompt and tool
  // schema, so these are taken from the stored row.
  if (auto stored = get_cw_state_from_db(connection, chat_id)) {
    if (const json* value = member(*stored, "calibrationRatio"); value && value->is_number())
      ratio = value->get<double>();
    // A stored model name takes precedence over the argument. A NULL name is absent from the state
    // object, which leaves the argument in force.
    if (const json* value = member(*stored, "modelName"))
      model = value->is_string() ? value->get<std::string>() : std::string();
    system_prompt = non_negative_integer(*stored, "systemPromptTokenCount").value_or(0);
    tools = non_negative_integer(*stored, "toolsSchemaTokenCount").value_or(0);
  }

  std::optional<std::uint64_t> context =
      providers::global_registry::get_context_length(providers::global_registry::strip_provider_prefix(model));
  if (context) {
    // For a model the registry knows, the caller's limit can only raise the context length: 128000
    // with an argument of 200000 gives 200000, with 32000 it stays 128000.
    if (max_context_tokens)
      context = std::max(*context, *max_context_tokens);
  } else {
    // For an unknown model the caller's limit is used as it is, and the cache is asked only
    // without one. The cache lookup takes the full name, provider prefix included.
    context = max_context_tokens ? max_context_tokens : providers::get_cached_max_context(model);
  }
  const Thresholds thresholds = thresholds_for(context);

  std::uint64_t calibrated = total;
  // The ratio scales the conversation alone; prompt and tools are added unscaled. With ratio 1.5,
  // total 1000, prompt 500 and tools 300 the result is 500 + 300 + 1500 = 2300. With no ratio, or
  // one of 0.01 or less, the plain total stands.
  if (ratio && *ratio > 0.01)
    calibrated = system_prompt + tools + static_cast<std::uint64_t>(std::ceil(*ratio * static_cast<double>(total)));

  // checkpointCount and cumulativeEvictedTurnCount have no entry in kColumns, so they reach the
  // caller but are not stored.
  return json{
      {"summaryPreview", std::string(utf8_prefix(summary_text, 200))},
      {"activeTurnCount", turns},
      {"totalUnCachedTokens", total},
      {"totalTokens", total},
      {"calibratedTotalTokens", calibrated},
      {"calibrationRatio", ratio && std::isfinite(*ratio) ? json(*ratio) : json(nullptr)},
      {"triggerReason", trigger},
      {"evictedTurnCount", 0},
      {"modelName", model},
      {"safetyNetThreshold", thresholds.safety_net},
      {"hardLimitThreshold", thresholds.hard_limit},
      {"payloadCap", thresholds.payload_cap},
      {"checkpointCount", checkpoint ? 1 : 0},
      {"cumulativeEvictedTurnCount", cumulative},
      {"systemPromptTokenCount", system_prompt},
      {"toolsSchemaTokenCount", tools},
  };
}

json recalculate_cw_state(Connection& connection, std::string_view chat_id, std::string_view model,
                          std::optional<std::uint64_t> max_context_tokens) {
  json recomputed = compute_cw_state_for_chat(connection, chat_id, model, max_context_tokens);
  // An error object is handed back before any write, so a failed recount leaves the stored row as
  // it was.
  if (recomputed.contains("error"))
    return recomputed;
  // The recount replaces the live figures; what only a run knows (the turns its latest summary evicted) stays, and
  // an empty model name is not stored, so that it never overrides the model a later recount is given.
  json row = recomputed;
  // Must be read before the write below, which replaces the evicted count. The carried-over count
  // goes into the row only; the returned object keeps the 0 set by the computation.
  const auto stored = get_cw_state_from_db(connection, chat_id);
  row["evictedTurnCount"] = stored ? stored->value("evictedTurnCount", json(0)) : json(0);
  if (row.value("modelName", std::string()).empty())
    row["modelName"] = nullptr;
  (void)write_state(connection, chat_id, row);
  // The fresh figures are returned even if writing the row failed.
  return recomputed;
}

} // namespace direct

// False means that no connection was available or that the write failed.
bool persist_cw_state(std::string_view chat_id, const WindowStats& stats, bool zero_live_counts) {
  auto connection = ::morvane::database::get_connection();
  if (!connection)
    return false;
  return direct::persist_cw_state(**connection, chat_id, stats, zero_live_counts);
}

std::optional<json> get_cw_state_from_db(std::string_view chat_id) {
  auto connection = ::morvane::database::get_connection();
  if (!connection)
    return std::nullopt;
  return direct::get_cw_state_from_db(**connection, chat_id);
}

json compute_cw_state_for_chat(std::string_view chat_id, std::string_view model,
                               std::optional<std::uint64_t> max_context_tokens) {
  auto connection = ::morvane::database::get_connection();
  if (!connection) {
    logger::warn(kStateLogTarget, "[CWRecalc] Failed to get DB connection: {}", connection.error().message);
    return error_object("DB connection failed: " + connection.error().message);
  }
  return direct::compute_cw_state_for_chat(**connection, chat_id, model, max_context_tokens);
}

// A missing row and a failed read both come out as JSON null inside a successful result.
Result<json> get_cw_state(std::string chat_id) {
  return get_cw_state_from_db(chat_id).value_or(json(nullptr));
}

// A failed connection is reported as an error object inside a successful result, the same shape a
// failed path read has. An absent model becomes an empty name, which a stored name can still
// replace.
Result<json> recalculate_cw_state(std::string chat_id, std::optional<std::string> model,
                                  std::optional<std::uint64_t> max_context_tokens) {
  auto connection = ::morvane::database::get_connection();
  if (!connection) {
    logger::warn(kStateLogTarget, "[CWRecalc] Failed to get DB connection: {}", connection.error().message);
    return error_object("DB connection failed: " + connection.error().message);
  }
  return direct::recalculate_cw_state(**connection, chat_id, model.value_or(""), max_context_tokens);
}

} // namespace morvane::commands::agent::context_window
