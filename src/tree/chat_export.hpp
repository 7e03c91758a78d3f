#pragma once

// A chat's visible conversation as a document the interface can save or copy: pretty-printed JSON or readable
// Markdown. Both hold the chat's whole current path, from the root down to the current leaf however long it is,
// without deleted messages and checkpoint rows. Nothing here writes a file or changes the database.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/chat_records.hpp"
#include "storage/sqlite.hpp"

namespace morvane::shell {
class AppHandle;
}

namespace morvane::commands::chat_export {

using ::morvane::commands::database::Message;
using ::morvane::database::Connection;
using Clock = std::chrono::system_clock;

// The title of a chat without a row or without a title.
inline constexpr std::string_view kUntitled = "Untitled Conversation";

// The documents of a path (root first); deleted messages and checkpoint rows on it are left out here.
// `exported_at` is written as an RFC 3339 time (JSON) or to the minute (Markdown), in UTC.
std::string json_document(std::string_view chat_id, std::string_view title, std::vector<Message> path,
                          Clock::time_point exported_at);
std::string markdown_document(std::string_view title, const std::vector<Message>& path, Clock::time_point exported_at);

namespace direct {

Result<std::string> export_chat_as_json(Connection& connection, std::string_view chat_id,
                                        Clock::time_point exported_at);
Result<std::string> export_chat_as_markdown(Connection& connection, std::string_view chat_id,
                                            Clock::time_point exported_at);

} // namespace direct

Result<std::string> export_chat_as_json(const shell::AppHandle& app, std::string chat_id);
Result<std::string> export_chat_as_markdown(const shell::AppHandle& app, std::string chat_id);

} // namespace morvane::commands::chat_export
