#pragma once

// The commands the interface uses on a chat's message tree.
//
// Reading: `get_tree_snapshot`, `get_tree_metadata`. Writing: `send_message`, `edit_message`, `retry_message`,
// `branch_from_message` add messages; `switch_sibling`, `delete_message`, `restore_message` move the leaf.
//
// Each writing command runs all its reads and writes in one IMMEDIATE transaction and commits before it reads the
// new tree and tells the interface: a failure anywhere leaves the chat as it was (no half-written turn, no
// "processing" placeholder without its leaf), and no event ever shows rows that were rolled back. After the
// commit, every command but `switch_sibling` sends the chat's TreeSnapshot as "tree-update"; `switch_sibling`
// sends the smaller "branch-switched". A failure to build the snapshot after the commit is the command's error
// and sends no event; the change stays.
//
// Each command comes under its own name (a pooled connection, for the command table) and in `direct`, on a
// connection the caller holds (tests, benchmarks); a null AppHandle sends no events.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "storage/sqlite.hpp"
#include "tree/message_tree_params.hpp"
#include "tree/tree_records.hpp"

namespace morvane::shell {
class AppHandle;
}

namespace morvane::commands::message_tree {

namespace direct {

Result<TreeSnapshot> get_tree_snapshot(Connection& connection, std::string_view chat_id);
Result<TreeMetadata> get_tree_metadata(Connection& connection, std::string_view chat_id);

// A user message under the current leaf (or beside `editMessageId`, its subtree soft-deleted first in the
// "overwrite" mode) and a "processing" placeholder under it, which becomes the leaf.
Result<SendMessageResult> send_message(Connection& connection, const shell::AppHandle& app,
                                       const SendMessageParams& params);
// A copy of the user message with the new text, the old text appended to its edit history, beside the old one,
// and a placeholder under it, which becomes the leaf. Fails with "Query returned no rows" for an unknown message.
Result<SendMessageResult> edit_message(Connection& connection, const shell::AppHandle& app,
                                       const EditMessageParams& params);
// A new placeholder beside the answer `message_id`, which becomes the leaf. Fails with
// "Cannot retry: message has no parent (parentId is null)" for a root or an unknown message.
Result<RetryMessageResult> retry_message(Connection& connection, const shell::AppHandle& app, std::string_view chat_id,
                                         std::string_view message_id, const std::optional<std::string>& model,
                                         const std::optional<std::string>& service_tier,
                                         const std::optional<std::string>& previous_interaction_id);
// The leaf moves to the end of the oldest live line below `message_id` (below its oldest answer for a user
// message); answers the new leaf id. Fails with "Message {id} not found: {cause}" for an unknown message.
Result<std::string> switch_sibling(Connection& connection, const shell::AppHandle& app, std::string_view chat_id,
                                   std::string_view message_id);
// Soft-deletes the message and its subtree; the leaf moves to the end of the newest line below the newest
// remaining sibling, else to the parent, else to none. Checkpoint rows left without a live parent are removed.
Result<TreeSnapshot> delete_message(Connection& connection, const shell::AppHandle& app, std::string_view chat_id,
                                    std::string_view message_id);
// Makes the message and its whole subtree live again; the leaf moves to a childless message of it.
Result<TreeSnapshot> restore_message(Connection& connection, const shell::AppHandle& app, std::string_view chat_id,
                                     std::string_view message_id);
// A copy of the message (new "msg-" id, no edit history, no edited flag, live, not a summary) as its newest
// sibling, which becomes the leaf.
Result<TreeSnapshot> branch_from_message(Connection& connection, const shell::AppHandle& app, std::string_view chat_id,
                                         std::string_view message_id);

} // namespace direct

// Written straight from the rows (TreeSnapshot::text_from_db).
Result<::morvane::json::Written<TreeSnapshot>> get_tree_snapshot(const shell::AppHandle& app, std::string chat_id);
Result<TreeMetadata> get_tree_metadata(const shell::AppHandle& app, std::string chat_id);
Result<SendMessageResult> send_message(const shell::AppHandle& app, SendMessageParams params);
Result<SendMessageResult> edit_message(const shell::AppHandle& app, EditMessageParams params);
Result<RetryMessageResult> retry_message(const shell::AppHandle& app, std::string chat_id, std::string message_id,
                                         std::optional<std::string> model, std::optional<std::string> service_tier,
                                         std::optional<std::string> previous_interaction_id);
Result<std::string> switch_sibling(const shell::AppHandle& app, std::string chat_id, std::string message_id);
Result<TreeSnapshot> delete_message(const shell::AppHandle& app, std::string chat_id, std::string message_id);
Result<TreeSnapshot> restore_message(const shell::AppHandle& app, std::string chat_id, std::string message_id);
Result<TreeSnapshot> branch_from_message(const shell::AppHandle& app, std::string chat_id, std::string message_id);

} // namespace morvane::commands::message_tree
