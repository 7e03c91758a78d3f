// The two reading commands: the whole tree and its lighter metadata. Neither writes nor emits.

#include "tree/command_support.hpp"
#include "tree/commands.hpp"
#include "tree/message_tree.hpp"

namespace morvane::commands::message_tree {

namespace direct {

Result<TreeSnapshot> get_tree_snapshot(Connection& connection, std::string_view chat_id) {
  return TreeSnapshot::from_db(connection, chat_id);
}

Result<TreeMetadata> get_tree_metadata(Connection& connection, std::string_view chat_id) {
  auto leaf = MORVANE_TRY(read_current_leaf(connection, chat_id));
  // One load of the live messages serves the path, the checkpoint count and the sibling map.
  auto live = MORVANE_TRY(load_messages(connection, chat_id, false));

  TreeMetadata metadata;
  metadata.chat_id = std::string(chat_id);
  std::vector<Message> path;
  if (leaf)
    path = active_path_over(index_by_id(live), *leaf);
  metadata.active_path_ids.reserve(path.size());
  for (const auto& message : path)
    metadata.active_path_ids.push_back(message.id);
  metadata.checkpoint_count = count_checkpoints(path, live);
  SiblingMap siblings = compute_sibling_map(path, live);
  if (!siblings.empty())
    metadata.sibling_map = std::move(siblings);
  metadata.current_leaf_id = std::move(leaf);
  return metadata;
}

} // namespace direct

Result<::morvane::json::Written<TreeSnapshot>> get_tree_snapshot(const shell::AppHandle&, std::string chat_id) {
  return detail::with_connection(
      [&](Connection& connection) { return TreeSnapshot::text_from_db(connection, chat_id); });
}

Result<TreeMetadata> get_tree_metadata(const shell::AppHandle&, std::string chat_id) {
  return detail::with_connection(
      [&](Connection& connection) { return direct::get_tree_metadata(connection, chat_id); });
}

} // namespace morvane::commands::message_tree
