/*
 * Loads a chat's messages, works out paths, siblings and leaves in memory, and writes changes back
 * to the tree. The read side runs in stages: load_messages gives one vector, index_by_id lays a
 * lookup of pointers over it, and active_path_over and find_deepest_leaf walk that lookup up or
 * down. Both the index and the pointers in it depend on the vector staying alive and unchanged.
 * The write side goes straight to the database row by row, so a failure part way leaves earlier
 * writes for the caller's transaction to undo.
 */
#include "tree/message_tree.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/random_id.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "logging/log.hpp"
#include "storage/diagnostics.hpp"
#include "storage/message_form.hpp"
#include "storage/message_load.hpp"

namespace morvane::commands::message_tree {

using json = nlohmann::json;
using ::morvane::database::ColumnType;
using ::morvane::database::Statement;

namespace {

constexpr const char* kLogTarget = "app_lib::commands::message_tree";

std::string new_id(std::string_view prefix) {
  // Two ids made in the same millisecond differ only by the random number at the end.
  return fmt::format("{}{}-{}", prefix, time::unix_millis(), random_u32());
}

// The leaf id as a debug form: None, or Some("..") with quotes, backslashes and control characters escaped.
std::string debug_form(const std::optional<std::string>& value) {
  if (!value)
    return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
      else
        out += c;
    }
  }
  return out + "\")";
}

// Decides what counts as a branch for siblings, child flags and descents. Both flags must be
// exactly 0, so a checkpoint row fails even when it is live.
bool is_live_branch(const Message& message) {
  return message.is_deleted == 0 && message.is_summary == 0;
}

// Keep this column list identical to the one in kSelectDeleted, because the same row readers take
// either statement. The SQL order compares stored values, so timestamps stored as text put 10
// before 9; code that needs numeric order sorts again by timestamp_key.
constexpr const char* kSelectLive =
    "SELECT id, role, parentId, timestamp, status, model, is_deleted, is_summary, data, text, step, content, cost, "
    "loop_count, max_loops, reaction, is_edited, thought_text, interaction_id, previous_interaction_id, "
    "service_tier, elapsed_time FROM messages WHERE chat_id = ? AND is_deleted = 0 ORDER BY timestamp ASC";
constexpr const char* kSelectDeleted =
    "SELECT id, role, parentId, timestamp, status, model, is_deleted, is_summary, data, text, step, content, cost, "
    "loop_count, max_loops, reaction, is_edited, thought_text, interaction_id, previous_interaction_id, "
    "service_tier, elapsed_time FROM messages WHERE chat_id = ? AND is_deleted = 1 ORDER BY timestamp ASC";

} // namespace

std::string generate_user_msg_id() {
  return new_id("user-");
}
std::string generate_ai_msg_id() {
  return new_id("ai-");
}
std::string generate_branch_msg_id() {
  return new_id("msg-");
}

std::int64_t timestamp_key(const json& timestamp) {
  // Unsigned has to be tested first, since the library's is_number_integer is also true for
  // unsigned values and the signed read below would wrap a large one to a negative key.
  // Floating-point numbers match neither test and give 0, as does an ISO date string.
  if (timestamp.is_number_unsigned()) {
    auto value = timestamp.get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(value);
  }
  if (timestamp.is_number_integer())
    return timestamp.get<std::int64_t>();
  if (timestamp.is_string())
    return parse_decimal_allowing_plus<std::int64_t>(timestamp.get_ref<const std::string&>()).value_or(0);
  return 0;
}

Result<std::vector<Message>> load_messages(Connection& connection, std::string_view chat_id, bool deleted) {
  auto statement = MORVANE_TRY(connection.prepare_cached(deleted ? kSelectDeleted : kSelectLive));
  statement.bind(1, chat_id);
  std::vector<database::RowMessage> loaded;
  while (true) {
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      break;
    auto read = MORVANE_TRY(database::message_from_row(statement, false));
    // The heavy keys go at once, so the chat's are never all held; the timings only look at the diagnostics.
    database::strip_heavy_fields(read.data);
    loaded.push_back(std::move(read));
  }
  // Taken only after the loop, because the maps refer to elements of loaded and further growth of
  // that vector could move them. The two reads below fill those elements in place, so they must
  // also come before into_message consumes them.
  auto maps = database::maps_of(loaded);
  database::read_diagnostic_timings(connection, chat_id, maps);
  // The light sub-tables: an agent answer's turn boundaries say where its text meets its tool calls.
  database::read_sub_tables(connection, maps, true);
  std::vector<Message> messages;
  messages.reserve(loaded.size());
  for (auto& read : loaded)
    messages.push_back(std::move(read).into_message());
  return messages;
}

// Runs the same query and the same follow-up reads as load_messages, but splits each row in two:
// fixed fields into messages, the rest into the returned texts. The pairing further down counts
// from 0 in both vectors, so messages has to come in empty. After a failure it may already hold
// some rows.
Result<std::vector<database::RowText>> load_message_texts(Connection& connection, std::string_view chat_id,
                                                          bool deleted, std::vector<Message>& messages) {
  auto statement = MORVANE_TRY(connection.prepare_cached(deleted ? kSelectDeleted : kSelectLive));
  statement.bind(1, chat_id);
  std::vector<database::RowText> texts;
  while (true) {
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      break;
    database::RowText text;
    auto message = MORVANE_TRY(database::message_text_from_row(statement, database::TextForm::tree, text));
    messages.push_back(std::move(message));
    texts.push_back(std::move(text));
  }
  // Built once both vectors have stopped growing, so that what the maps refer to stays in place
  // while the timings and sub-tables are read into it.
  database::MessageMaps maps;
  maps.ids.reserve(texts.size());
  maps.maps.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    maps.add(messages[i].id, texts[i].map());
  database::read_diagnostic_timings(connection, chat_id, maps);
  database::read_sub_tables(connection, maps, true);
  return texts;
}

MessageIndex index_by_id(const std::vector<Message>& messages) {
  MessageIndex index;
  index.reserve(messages.size());
  for (const auto& message : messages)
    index.emplace(message.id, &message);
  return index;
}

std::vector<Message> active_path_over(const MessageIndex& live, std::string_view leaf_id) {
  std::vector<Message> path;
  auto current = live.find(leaf_id);
  if (current == live.end())
    return path;
  std::unordered_set<std::string_view> visited;
  // Steps counts parent moves, not collected messages: values 0 to 500 allow 501 visited rows, and
  // a checkpoint row uses up a step although it is not added to the path.
  for (int steps = 0; steps <= kMaxPathSteps;) {
    const Message& message = *current->second;
    if (!visited.insert(message.id).second)
      break;
    // Only the push is skipped for a checkpoint; the walk still goes through its parent link. With
    // u1 above checkpoint s above a2, starting at a2 collects a2 and u1, which the reversal turns
    // into u1, a2.
    if (message.is_summary == 0)
      path.push_back(message);
    if (!message.parent_id)
      break;
    auto parent = live.find(*message.parent_id);
    // The index holds live messages only, so a soft-deleted parent ends the path here and the
    // result then begins below the real root.
    if (parent == live.end())
      break;
    current = parent;
    ++steps;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

Result<std::optional<std::string>> read_current_leaf(Connection& connection, std::string_view chat_id) {
  auto row = MORVANE_TRY(connection.first_row_cached("SELECT currentLeafId FROM chats WHERE id = ?", chat_id));
  if (!row.found)
    return std::optional<std::string>{};
  return row.statement.get_optional_text(0);
}

Result<std::vector<Message>> compute_active_path(Connection& connection, std::string_view chat_id,
                                                 const std::optional<std::string>& leaf_id) {
  std::optional<std::string> leaf = leaf_id;
  if (!leaf) {
    auto stored = MORVANE_TRY(read_current_leaf(connection, chat_id));
    // Without a leaf the answer is known to be empty, so the messages are not loaded at all.
    if (!stored)
      return std::vector<Message>{};
    leaf = std::move(stored);
  }
  auto live = MORVANE_TRY(load_messages(connection, chat_id, false));
  // The path consists of copies, so it can outlive live and the temporary index, both of which end
  // with this function.
  return active_path_over(index_by_id(live), *leaf);
}

SiblingMap compute_sibling_map(const std::vector<Message>& path, const std::vector<Message>& live) {
  SiblingMap map;
  if (path.empty())
    return map;
  // Children by parent id, the roots under the empty text, each group in the order of `live`.
  std::unordered_map<std::string_view, std::vector<const Message*>> groups;
  // The keys are views into live. A parent id that is itself an empty text falls into the same
  // group as the roots.
  for (const auto& message : live)
    groups[message.parent_id ? std::string_view(*message.parent_id) : std::string_view()].push_back(&message);

  for (const auto& message : path) {
    SiblingInfo info;
    auto group = groups.find(message.parent_id ? std::string_view(*message.parent_id) : std::string_view());
    if (group != groups.end()) {
      std::vector<std::pair<std::int64_t, const Message*>> members;
      for (const Message* member : group->second) {
        // Checkpoints are in the groups but are dropped here, so they take no place in the
        // numbering of siblings.
        if (is_live_branch(*member))
          members.emplace_back(timestamp_key(member->timestamp), member);
      }
      // The sort must be stable to keep equal keys in load order. Given a, b, c with keys 10, 20,
      // 20 and c on the path, the siblings are a, b, c and the current index is 2.
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      info.siblings.reserve(members.size());
      for (const auto& [key, member] : members)
        info.siblings.push_back(member->id);
      auto at = std::find(info.siblings.begin(), info.siblings.end(), message.id);
      // Index 0 also stands for a path message that is not among the siblings, for instance when
      // path holds a message that live does not.
      info.current_index = at == info.siblings.end() ? 0 : static_cast<std::uint64_t>(at - info.siblings.begin());
    }
    if (auto children = groups.find(message.id); children != groups.end()) {
      // A message whose only children are checkpoints is reported as having none, which agrees
      // with find_deepest_leaf stopping there.
      info.has_children = std::any_of(children->second.begin(), children->second.end(),
                                      [](const Message* child) { return is_live_branch(*child); });
    }
    map.insert_or_assign(message.id, std::move(info));
  }
  return map;
}

// One pass over the index notes the best child per parent, so the descent needs a single lookup
// per level. The start is not checked against the index: an id that is unknown or not live is
// still used, and is returned as it is when no live child names it as parent.
std::string find_deepest_leaf(const MessageIndex& live, std::string_view start_id) {
  // The newest live, non-summary child of each message; on equal keys the one loaded last (the index points
  // into one vector in load order).
  struct Newest {
    std::int64_t key;
    const Message* child;
  };
  std::unordered_map<std::string_view, Newest> newest;
  for (const auto& [id, message] : live) {
    if (!message->parent_id || !is_live_branch(*message))
      continue;
    std::int64_t key = timestamp_key(message->timestamp);
    auto [it, added] = newest.try_emplace(*message->parent_id, Newest{key, message});
    // The index is iterated in no fixed order, so ties need a rule of their own to give a
    // repeatable result. Messages later in the vector have higher addresses: children with keys
    // 10, 30, 30 yield the third one, whichever is met first.
    if (!added && (key > it->second.key || (key == it->second.key && std::less<>{}(it->second.child, message))))
      it->second = Newest{key, message};
  }

  std::string current(start_id);
  // The start counts as visited from the outset. If a and b are each other's parent, starting at a
  // moves to b, finds a again and returns b.
  std::unordered_set<std::string> visited{current};
  while (true) {
    auto next = newest.find(current);
    if (next == newest.end())
      return current;
    const std::string& child = next->second.child->id;
    if (!visited.insert(child).second) {
      logger::warn(kLogTarget, "[DB] find_deepest_leaf: parent links form a cycle at {}; stopping at {}", child,
                   current);
      return current;
    }
    current = child;
  }
}

// Uses an explicit stack rather than recursion, so a very deep chain cannot exhaust the call
// stack. The query has no is_deleted condition, which lets the walk pass through deleted rows to
// whatever hangs below them.
Result<std::vector<std::string>> collect_subtree(Connection& connection, std::string_view chat_id,
                                                 std::string_view message_id) {
  auto children = MORVANE_TRY(connection.prepare_cached("SELECT id FROM messages WHERE chat_id = ? AND parentId = ?"));
  std::vector<std::string> subtree;
  std::unordered_set<std::string> seen;
  std::vector<std::string> work{std::string(message_id)};
  while (!work.empty()) {
    std::string id = std::move(work.back());
    work.pop_back();
    // Checked when an id is taken off the stack, so an id that was pushed twice is listed and
    // queried once.
    if (!seen.insert(id).second)
      continue;
    // One prepared statement serves each id in turn, and SQLite refuses new bindings on a
    // statement that is still in the middle of its rows.
    children.reset();
    children.bind_all(chat_id, id);
    subtree.push_back(std::move(id));
    while (true) {
      auto row = MORVANE_TRY(children.step());
      if (!row)
        break;
      if (auto child = children.get_text(0))
        work.push_back(std::move(*child));
    }
  }
  return subtree;
}

Result<std::unordered_set<std::string>> soft_delete_subtree(Connection& connection, std::string_view chat_id,
                                                            std::string_view message_id) {
  // The whole subtree is collected before the first update, so the walk never reads rows while
  // they are being changed.
  auto reached = MORVANE_TRY(collect_subtree(connection, chat_id, message_id));
  std::unordered_set<std::string> subtree(std::make_move_iterator(reached.begin()),
                                          std::make_move_iterator(reached.end()));
  for (const auto& id : subtree) {
    // An id without a row matches nothing and still counts as success. The chat's current leaf is
    // not moved here; a caller can look it up in the returned set to see whether it was deleted.
    auto marked = connection.execute("UPDATE messages SET is_deleted = 1 WHERE id = ? AND chat_id = ?", id, chat_id);
    if (!marked) {
      return fail("soft_delete_subtree: failed to mark deleted (id={}, chat_id={}): {}", id, chat_id,
                  marked.error().message);
    }
  }
  return subtree;
}

// Splits the data map three ways. Promoted values are taken from the original, a copy loses those
// values and the sub-table arrays before becoming the data text, and the arrays are later written
// from the original, which still has them. Data that is not an object is stored as an empty
// object.
Result<void> insert_message(Connection& connection, const NewMessage& message) {
  database::PromotedFields promoted = database::extract_promoted(message.data);
  json stored = message.data.is_object() ? message.data : json::object();
  database::strip_promoted(stored);
  database::strip_sub_table_arrays(stored);
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8. Turning that into a failed result here
    // means nothing has been written yet when it happens.
    text = stored.dump();
  } catch (const json::exception& error) {
    return fail_text(error.what());
  }

  auto upserted = database::upsert_message_row(connection,
                                               database::MessageRow{.id = message.id,
                                                                    .chat_id = message.chat_id,
                                                                    .role = message.role,
                                                                    .parent_id = message.parent_id,
                                                                    .timestamp = message.timestamp,
                                                                    .status = message.status,
                                                                    .model = message.model,
                                                                    .is_deleted = message.is_deleted ? 1 : 0,
                                                                    .is_summary = message.is_summary ? 1 : 0,
                                                                    .data = text},
                                               promoted);
  if (!upserted) {
    return fail("insert_message: failed to INSERT into messages (id={}, chat_id={}, role={}): {}", message.id,
                message.chat_id, message.role, upserted.error().message);
  }
  if (auto written = database::write_sub_tables(connection, message.id, message.data); !written) {
    return fail("insert_message: write_sub_tables failed (id={}, chat_id={}): {}", message.id, message.chat_id,
                written.error().message);
  }
  return {};
}

Result<void> update_chat_leaf(Connection& connection, std::string_view chat_id,
                              const std::optional<std::string>& leaf_id) {
  // The leaf is stored without checking that it names a live message. If it does not,
  // compute_active_path later gives an empty path for this chat.
  auto updated = connection.execute("UPDATE chats SET currentLeafId = ?1 WHERE id = ?2", leaf_id, chat_id);
  if (!updated) {
    return fail("update_chat_leaf: failed to update currentLeafId (chat_id={}, leaf_id={}): {}", chat_id,
                debug_form(leaf_id), updated.error().message);
  }
  return {};
}

std::int64_t count_user_messages(Connection& connection, std::string_view chat_id) {
  // The query does not look at is_summary, so the count depends on role and the deleted flag
  // alone.
  auto row = connection.first_row_cached(
      "SELECT COUNT(*) FROM messages WHERE chat_id = ? AND role = 'user' AND is_deleted = 0", chat_id);
  if (!row || !row->found)
    return 0;
  return row->statement.get_int64(0).value_or(0);
}

std::uint64_t count_checkpoints(const std::vector<Message>& path, const std::vector<Message>& live) {
  std::unordered_set<std::string_view> on_path;
  for (const auto& message : path)
    on_path.insert(message.id);
  std::uint64_t count = 0;
  for (const auto& message : live) {
    // Paths built by active_path_over contain no checkpoints, so one that hangs below another
    // checkpoint is not counted. With path u1, a1, a checkpoint under a1 adds one, and a second
    // checkpoint under that first one adds nothing.
    if (message.is_summary == 1 && message.parent_id && on_path.contains(*message.parent_id))
      ++count;
  }
  return count;
}

Result<void> delete_orphaned_checkpoints(Connection& connection, std::string_view chat_id) {
  // The explicit NULL test protects root checkpoints: in SQLite, NULL NOT IN an empty set is true,
  // so without it they would be removed from a chat that has no live messages. Since the parent's
  // deleted flag decides, this has to run after the messages have been marked deleted to catch
  // their checkpoints.
  return connection.execute("DELETE FROM messages WHERE chat_id = ?1 AND is_summary = 1 AND parentId IS NOT NULL "
                            "AND parentId NOT IN (SELECT id FROM messages WHERE chat_id = ?1 AND is_deleted = 0)",
                            chat_id);
}

} // namespace morvane::commands::message_tree
