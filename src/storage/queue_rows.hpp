#pragma once

// The stored form of the messages queued for a chat's running answer: each waits in `queued_messages` from the moment
// it is queued until the run has stored it in its answer, or it went back to the person. A row that outlives its
// process is a message no run took; the next start hands it back. Every function works on the caller's connection
// and binds every value.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace morvane::database::queue_rows {

struct QueuedRow {
  std::string id;
  std::string chat_id;
  std::string text;
};

// Fails for a chat that is not stored (the row belongs to its chat and goes with it).
Result<void> insert_queued(Connection& connection, std::string_view id, std::string_view chat_id,
                           std::string_view text);
Result<void> set_queued_text(Connection& connection, std::string_view id, std::string_view text);
// Removes the rows of `ids` in one transaction.
Result<void> delete_queued(Connection& connection, const std::vector<std::string>& ids);
// Every stored row, oldest first within each chat.
Result<std::vector<QueuedRow>> all_queued(Connection& connection);

} // namespace morvane::database::queue_rows
