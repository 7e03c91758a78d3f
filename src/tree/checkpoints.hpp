#pragma once

// The checkpoint panel's read side: every summary row of a chat (deleted ones included), newest first, with a
// snippet of the summary, a snippet of the message it hangs under and whether that message lies on the chat's
// active path. Reads only and sends nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "storage/sqlite.hpp"
#include "json/record.hpp"

namespace morvane::shell {
class AppHandle;
}

namespace morvane::commands::checkpoints {

using ::morvane::database::Connection;

// The most parent steps the active-path walk takes above the leaf.
inline constexpr int kMaxPathSteps = 500;

struct CheckpointInfo {
  std::string id;
  std::string chat_id;
  std::optional<std::string> parent_id;
  std::int64_t timestamp = 0;
  bool is_deleted = false;
  // At most 200 bytes of the summary, then "...".
  std::string content_snippet;
  // Bytes of the whole summary.
  std::uint64_t content_length = 0;
  std::optional<std::uint64_t> cumulative_evicted_turn_count;
  std::optional<std::string> trigger_reason;
  // Both null exactly when the row has no parent or the parent cannot be read.
  std::optional<std::string> parent_role;
  std::optional<std::string> parent_text_snippet;
  bool in_active_path = false;

  static constexpr std::string_view json_name = "CheckpointInfo";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &CheckpointInfo::id),
                      field("chatId", &CheckpointInfo::chat_id),
                      field("parentId", &CheckpointInfo::parent_id),
                      field("timestamp", &CheckpointInfo::timestamp),
                      field("isDeleted", &CheckpointInfo::is_deleted),
                      field("contentSnippet", &CheckpointInfo::content_snippet),
                      field("contentLength", &CheckpointInfo::content_length).usize(),
                      field("cumulativeEvictedTurnCount", &CheckpointInfo::cumulative_evicted_turn_count),
                      field("triggerReason", &CheckpointInfo::trigger_reason),
                      field("parentRole", &CheckpointInfo::parent_role),
                      field("parentTextSnippet", &CheckpointInfo::parent_text_snippet),
                      field("inActivePath", &CheckpointInfo::in_active_path)};
  }
  friend bool operator==(const CheckpointInfo&, const CheckpointInfo&) = default;
};

// The ids on the chat's active path: from `leaf` (the chat's current leaf when none is given) upward, at most
// kMaxPathSteps parent steps. Unlike the tree snapshot's path, deleted and summary rows count. Never fails: a
// failure ends the walk with what it has.
std::unordered_set<std::string> get_active_path_ids(Connection& connection, std::string_view chat_id,
                                                    const std::optional<std::string>& leaf);

namespace direct {
// Fails only when the listing query cannot be prepared or started; an unreadable row is logged and left out, a
// failed step logged and the rows read so far returned.
Result<std::vector<CheckpointInfo>> get_all_checkpoints(Connection& connection, std::string_view chat_id);
} // namespace direct

Result<std::vector<CheckpointInfo>> get_all_checkpoints(const shell::AppHandle& app, std::string chat_id);

} // namespace morvane::commands::checkpoints
