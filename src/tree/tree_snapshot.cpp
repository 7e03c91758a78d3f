#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "tree/command_support.hpp"
#include "tree/message_tree.hpp"
#include "tree/tree_records.hpp"
#include "json/write.hpp"

namespace morvane::commands::message_tree {

using json = nlohmann::json;

namespace {

json optional_text(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

// The same object the record writer makes of a Message; a data key that repeats a fixed key wins, as it does
// for a reader of the written text.
json message_value(const Message& message) {
  json object = json::object();
  object["id"] = message.id;
  object["role"] = message.role;
  object["parentId"] = optional_text(message.parent_id);
  object["timestamp"] = message.timestamp;
  object["status"] = optional_text(message.status);
  object["model"] = optional_text(message.model);
  object["is_deleted"] = message.is_deleted;
  object["isSummary"] = message.is_summary;
  for (const auto& [key, value] : message.data)
    object[key] = value;
  return object;
}

json messages_value(const std::vector<Message>& messages) {
  json array = json::array();
  array.get_ref<json::array_t&>().reserve(messages.size());
  for (const auto& message : messages)
    array.push_back(message_value(message));
  return array;
}

} // namespace

Result<TreeSnapshot> TreeSnapshot::from_db(Connection& connection, std::string_view chat_id) {
  // One read transaction for every statement of the snapshot: each would otherwise take and give back the
  // database's read lock by itself, and could see another state of the chat than the one before it.
  auto reading = ::morvane::database::Savepoint::begin(connection);
  auto leaf = MORVANE_TRY(read_current_leaf(connection, chat_id));
  auto live = MORVANE_TRY(load_messages(connection, chat_id, false));
  auto deleted = MORVANE_TRY(load_messages(connection, chat_id, true));

  TreeSnapshot snapshot;
  snapshot.chat_id = std::string(chat_id);
  // The path is walked over the live messages loaded once above rather than loaded again.
  if (leaf)
    snapshot.active_path = active_path_over(index_by_id(live), *leaf);
  SiblingMap siblings = compute_sibling_map(snapshot.active_path, live);
  if (!siblings.empty())
    snapshot.sibling_map = std::move(siblings);
  snapshot.checkpoint_count = count_checkpoints(snapshot.active_path, live);
  snapshot.current_leaf_id = std::move(leaf);
  snapshot.messages = std::move(live);
  snapshot.deleted_messages = std::move(deleted);
  return snapshot;
}

json TreeSnapshot::to_value() const {
  json value = json::object();
  value["chatId"] = chat_id;
  value["messages"] = messages_value(messages);
  value["activePath"] = messages_value(active_path);
  value["currentLeafId"] = optional_text(current_leaf_id);
  value["deletedMessages"] = messages_value(deleted_messages);
  if (sibling_map)
    value["siblingMap"] = detail::sibling_map_value(*sibling_map);
  value["checkpointCount"] = checkpoint_count;
  return value;
}

void TreeSnapshot::emit(const shell::AppHandle& app) const {
  // Written by the record writer and sent as text, so the interface gets the fields in declaration order, as
  // in the answer of get_tree_snapshot.
  if (app)
    app.emit_text("tree-update", morvane::json::write_compact(*this));
}

json detail::sibling_map_value(const SiblingMap& map) {
  json value = json::object();
  for (const auto& [id, info] : map) {
    value[id] =
        json{{"siblings", info.siblings}, {"currentIndex", info.current_index}, {"hasChildren", info.has_children}};
  }
  return value;
}

Result<TreeSnapshot> detail::publish_snapshot(Connection& connection, const shell::AppHandle& app,
                                              std::string_view chat_id) {
  auto snapshot = MORVANE_TRY(TreeSnapshot::from_db(connection, chat_id));
  snapshot.emit(app);
  return snapshot;
}

} // namespace morvane::commands::message_tree
