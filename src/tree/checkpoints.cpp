/*
 * Lists a chat's summary rows in one pass, enriching each row as it is read. The listing statement
 * stays open on the connection while the current leaf, the active path and each parent are fetched
 * through it. The set of active ids is built once before the loop, and each row is then placed by
 * looking up its parent in that set. Extra details are best effort: unusable JSON or an unreadable
 * parent leaves fields null and keeps the row.
 */
#include "tree/checkpoints.hpp"

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "tree/command_support.hpp"
#include "tree/read_support.hpp"

namespace morvane::commands::checkpoints {

namespace {

constexpr const char* kLogTarget = "app_lib::commands::checkpoints";
constexpr std::size_t kContentSnippetBytes = 200;
constexpr std::size_t kParentSnippetBytes = 100;

// The two compression keys of a summary row's JSON; anything but an object leaves both null.
void read_compression_keys(const std::optional<std::string>& data, CheckpointInfo& info) {
  // Column NULL and unusable JSON end alike, with the defaults of the record left in place.
  if (!data)
    return;
  // With exceptions turned off, malformed text parses to a discarded value, which the object test
  // below rejects as well.
  auto value = nlohmann::json::parse(*data, nullptr, false);
  if (!value.is_object())
    return;
  // A count is taken only when it is a whole number of zero or more: 7 is stored as 7, while -3,
  // 2.5 and "7" leave the field null.
  if (auto count = value.find("cumulative_evicted_turn_count"); count != value.end()) {
    if (count->is_number_unsigned())
      info.cumulative_evicted_turn_count = count->get<std::uint64_t>();
    else if (count->is_number_integer() && count->get<std::int64_t>() >= 0)
      info.cumulative_evicted_turn_count = static_cast<std::uint64_t>(count->get<std::int64_t>());
  }
  if (auto reason = value.find("trigger_reason"); reason != value.end() && reason->is_string())
    info.trigger_reason = reason->get<std::string>();
}

// The parent's role and text snippet; both stay null when the parent has no row or cannot be read.
void read_parent(Connection& connection, std::string_view chat_id, const std::string& parent_id, CheckpointInfo& info) {
  // The Result is inspected by hand and not passed on, so a failed lookup costs this row its
  // parent details and nothing more.
  auto row =
      connection.first_row_cached("SELECT role, text FROM messages WHERE chat_id = ? AND id = ?", chat_id, parent_id);
  if (!row || !row->found)
    return;
  auto role = row->statement.get_text(0);
  auto text = row->statement.get_optional_text(1);
  // Both columns are checked before either field is set, so role and snippet are filled together
  // or not at all.
  if (!role || !text)
    return;
  info.parent_role = std::move(*role);
  // A parent whose text is NULL is treated as having an empty one, so its snippet is set and not
  // null.
  info.parent_text_snippet = tree_read::cut_snippet(text->value_or(""), kParentSnippetBytes);
}

// One listing row, or the storage error for a column of an unexpected kind.
Result<CheckpointInfo> read_row(const ::morvane::database::Statement& statement) {
  // The column numbers follow the SELECT list in get_all_checkpoints; a change to that order has
  // to be made here too.
  auto id = statement.get_text(0);
  auto chat = statement.get_text(1);
  auto parent = statement.get_optional_text(2);
  auto timestamp = statement.get_int64(3);
  auto deleted = statement.get_int64(4);
  auto summary = statement.get_int64(5);
  auto data = statement.get_optional_text(6);
  auto content = statement.get_optional_text(7);
  // Collects a pointer to each failed column's error and returns the first in column order. The
  // dereferences below rely on this check having passed.
  for (const Error* error :
       {id ? nullptr : &id.error(), chat ? nullptr : &chat.error(), parent ? nullptr : &parent.error(),
        timestamp ? nullptr : &timestamp.error(), deleted ? nullptr : &deleted.error(),
        summary ? nullptr : &summary.error(), data ? nullptr : &data.error(), content ? nullptr : &content.error()})
    if (error)
      return tl::unexpected(*error);

  CheckpointInfo info;
  info.id = std::move(*id);
  info.chat_id = std::move(*chat);
  info.parent_id = std::move(*parent);
  info.timestamp = *timestamp;
  info.is_deleted = *deleted == 1;
  read_compression_keys(*data, info);
  // The outer dereference opens the Result, the inner one the optional. NULL content becomes an
  // empty view with length 0.
  std::string_view text = content->has_value() ? std::string_view(**content) : std::string_view();
  // Taken from the full text before the cut, so a 350-byte summary reports 350 beside its 200-byte
  // snippet.
  info.content_length = text.size();
  info.content_snippet = tree_read::cut_snippet(text, kContentSnippetBytes);
  return info;
}

} // namespace

std::unordered_set<std::string> get_active_path_ids(Connection& connection, std::string_view chat_id,
                                                    const std::optional<std::string>& leaf) {
  // The step limit bounds the walk, so a parent lying further above the leaf counts as outside the
  // active path.
  return tree_read::walk_path_ids(connection, chat_id, leaf, kMaxPathSteps);
}

namespace direct {

Result<std::vector<CheckpointInfo>> get_all_checkpoints(Connection& connection, std::string_view chat_id) {
  auto listing = MORVANE_TRY(
      connection.prepare("SELECT id, chat_id, parentId, timestamp, is_deleted, is_summary, data, content FROM messages "
                         "WHERE chat_id = ? AND is_summary = 1 ORDER BY timestamp DESC"));
  listing.bind(1, chat_id);
  // Stepping once starts the query, so that a failure to start is the command's error and not a short list.
  const bool first = MORVANE_TRY(listing.step());

  auto leaf = tree_read::current_leaf_or_none(connection, chat_id);
  auto active = get_active_path_ids(connection, chat_id, leaf);

  std::vector<CheckpointInfo> checkpoints;
  // Starts from the step already taken above, so the first row is not lost. Stepping in the loop
  // header means that the continue for an unreadable row still moves on to the next one.
  for (Result<bool> row = first;; row = listing.step()) {
    if (!row) {
      logger::warn(kLogTarget, "[Checkpoints] Error reading row: {}", row.error().message);
      break;
    }
    if (!*row)
      break;
    auto info = read_row(listing);
    if (!info) {
      logger::warn(kLogTarget, "[Checkpoints] Error reading row: {}", info.error().message);
      continue;
    }
    // The flag describes the parent and not the summary row itself. A row without a parent keeps
    // it false, while a parent id in the set counts even if its role and text could not be read.
    if (info->parent_id) {
      read_parent(connection, chat_id, *info->parent_id, *info);
      info->in_active_path = active.contains(*info->parent_id);
    }
    checkpoints.push_back(std::move(*info));
  }
  return checkpoints;
}

} // namespace direct

Result<std::vector<CheckpointInfo>> get_all_checkpoints(const shell::AppHandle&, std::string chat_id) {
  return message_tree::detail::with_connection(
      [&](Connection& connection) { return direct::get_all_checkpoints(connection, chat_id); });
}

} // namespace morvane::commands::checkpoints
