#pragma once

// The interface's view of a chat's message tree: the snapshot every tree command answers with or sends as
// "tree-update", the lighter metadata, and the results of the commands that create messages.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "storage/chat_records.hpp"
#include "storage/sqlite.hpp"
#include "json/record.hpp"

namespace morvane::shell {
class AppHandle;
}

namespace morvane::commands::message_tree {

using ::morvane::commands::database::Message;
using ::morvane::database::Connection;

// Where one message of the active path stands among its siblings.
struct SiblingInfo {
  // The live, non-summary children of the message's parent (the live non-summary roots for a root), oldest
  // first, the message itself included.
  std::vector<std::string> siblings;
  // The message's position in `siblings`; 0 when it is not among them.
  std::uint64_t current_index = 0;
  // The message has a live, non-summary child.
  bool has_children = false;

  static constexpr std::string_view json_name = "SiblingInfo";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("siblings", &SiblingInfo::siblings), field("currentIndex", &SiblingInfo::current_index),
                      field("hasChildren", &SiblingInfo::has_children)};
  }
  friend bool operator==(const SiblingInfo&, const SiblingInfo&) = default;
};

// Message id -> its place among its siblings, for every message of an active path. An empty map is written as
// an absent key.
using SiblingMap = std::map<std::string, SiblingInfo>;

// A chat's whole tree as the interface draws it: live and deleted messages (in the tree's light form), the
// active path, the current leaf and the sibling map of the path.
struct TreeSnapshot {
  std::string chat_id;
  // Live messages, checkpoint rows included, oldest first.
  std::vector<Message> messages;
  // Root first, checkpoint rows left out.
  std::vector<Message> active_path;
  std::optional<std::string> current_leaf_id;
  std::vector<Message> deleted_messages;
  std::optional<SiblingMap> sibling_map;
  // Live checkpoint rows hanging directly under a message of the active path.
  std::uint64_t checkpoint_count = 0;

  static constexpr std::string_view json_name = "TreeSnapshot";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("chatId", &TreeSnapshot::chat_id),
                      field("messages", &TreeSnapshot::messages),
                      field("activePath", &TreeSnapshot::active_path),
                      field("currentLeafId", &TreeSnapshot::current_leaf_id),
                      field("deletedMessages", &TreeSnapshot::deleted_messages),
                      field("siblingMap", &TreeSnapshot::sibling_map).skip_if_absent(),
                      field("checkpointCount", &TreeSnapshot::checkpoint_count)};
  }
  friend bool operator==(const TreeSnapshot&, const TreeSnapshot&) = default;

  // Reads the chat's tree on `connection`. A chat without a row or messages gives empty lists and no leaf.
  // Fails with the storage layer's text when the leaf or a message list cannot be read.
  static Result<TreeSnapshot> from_db(Connection& connection, std::string_view chat_id);
  // The same snapshot written as the record writer writes it, made straight from the rows: no message's data map
  // becomes a value tree, and a message on the active path is written once and copied.
  static Result<::morvane::json::Written<TreeSnapshot>> text_from_db(Connection& connection, std::string_view chat_id);

  // The snapshot as the value tree an event carries.
  nlohmann::json to_value() const;

  // Sends "tree-update" with this snapshot, in its written form, to every window and the core's listeners. A
  // null handle sends nothing; a failure to send is not reported.
  void emit(const shell::AppHandle& app) const;
};

// "branch-switched": the chat's active path after another sibling was chosen.
struct BranchSwitched {
  static constexpr std::string_view event_name = "branch-switched";
  std::string chat_id;
  std::string current_leaf_id;
  SiblingMap sibling_map;
  std::uint64_t checkpoint_count = 0;
  std::vector<std::string> active_path_ids;

  static constexpr std::string_view json_name = "BranchSwitched";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("chatId", &BranchSwitched::chat_id), field("currentLeafId", &BranchSwitched::current_leaf_id),
        field("siblingMap", &BranchSwitched::sibling_map), field("checkpointCount", &BranchSwitched::checkpoint_count),
        field("activePathIds", &BranchSwitched::active_path_ids)};
  }
};

// The lighter picture: the leaf, the path's ids and its sibling map, without message lists.
struct TreeMetadata {
  std::string chat_id;
  std::optional<std::string> current_leaf_id;
  std::uint64_t checkpoint_count = 0;
  std::vector<std::string> active_path_ids;
  std::optional<SiblingMap> sibling_map;

  static constexpr std::string_view json_name = "TreeMetadata";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("chatId", &TreeMetadata::chat_id), field("currentLeafId", &TreeMetadata::current_leaf_id),
                      field("checkpointCount", &TreeMetadata::checkpoint_count),
                      field("activePathIds", &TreeMetadata::active_path_ids),
                      field("siblingMap", &TreeMetadata::sibling_map).skip_if_absent()};
  }
  friend bool operator==(const TreeMetadata&, const TreeMetadata&) = default;
};

struct SendMessageResult {
  std::string user_msg_id;
  std::string ai_msg_id;

  static constexpr std::string_view json_name = "SendMessageResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("userMsgId", &SendMessageResult::user_msg_id),
                      field("aiMsgId", &SendMessageResult::ai_msg_id)};
  }
  friend bool operator==(const SendMessageResult&, const SendMessageResult&) = default;
};

struct RetryMessageResult {
  std::string ai_msg_id;

  static constexpr std::string_view json_name = "RetryMessageResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("aiMsgId", &RetryMessageResult::ai_msg_id)};
  }
  friend bool operator==(const RetryMessageResult&, const RetryMessageResult&) = default;
};

} // namespace morvane::commands::message_tree
