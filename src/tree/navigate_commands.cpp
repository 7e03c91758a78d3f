// The commands that move a chat's current leaf without adding messages: switch, delete and restore.

#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "shell/app_handle.hpp"
#include "shell/event_text.hpp"
#include "tree/command_support.hpp"
#include "tree/commands.hpp"
#include "tree/message_tree.hpp"
#include "json/write.hpp"

namespace morvane::commands::message_tree {

using json = nlohmann::json;

namespace {

using ::morvane::database::Statement;

// Log target for this file's warnings; the text is a fixed tag and does not follow the C++
// namespace.
constexpr const char* kNavigateLogTarget = "app_lib::commands::message_tree";

// The first row's text of a one-column select, none when it gives no row.
Result<std::optional<std::string>> first_id(Statement& statement) {
  // A failed step returns its error from here, so an empty optional means only that the select
  // gave no row.
  auto row = MORVANE_TRY(statement.step());
  if (!row)
    return std::optional<std::string>{};
  auto id = MORVANE_TRY(statement.get_text(0));
  return std::optional<std::string>(std::move(id));
}

// The end of the oldest live line below `message_id`: after a user message, through its oldest answer.
Result<std::string> oldest_line_end(Connection& connection, std::string_view chat_id, std::string_view message_id) {
  // The role is copied out of the row because the statement that read it ends with the block
  // below, and it is needed afterwards to pick the first step down.
  std::string role;
  {
    auto statement = connection.prepare_cached("SELECT role FROM messages WHERE id = ? AND chat_id = ?");
    if (!statement)
      return fail("Message {} not found: {}", message_id, statement.error().message);
    statement->bind_all(message_id, chat_id);
    auto row = statement->step();
    // Two different outcomes follow: an empty `row` is a failed read, while an empty `*row` is a
    // read that found nothing. Both texts begin alike, but only the second carries
    // `ErrorKind::not_found`.
    if (!row)
      return fail("Message {} not found: {}", message_id, row.error().message);
    if (!*row)
      return fail(ErrorKind::not_found, "Message {} not found: {}", message_id, ::morvane::database::kNoRowsText);
    auto text = statement->get_text(0);
    if (!text)
      return fail("Message {} not found: {}", message_id, text.error().message);
    role = std::move(*text);
  }

  std::string current(message_id);
  std::unordered_set<std::string> visited{current};
  // Only the first step below a user message insists on the role 'model'. If user message U has a
  // user child from time 5 and an answer from time 8, the walk goes to the answer, though the
  // other child is older. With no live answer, `current` stays at U and the loop below takes its
  // oldest live child of either role.
  if (role == "user") {
    auto statement = MORVANE_TRY(connection.prepare_cached(
        "SELECT id FROM messages WHERE chat_id = ? AND parentId = ? AND role = 'model' AND is_deleted = 0 AND "
        "is_summary = 0 ORDER BY timestamp ASC LIMIT 1"));
    statement.bind_all(chat_id, current);
    auto answer = MORVANE_TRY(first_id(statement));
    if (answer) {
      current = std::move(*answer);
      visited.insert(current);
    }
  }

  // Prepared once and reused for each level of the walk. SQLite refuses new bindings on a
  // statement that has been stepped and not reset, hence the reset at the top of the loop.
  auto child =
      MORVANE_TRY(connection.prepare_cached("SELECT id FROM messages WHERE chat_id = ? AND parentId = ? AND "
                                            "is_deleted = 0 AND is_summary = 0 ORDER BY timestamp ASC LIMIT 1"));
  while (true) {
    child.reset();
    child.bind_all(chat_id, current);
    auto next = MORVANE_TRY(first_id(child));
    if (!next)
      return current;
    // Guards against an endless walk. With A the parent of B and B the parent of A, a walk from A
    // reaches B, finds A already visited and returns B as a normal result, with a warning.
    if (visited.contains(*next)) {
      logger::warn(kNavigateLogTarget, "[DB] switch_sibling: parent links form a cycle at {}; stopping at {}", *next,
                   current);
      return current;
    }
    current = std::move(*next);
    visited.insert(current);
  }
}

} // namespace

namespace direct {

// Moves the leaf inside the write transaction and reads the messages for the event after it. A
// failed `load_messages` therefore returns an error although the new leaf is already stored, and
// no event goes out.
Result<std::string> switch_sibling(Connection& connection, const shell::AppHandle& app, std::string_view chat_id,
                                   std::string_view message_id) {
  auto leaf = detail::in_write_transaction(connection, [&]() -> Result<std::string> {
    auto end = oldest_line_end(connection, chat_id, message_id);
    if (!end)
      return end;
    MORVANE_TRY(update_chat_leaf(connection, chat_id, *end));
    return end;
  });
  if (!leaf)
    return leaf;

  auto live = MORVANE_TRY(load_messages(connection, chat_id, false));
  std::vector<Message> path = active_path_over(index_by_id(live), *leaf);
  if (app) {
    // The last initializer leaves `active_path_ids` empty for the loop that follows. The leaf is
    // copied rather than moved because it is also the return value.
    BranchSwitched switched{
        std::string(chat_id), *leaf, compute_sibling_map(path, live), count_checkpoints(path, live), {}};
    for (const auto& message : path)
      switched.active_path_ids.push_back(message.id);
    app.emit(switched);
  }
  return leaf;
}

// Picks the new leaf from what the deletion leaves. A message without a parent leaves the chat
// with no leaf, an only child hands the leaf to its parent, and otherwise the newest remaining
// sibling's line takes it. The leaf is set this way wherever it pointed before.
Result<TreeSnapshot> delete_message(Connection& connection, const shell::AppHandle& app, std::string_view chat_id,
                                    std::string_view message_id) {
  MORVANE_TRY(detail::in_write_transaction(connection, [&]() -> Result<void> {
    auto parent = MORVANE_TRY(detail::read_parent(connection, chat_id, message_id));
    MORVANE_TRY(soft_delete_subtree(connection, chat_id, message_id));

    std::optional<std::string> leaf;
    if (parent) {
      std::vector<std::string> remaining;
      {
        // Runs after the soft delete in the same transaction, so the deleted message is already
        // filtered out. Children A, B and C, oldest first, with B deleted give [A, C], and
        // `back()` picks C.
        auto statement =
            MORVANE_TRY(connection.prepare_cached("SELECT id FROM messages WHERE chat_id = ? AND parentId = ? AND "
                                                  "is_deleted = 0 AND is_summary = 0 ORDER BY timestamp ASC"));
        statement.bind_all(chat_id, *parent);
        while (true) {
          auto row = MORVANE_TRY(statement.step());
          if (!row)
            break;
          if (auto id = statement.get_text(0))
            remaining.push_back(std::move(*id));
        }
      }
      if (remaining.empty()) {
        leaf = parent;
      } else {
        // Loaded after the deletion too, so the descent from the chosen sibling sees only messages
        // that are still live.
        auto live = MORVANE_TRY(load_messages(connection, chat_id, false));
        leaf = find_deepest_leaf(index_by_id(live), remaining.back());
      }
    }
    if (auto moved = update_chat_leaf(connection, chat_id, leaf); !moved)
      return moved;
    return delete_orphaned_checkpoints(connection, chat_id);
  }));
  // Reached only when the transaction succeeded; a failure above returns first and publishes
  // nothing.
  return detail::publish_snapshot(connection, app, chat_id);
}

// Brings back the whole collected subtree, then points the chat's leaf into it, all in one
// transaction, so a failed update of one row undoes the others.
Result<TreeSnapshot> restore_message(Connection& connection, const shell::AppHandle& app, std::string_view chat_id,
                                     std::string_view message_id) {
  MORVANE_TRY(detail::in_write_transaction(connection, [&]() -> Result<void> {
    auto reached = MORVANE_TRY(collect_subtree(connection, chat_id, message_id));
    const std::vector<std::string>& subtree = reached;
    for (const auto& id : subtree) {
      if (auto restored =
              connection.execute("UPDATE messages SET is_deleted = 0 WHERE id = ? AND chat_id = ?", id, chat_id);
          !restored)
        return restored;
    }

    // Must come after the updates: loaded earlier, the list would lack the restored rows, and the
    // parent links collected below would be missing.
    auto live = MORVANE_TRY(load_messages(connection, chat_id, false));
    MessageIndex index = index_by_id(live);
    // A childless member of the restored subtree: no restored message names it as its parent.
    std::unordered_set<std::string_view> parents;
    // The set holds views into the messages of `live`, so `live` must stay unchanged while
    // `parents` is in use. The restored message's own parent lands here as well, which does not
    // matter because only subtree ids are looked up.
    for (const auto& id : subtree) {
      if (auto it = index.find(id); it != index.end() && it->second->parent_id)
        parents.insert(*it->second->parent_id);
    }
    // Falls back to the restored message when the search finds no childless member. For M with
    // children A and B, and A1 under A, the parents include M and A; in the order M, A, B, A1 the
    // search stops at B.
    std::string start(message_id);
    for (const auto& id : subtree) {
      if (!parents.contains(id)) {
        start = id;
        break;
      }
    }
    return update_chat_leaf(connection, chat_id, find_deepest_leaf(index, start));
  }));
  return detail::publish_snapshot(connection, app, chat_id);
}

} // namespace direct

// The strings are taken by value and outlive the callback, which captures them by reference and
// runs before this function returns.
Result<std::string> switch_sibling(const shell::AppHandle& app, std::string chat_id, std::string message_id) {
  return detail::with_connection(
      [&](Connection& connection) { return direct::switch_sibling(connection, app, chat_id, message_id); });
}

Result<TreeSnapshot> delete_message(const shell::AppHandle& app, std::string chat_id, std::string message_id) {
  return detail::with_connection(
      [&](Connection& connection) { return direct::delete_message(connection, app, chat_id, message_id); });
}

Result<TreeSnapshot> restore_message(const shell::AppHandle& app, std::string chat_id, std::string message_id) {
  return detail::with_connection(
      [&](Connection& connection) { return direct::restore_message(connection, app, chat_id, message_id); });
}

} // namespace morvane::commands::message_tree
