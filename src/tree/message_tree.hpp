#pragma once

// A chat's messages as a tree: every message names its parent (NULL for a root), the chat remembers one current
// leaf, and the conversation shown and sent to the model is the active path from the top down to that leaf.
// Edits, retries and branches add siblings instead of changing messages; deletion is soft and takes a whole
// subtree. Checkpoint rows (`is_summary` 1) carry the parent link through them but are never siblings, never on
// the active path and never taken as a leaf by a descent.
//
// These helpers work on a connection the caller holds and open no transaction: the tree commands wrap their
// writes in one, and so do the agent run's own writes (run_messages.hpp).
//
// Parent links come from the interface (a whole-chat save), so a stored tree may hold a cycle or name a parent
// that does not exist. Every walk here ends: the upward walk and the descents stop at the first repeated id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "storage/chat_records.hpp"
#include "storage/message_load.hpp"
#include "storage/sqlite.hpp"
#include "tree/tree_records.hpp"

namespace morvane::commands::message_tree {

// The most parent steps the upward walk takes above the leaf: a path holds at most this many + 1 messages.
inline constexpr int kMaxPathSteps = 500;

// New ids: "user-", "ai-" or "msg-" (branch copies), then the Unix time in milliseconds, "-" and a uniformly
// random unsigned 32-bit number, drawn from a thread-local generator seeded from the system's entropy source.
std::string generate_user_msg_id();
std::string generate_ai_msg_id();
std::string generate_branch_msg_id();

// The key siblings and descents are ordered by: an integer timestamp as it is (an unsigned one beyond the signed
// range gives 0), a text spelling a whole signed 64-bit decimal integer that number, anything else 0.
std::int64_t timestamp_key(const nlohmann::json& timestamp);

// The chat's live (`deleted` false) or soft-deleted messages, oldest first, each with its promoted values and
// stored step timings in its data map and without its heavy keys (`_dataLoaded` false). Sub-table arrays are
// not read. Fails with the storage layer's text, also for a row whose columns have unexpected kinds.
Result<std::vector<Message>> load_messages(Connection& connection, std::string_view chat_id, bool deleted);

// `load_messages` for writing the messages as text: their fixed fields appended to `messages`, the rest of each
// in the answer's element of the same place, with the same data maps when written.
Result<std::vector<database::RowText>> load_message_texts(Connection& connection, std::string_view chat_id,
                                                          bool deleted, std::vector<Message>& messages);

// Messages by id; points into the vector it was built from.
using MessageIndex = std::unordered_map<std::string_view, const Message*>;
MessageIndex index_by_id(const std::vector<Message>& messages);

// The active path from `leaf_id` upward over `live`, root first, checkpoint rows left out. Empty when the leaf
// is not live. Stops after kMaxPathSteps parent steps, at a parent that is not live, and at a repeated id.
std::vector<Message> active_path_over(const MessageIndex& live, std::string_view leaf_id);

// The active path of the chat: from `leaf_id`, or from the chat's current leaf when none is given (a chat
// without a row or leaf gives an empty path). Fails when the leaf or the live messages cannot be read.
Result<std::vector<Message>> compute_active_path(Connection& connection, std::string_view chat_id,
                                                 const std::optional<std::string>& leaf_id);

// The sibling map of `path` over the chat's `live` messages. Siblings are ordered by timestamp key, equal keys
// keeping the order of `live`.
SiblingMap compute_sibling_map(const std::vector<Message>& path, const std::vector<Message>& live);

// The leaf reached from `start_id` by always moving to the newest live, non-summary child among `live`
// (`start_id` itself when it has none). On a cycle the descent stops before the first repeated id, logs a
// warning and answers the last id reached.
std::string find_deepest_leaf(const MessageIndex& live, std::string_view start_id);

// The message and every message below it, in the order a depth-first walk reaches them; the first entry is always
// `message_id` (also when no row has it). Parent links that loop end the walk at the first repeated id.
Result<std::vector<std::string>> collect_subtree(Connection& connection, std::string_view chat_id,
                                                 std::string_view message_id);

// Marks the message and everything below it (earlier deleted parts and checkpoint rows included) deleted and
// answers their ids; the set always holds `message_id`, also when no row has it. Reading the children fails
// before anything is marked; the first failed mark ends with
// "soft_delete_subtree: failed to mark deleted (id=.., chat_id=..): <cause>".
Result<std::unordered_set<std::string>> soft_delete_subtree(Connection& connection, std::string_view chat_id,
                                                            std::string_view message_id);

// One message as `insert_message` stores it: its fixed columns and its data map.
struct NewMessage {
  std::string_view chat_id;
  std::string_view id;
  std::string_view role;
  std::optional<std::string> parent_id;
  std::int64_t timestamp = 0;
  std::optional<std::string> status;
  std::optional<std::string> model;
  bool is_deleted = false;
  bool is_summary = false;
  // Promoted values go to their columns, the arrays to their sub-tables and the rest to `data`.
  const nlohmann::json& data;
};

// Upserts one message row (all 23 columns, `chat_id` included, on an existing id) and replaces its sub-table
// rows from the arrays of the message's data map. File contents are stored as given.
// Fails with "insert_message: failed to INSERT into messages (id=.., chat_id=.., role=..): <cause>" or
// "insert_message: write_sub_tables failed (id=.., chat_id=..): <cause>" (the row then stays).
Result<void> insert_message(Connection& connection, const NewMessage& message);

// Points the chat's current leaf at `leaf_id` (NULL when none). A chat without a row is left alone.
// Fails with "update_chat_leaf: failed to update currentLeafId (chat_id=.., leaf_id=None|Some(\"..\")): <cause>".
Result<void> update_chat_leaf(Connection& connection, std::string_view chat_id,
                              const std::optional<std::string>& leaf_id);

// The live user messages of the whole chat, every branch; 0 on any failure.
std::int64_t count_user_messages(Connection& connection, std::string_view chat_id);

// The chat's `currentLeafId`: none for a chat without a row or with NULL. Fails with the storage layer's text.
Result<std::optional<std::string>> read_current_leaf(Connection& connection, std::string_view chat_id);

// Live checkpoint rows of `live` (summary flag exactly 1) whose parent is a message of `path`.
std::uint64_t count_checkpoints(const std::vector<Message>& path, const std::vector<Message>& live);

// Removes for good the checkpoint rows whose parent is no longer a live message of the chat (their sub-table
// rows go with them). Fails with the storage layer's text.
Result<void> delete_orphaned_checkpoints(Connection& connection, std::string_view chat_id);

} // namespace morvane::commands::message_tree
