/*
 * Builds both chat exports along one route: the public commands borrow a connection,
 * read_conversation gathers title and path, and a document builder turns them into text without
 * touching the database. The same exported() test picks the messages whose model and status are
 * looked up and the messages that are printed, so both steps agree on what counts. The builders
 * differ in ownership: JSON consumes the path and moves values out of it, while Markdown only
 * reads it. A storage error ends the export as a failed Result, but a text of an unexpected JSON
 * type merely reads as empty.
 */
#include "tree/chat_export.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "storage/stored_part.hpp"
#include "tree/command_support.hpp"
#include "tree/history.hpp"

namespace morvane::commands::chat_export {

using json = nlohmann::json;

namespace {

// Measured in bytes, so text with multi-byte characters reaches it with fewer characters. The
// truncation note comes on top of it.
constexpr std::size_t kToolResultLimit = 2000;

bool exported(const Message& message) {
  return message.is_deleted == 0 && message.is_summary == 0;
}

// The pointer leads into the message's own map and holds only while that entry stays in place. A
// key stored as JSON null gives a non-null pointer, which is why callers also test the type.
const json* data_value(const Message& message, const char* key) {
  auto found = message.data.find(key);
  return found == message.data.end() ? nullptr : &found->second;
}

// Taken out of the message: the document is the last use of the path.
json take_or_null(Message& message, const char* key) {
  // The key itself stays in the map, now holding null, so taking it a second time would give null.
  auto found = message.data.find(key);
  return found == message.data.end() ? json(nullptr) : std::move(found->second);
}

std::string text_of(const Message& message) {
  const json* text = data_value(message, "text");
  return text && text->is_string() ? text->get<std::string>() : std::string();
}

// The texts of the thought objects that carry one, joined with line breaks. A thought stored without a text reads
// back with an empty one: it adds nothing, not even a line break.
std::string thought_text(const Message& message) {
  const json* thoughts = data_value(message, "thoughts");
  if (!thoughts || !thoughts->is_array())
    return {};
  std::string joined;
  bool first = true;
  // The separator goes before each kept text except the first, so "a", "" and "b" give "a", one
  // line break and "b". Elements that are not objects are passed over in the same way.
  for (const auto& thought : *thoughts) {
    if (!thought.is_object())
      continue;
    auto text = thought.find("text");
    if (text == thought.end() || !text->is_string() || text->get_ref<const std::string&>().empty())
      continue;
    if (!first)
      joined += '\n';
    joined += text->get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

std::string pretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::tm utc(Clock::time_point when) {
  std::time_t seconds = Clock::to_time_t(when);
  std::tm parts{};
  // gmtime_r fills the caller's struct, whereas gmtime shares one static buffer between threads.
  gmtime_r(&seconds, &parts);
  return parts;
}

std::string rfc3339(Clock::time_point when) {
  std::tm parts = utc(when);
  // strftime has no field for fractions of a second, so the milliseconds are worked out apart and
  // padded to three digits: 7 prints as 007.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  if (millis < 0)
    millis += 1000;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return fmt::format("{}.{:03}+00:00", text, millis);
}

std::string minute_stamp(Clock::time_point when) {
  std::tm parts = utc(when);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

// An unknown role is shown as stored. The result may then point into the argument, so it must be
// used while the role string is alive.
std::string_view role_label(std::string_view role) {
  if (role == "user")
    return "👤 User";
  if (role == "model" || role == "assistant")
    return "🤖 Assistant";
  return role;
}

// A long tool result keeps its first 2000 bytes (never half a character) and says how long it was.
std::string shortened_result(std::string printed) {
  if (printed.size() <= kToolResultLimit)
    return printed;
  // Counted before the cut, since the resize below discards the rest. The note gives characters
  // while the limit is in bytes, so 1500 two-byte characters (3000 bytes) are cut and reported as
  // 1500.
  const std::size_t characters = utf8_count(printed);
  printed.resize(utf8_floor(printed, kToolResultLimit));
  return fmt::format("{}...\n*(truncated, {} chars total)*", printed, characters);
}

// A stored call's or result's value as the export prints it: indented JSON, or nothing when it is absent.
std::string printed(const std::optional<json>& value) {
  return value ? pretty(*value) : std::string();
}

void append_parts(std::string& out, const Message& message) {
  const json* parts = data_value(message, "parts");
  if (!parts || !parts->is_array())
    return;
  for (const auto& element : *parts) {
    // One stored element can yield several parts. Those that are neither a call nor a response
    // print nothing here; the message's text comes from its "text" key instead.
    for (const auto& part : ::morvane::database::read_stored_parts(element)) {
      if (const auto* call = std::get_if<::morvane::database::FunctionCall>(&part)) {
        out += fmt::format("**🔧 Tool Call: `{}`**\n```json\n{}\n```\n\n", call->name().value_or("unknown"),
                           printed(call->args()));
      } else if (const auto* response = std::get_if<::morvane::database::FunctionResponse>(&part)) {
        out += fmt::format("**📤 Tool Result: `{}`**\n```\n{}\n```\n\n", response->name().value_or("unknown"),
                           shortened_result(printed(response->result())));
      }
    }
  }
}

Result<std::string> read_title(Connection& connection, std::string_view chat_id) {
  auto row = MORVANE_TRY(connection.first_row("SELECT title FROM chats WHERE id = ?", chat_id));
  // The column is looked at only when a row was found. The type test also catches a NULL title,
  // while an empty text title is returned as it is.
  if (!row.found || row.statement.column_type(0) != ::morvane::database::ColumnType::Text)
    return std::string(kUntitled);
  return row.statement.text(0);
}

// The path reader fills the data map and flags but not the `model` and `status` columns, which the JSON document
// carries: they are read here for the messages that will be exported and still lack both.
Result<void> fill_model_and_status(Connection& connection, std::string_view chat_id, std::vector<Message>& path) {
  for (auto& message : path) {
    // One of the two being set is enough to skip the query, so a message with a model but no
    // status keeps its null status.
    if (!exported(message) || message.model || message.status)
      continue;
    auto statement =
        MORVANE_TRY(connection.prepare_cached("SELECT model, status FROM messages WHERE chat_id = ? AND id = ?"));
    statement.bind_all(chat_id, message.id);
    auto row = MORVANE_TRY(statement.step());
    // A message without a row keeps both fields null, which the JSON document writes as null.
    if (!row)
      continue;
    message.model = MORVANE_TRY(statement.get_optional_text(0));
    message.status = MORVANE_TRY(statement.get_optional_text(1));
  }
  return {};
}

struct Conversation {
  std::string title;
  std::vector<Message> path;
};

// Title and path from one read transaction, so a save landing during a long export cannot mix two states. A caller
// already inside a transaction has its own.
Result<Conversation> read_conversation(Connection& connection, std::string_view chat_id) {
  // Declared outside the if so that the transaction stays open until the function returns,
  // covering all the reads below. It is never committed, which loses nothing because only reads
  // run inside it.
  std::optional<::morvane::database::Transaction> snapshot;
  // SQLite does not nest BEGIN, so starting a second transaction on this connection would fail.
  if (!connection.in_transaction()) {
    auto begun = MORVANE_TRY(::morvane::database::Transaction::begin(connection));
    snapshot.emplace(std::move(begun));
  }
  auto title = MORVANE_TRY(read_title(connection, chat_id));
  auto path = MORVANE_TRY(
      agent::history::get_conversation_path(connection, chat_id, std::nullopt, agent::history::PathMode::whole));
  // Must follow the path read, because it completes the messages in place.
  MORVANE_TRY(fill_model_and_status(connection, chat_id, path));
  return Conversation{std::move(title), std::move(path)};
}

} // namespace

// The path is taken by value so that ids, parts and thoughts can be moved into the document
// instead of copied. A caller that still needs its messages has to pass a copy.
std::string json_document(std::string_view chat_id, std::string_view title, std::vector<Message> path,
                          Clock::time_point exported_at) {
  json messages = json::array();
  for (auto& message : path) {
    if (!exported(message))
      continue;
    // Every key is set for every message, with null for a missing value, so readers find the same
    // shape throughout. The JSON type keeps its keys sorted, so the order of these assignments
    // does not affect the output.
    json entry = json::object();
    entry["id"] = std::move(message.id);
    entry["model"] = message.model ? json(std::move(*message.model)) : json(nullptr);
    entry["parts"] = take_or_null(message, "parts");
    entry["role"] = std::move(message.role);
    entry["status"] = message.status ? json(std::move(*message.status)) : json(nullptr);
    entry["text"] = text_of(message);
    entry["thoughts"] = take_or_null(message, "thoughts");
    entry["timestamp"] = std::move(message.timestamp);
    entry["usage"] = take_or_null(message, "usage");
    messages.push_back(std::move(entry));
  }
  // Braced lists are evaluated left to right, so the size is read before the array is moved away.
  // With "messages" listed ahead of "messageCount", the count would be 0.
  json document = {{"chatId", chat_id},
                   {"exportedAt", rfc3339(exported_at)},
                   {"messageCount", messages.size()},
                   {"messages", std::move(messages)},
                   {"title", title}};
  return pretty(document);
}

std::string markdown_document(std::string_view title, const std::vector<Message>& path, Clock::time_point exported_at) {
  // A path with nothing to export still gives this header and its rule.
  std::string out = fmt::format("# {}\n\n*Exported: {}*\n\n---\n\n", title, minute_stamp(exported_at));
  for (const auto& message : path) {
    if (!exported(message))
      continue;
    // With a text, the order is heading, thinking, text, tools. With thoughts alone the heading is
    // dropped, and with neither it is kept, so a message holding only tool calls still names its
    // role.
    std::string text = text_of(message);
    std::string thoughts = thought_text(message);
    // A message that only thought before calling tools opens with its thinking block.
    if (!text.empty() || thoughts.empty())
      out += fmt::format("## {}\n\n", role_label(message.role));
    // The blank lines around the thoughts let Markdown inside the HTML block be rendered as
    // Markdown.
    if (!thoughts.empty())
      out += fmt::format("<details>\n<summary>💭 Thinking</summary>\n\n{}\n\n</details>\n\n", thoughts);
    if (!text.empty())
      out += fmt::format("{}\n\n", text);
    append_parts(out, message);
    out += "---\n\n";
  }
  return out;
}

namespace direct {

Result<std::string> export_chat_as_json(Connection& connection, std::string_view chat_id,
                                        Clock::time_point exported_at) {
  auto conversation = MORVANE_TRY(read_conversation(connection, chat_id));
  // The path is handed over for good here; the title is only viewed, so the conversation must
  // outlive the call.
  return json_document(chat_id, conversation.title, std::move(conversation.path), exported_at);
}

Result<std::string> export_chat_as_markdown(Connection& connection, std::string_view chat_id,
                                            Clock::time_point exported_at) {
  auto conversation = MORVANE_TRY(read_conversation(connection, chat_id));
  return markdown_document(conversation.title, conversation.path, exported_at);
}

} // namespace direct

Result<std::string> export_chat_as_json(const shell::AppHandle&, std::string chat_id) {
  // The lambda runs before with_connection returns, so capturing chat_id by reference holds. The
  // export time is taken once a connection has been obtained, so waiting for one does not make it
  // stale.
  return message_tree::detail::with_connection(
      [&](Connection& connection) { return direct::export_chat_as_json(connection, chat_id, Clock::now()); });
}

Result<std::string> export_chat_as_markdown(const shell::AppHandle&, std::string chat_id) {
  return message_tree::detail::with_connection(
      [&](Connection& connection) { return direct::export_chat_as_markdown(connection, chat_id, Clock::now()); });
}

} // namespace morvane::commands::chat_export
