#include <algorithm>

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

namespace {

// The tree over the loaded messages: the path is walked over the live messages loaded once rather than loaded again.
TreeSnapshot snapshot_over(std::string_view chat_id, std::optional<std::string> leaf, std::vector<Message> live,
                           std::vector<Message> deleted) {
  TreeSnapshot snapshot;
  snapshot.chat_id = std::string(chat_id);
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

} // namespace

Result<TreeSnapshot> TreeSnapshot::from_db(Connection& connection, std::string_view chat_id) {
  // One read transaction for every statement of the snapshot: each would otherwise take and give back the
  // database's read lock by itself, and could see another state of the chat than the one before it.
  auto reading = ::morvane::database::Savepoint::begin(connection);
  auto leaf = MORVANE_TRY(read_current_leaf(connection, chat_id));
  auto live = MORVANE_TRY(load_messages(connection, chat_id, false));
  auto deleted = MORVANE_TRY(load_messages(connection, chat_id, true));
  return snapshot_over(chat_id, std::move(leaf), std::move(live), std::move(deleted));
}

Result<::morvane::json::Written<TreeSnapshot>> TreeSnapshot::text_from_db(Connection& connection,
                                                                          std::string_view chat_id) {
  auto reading = ::morvane::database::Savepoint::begin(connection);
  auto leaf = MORVANE_TRY(read_current_leaf(connection, chat_id));
  std::vector<Message> live;
  std::vector<Message> deleted;
  auto live_texts = MORVANE_TRY(load_message_texts(connection, chat_id, false, live));
  auto deleted_texts = MORVANE_TRY(load_message_texts(connection, chat_id, true, deleted));
  // The messages keep only their fixed fields, all the tree needs; the texts give the rest as each is written.
  const auto snapshot = snapshot_over(chat_id, std::move(leaf), std::move(live), std::move(deleted));

  ::morvane::json::Written<TreeSnapshot> written;
  // Room for the whole answer at once: grown by doubling, a large chat's answer would be copied and its pages
  // taken anew several times.
  std::size_t room = 256;
  for (const auto* texts : {&live_texts, &deleted_texts})
    for (const auto& text : *texts)
      room += text.size_hint();
  written.text.reserve(room + room * snapshot.active_path.size() / std::max<std::size_t>(1, live_texts.size()));
  ::morvane::json::detail::Writer w(written.text, false);
  auto write_list = [&](const std::vector<Message>& messages, const std::vector<database::RowText>& texts,
                        std::vector<std::pair<std::size_t, std::size_t>>* places) {
    w.begin_array();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      w.element();
      const std::size_t begin = w.size();
      database::write_message_text(w, messages[i], texts[i]);
      if (places)
        places->emplace_back(begin, w.size() - begin);
    }
    w.end_array();
  };
  w.begin_object();
  w.key("chatId");
  w.string(snapshot.chat_id);
  w.key("messages");
  std::vector<std::pair<std::size_t, std::size_t>> places;
  places.reserve(snapshot.active_path.empty() ? 0 : snapshot.messages.size());
  write_list(snapshot.messages, live_texts, snapshot.active_path.empty() ? nullptr : &places);
  w.key("activePath");
  w.begin_array();
  if (!snapshot.active_path.empty()) {
    // A message of the path is one of the live messages, written above.
    const auto index = index_by_id(snapshot.messages);
    for (const auto& message : snapshot.active_path) {
      const auto [begin, length] = places[static_cast<std::size_t>(index.at(message.id) - snapshot.messages.data())];
      w.element();
      w.raw_again(begin, length);
    }
  }
  w.end_array();
  w.key("currentLeafId");
  ::morvane::json::detail::write_kind(w, snapshot.current_leaf_id);
  w.key("deletedMessages");
  write_list(snapshot.deleted_messages, deleted_texts, nullptr);
  if (snapshot.sibling_map) {
    w.key("siblingMap");
    ::morvane::json::detail::write_kind(w, *snapshot.sibling_map);
  }
  w.key("checkpointCount");
  w.u64(snapshot.checkpoint_count);
  w.end_object();
  return written;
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
