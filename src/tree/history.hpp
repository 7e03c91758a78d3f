#pragma once

// The conversation that leads to a leaf of a chat's message tree: the messages from the root down to the leaf,
// read one row at a time while walking up the parent links.
//
// Unlike the active path of the tree commands, this walk returns whatever lies on the chain: soft-deleted rows and
// checkpoint rows come back like any other message, each with its promoted values and all its sub-table arrays in
// its data map; filtering is the caller's.
//
// Parent links come from the interface, so a stored chain may loop: the walk stops silently at the first id it has
// already read. It also stops silently where a parent link leads to no row of the chat.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "storage/chat_records.hpp"
#include "storage/sqlite.hpp"

namespace morvane::commands::agent::history {

using ::morvane::commands::database::Message;

// How much of a long chain to read.
enum class PathMode {
  // At most kRequestPathMessages messages, the newest ones: what one request to a model is built from. The cap
  // bounds the work of loading a run's conversation; older messages are left out silently.
  request_window,
  // Every message of the chain, however long: for callers that must see all of it (exporting a chat,
  // recomputing the context-window figures shown for it).
  whole,
};

inline constexpr std::size_t kRequestPathMessages = 501;

// The chain from the root down to `leaf_id`, or to the chat's current leaf when none is given; root first.
// A chat without a row, or whose current leaf is NULL, gives an empty list. Fails with the database's own text
// when a statement cannot be prepared or run or a column holds a value of an unexpected kind.
Result<std::vector<Message>> get_conversation_path(::morvane::database::Connection& connection,
                                                   std::string_view chat_id, const std::optional<std::string>& leaf_id,
                                                   PathMode mode);

// The same on a connection of its own from the process-wide pool, waited for under `token`; the pool's text when
// none can be had.
Result<std::vector<Message>> get_conversation_path(std::string_view chat_id, const std::optional<std::string>& leaf_id,
                                                   PathMode mode, const CancellationToken& token);

} // namespace morvane::commands::agent::history
