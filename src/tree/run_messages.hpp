#pragma once

// The messages an agent run adds to its chat's tree: the exchange a launch starts, and the rows of a context
// compression. Each operation takes a connection from the process-wide pool and gives it back before it returns, so
// the run never holds one; one that writes more than one row does it in one IMMEDIATE transaction, so a failure or a
// program killed half-way leaves the chat as it was. The forms taking a connection do the same on the caller's.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "storage/sqlite.hpp"
#include "tree/message_tree.hpp"
#include "tree/tree_records.hpp"

namespace morvane::commands::message_tree {

// What a launch stores before its run starts.
struct NewLaunch {
  std::string_view chat_id;
  // An earlier answer, closed first: "status" "complete" in its data and, when given, its "interactionId" (then
  // also the chat's).
  std::optional<std::string> old_answer_id;
  std::optional<std::string> old_interaction_id;
  // Whether a user message goes before the answer; without one the answer goes below the chat's current leaf.
  bool user_message = true;
  // The user message's text, the files it shows ("uiFiles") and whether it follows up a task nag ("isTaskNag").
  std::string_view text;
  const std::vector<nlohmann::json>* attachments = nullptr;
  bool is_task_nag = false;
  // The answer's model, the tier its requests carry and the interaction it continues.
  std::string model;
  std::optional<std::string> service_tier;
  std::optional<std::string> previous_interaction_id;
  // The provider the run uses, kept with the chat with `model` (its stored one when none).
  std::optional<std::string> provider;
};

struct Launched {
  // What the answer went under: the new user message, or the chat's leaf when none was added (none in an empty
  // chat).
  std::optional<std::string> parent;
  std::string answer_id;
  // The chat's tree once the launch is stored.
  TreeSnapshot snapshot;
};

// Closes the earlier answer, adds the user message (numbered after the chat's others) and the answer's placeholder
// ("processing") under the chat's leaf, points the leaf at the placeholder, stamps the chat's change time and keeps
// the run's provider and model with the chat, in one transaction, then reads the tree. Fails with "Failed
// to query old message: {}", "Failed to parse old message data: {}", "Failed to update old message: {}", "Failed to
// update lastInteractionId: {}", "Failed to update chat updatedAt: {}", "Failed to update the chat's provider and
// model: {}" or the tree helpers' texts; a failed read of the tree after the commit fails too, with the launch stored.
Result<Launched> store_launch(Connection& connection, const NewLaunch& launch);
Result<Launched> store_launch(const NewLaunch& launch);

// `insert_message` on a connection of its own, waited for under `token`.
Result<void> store_message(const NewMessage& message, const CancellationToken& token);

// Stores `message` as the new parent of `child_id`: under the child's former parent (none when it has none or that
// cannot be read; `message.parent_id` is not used), with the child moved under it.
Result<void> insert_above(Connection& connection, const NewMessage& message, std::string_view child_id);
Result<void> insert_above(const NewMessage& message, std::string_view child_id, const CancellationToken& token);

// Reads the chat's tree on a connection of its own and sends it as "tree-update": an answer a run's end could not
// store, stored later, reaches every page.
Result<void> publish_chat_tree(const shell::AppHandle& app, std::string_view chat_id);

} // namespace morvane::commands::message_tree
