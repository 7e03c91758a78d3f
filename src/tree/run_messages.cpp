/*
 * Stores the messages of an agent run and links them into the chat's tree. For a launch,
 * `write_launch` does the writing inside the transaction opened by `store_launch`, which reads the
 * tree only after that has succeeded. Inside it the order matters, since each new row becomes the
 * parent of the next and the leaf moves last to the answer. The overloads without a connection
 * borrow one and hand over to the same code.
 */
#include "tree/run_messages.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "storage/database.hpp"
#include "storage/run_rows.hpp"
#include "tree/command_support.hpp"

namespace morvane::commands::message_tree {

namespace {

namespace run_rows = ::morvane::database::run_rows;
using json = nlohmann::json;

// Closes the earlier answer: status "complete" and, when given, its interaction id (also the chat's).
Result<void> close_old_answer(Connection& connection, const NewLaunch& launch) {
  auto text = run_rows::message_data(connection, *launch.old_answer_id, launch.chat_id);
  if (!text)
    return fail("Failed to query old message: {}", text.error().message);
  // The `false` turns exceptions off, so invalid JSON comes back as a discarded value. That is not
  // an object either, so one check catches both cases and `is_discarded` only picks the wording.
  auto data = json::parse(*text, nullptr, false);
  if (!data.is_object())
    return fail("Failed to parse old message data: {}", data.is_discarded() ? "invalid JSON" : "not an object");
  // Only these keys are set on the parsed object before it is written back whole, so the answer's
  // other data survives.
  data["status"] = "complete";
  if (launch.old_interaction_id)
    data["interactionId"] = *launch.old_interaction_id;
  if (auto updated = run_rows::set_message_data(connection, *launch.old_answer_id, launch.chat_id, data.dump());
      !updated)
    return fail("Failed to update old message: {}", updated.error().message);
  if (launch.old_interaction_id)
    if (auto updated = run_rows::set_chat_interaction_id(connection, launch.chat_id, *launch.old_interaction_id);
        !updated)
      return fail("Failed to update lastInteractionId: {}", updated.error().message);
  return {};
}

// `parent` starts as the chat's leaf and is replaced by the new user message's id when one is
// added.
struct Exchange {
  std::optional<std::string> parent;
  std::string answer_id;
};

Result<Exchange> write_launch(Connection& connection, const NewLaunch& launch) {
  // One clock reading serves the whole launch. If it is 1000, the user message gets 1000 and the
  // answer 1001, so ordering by timestamp keeps the question before its answer.
  const std::int64_t now = time::unix_millis();
  if (launch.old_answer_id)
    MORVANE_TRY(close_old_answer(connection, launch));
  Exchange exchange{MORVANE_TRY(read_current_leaf(connection, launch.chat_id)), {}};
  if (launch.user_message) {
    std::string user_id = generate_user_msg_id();
    // Counted before the insert, hence the + 1: after two earlier user messages this one is step
    // 3. The placeholder below counts after the insert, without adding, and so arrives at the same
    // 3.
    json data{{"text", launch.text}, {"step", count_user_messages(connection, launch.chat_id) + 1}};
    if (launch.attachments)
      data["uiFiles"] = *launch.attachments;
    if (launch.is_task_nag)
      data["isTaskNag"] = true;
    MORVANE_TRY(insert_message(connection, {.chat_id = launch.chat_id,
                                            .id = user_id,
                                            .role = "user",
                                            .parent_id = exchange.parent,
                                            .timestamp = now,
                                            .status = "complete",
                                            .data = data}));
    // Makes the answer a child of the new user message; the id is moved only now because the
    // insert above still needed it.
    exchange.parent = std::move(user_id);
  }
  exchange.answer_id = generate_ai_msg_id();
  const json placeholder = detail::placeholder_data(count_user_messages(connection, launch.chat_id), launch.model,
                                                    launch.service_tier, launch.previous_interaction_id);
  MORVANE_TRY(insert_message(connection, {.chat_id = launch.chat_id,
                                          .id = exchange.answer_id,
                                          .role = "model",
                                          .parent_id = exchange.parent,
                                          .timestamp = now + 1,
                                          .status = "processing",
                                          .model = launch.model,
                                          .data = placeholder}));
  // Pointing the leaf at the placeholder makes the next launch continue below this answer.
  MORVANE_TRY(update_chat_leaf(connection, launch.chat_id, exchange.answer_id));
  if (auto kept = run_rows::set_chat_choice(connection, launch.chat_id, launch.provider, launch.model); !kept)
    return fail("Failed to update the chat's provider and model: {}", kept.error().message);
  if (auto updated = run_rows::set_chat_updated_at(connection, launch.chat_id, now); !updated)
    return fail("Failed to update chat updatedAt: {}", updated.error().message);
  return exchange;
}

} // namespace

Result<Launched> store_launch(Connection& connection, const NewLaunch& launch) {
  auto exchange =
      MORVANE_TRY(detail::in_write_transaction(connection, [&] { return write_launch(connection, launch); }));
  auto snapshot = MORVANE_TRY(TreeSnapshot::from_db(connection, launch.chat_id));
  return Launched{std::move(exchange.parent), std::move(exchange.answer_id), std::move(snapshot)};
}

Result<Launched> store_launch(const NewLaunch& launch) {
  return detail::with_connection([&](Connection& connection) { return store_launch(connection, launch); });
}

Result<void> store_message(const NewMessage& message, const CancellationToken& token) {
  auto connection = MORVANE_TRY(::morvane::database::get_connection(token));
  return insert_message(*connection, message);
}

// Turns P → C into P → M → C. The child's parent is read before `set_message_parent` overwrites
// it, and the transaction keeps the new row and the moved link together.
Result<void> insert_above(Connection& connection, const NewMessage& message, std::string_view child_id) {
  return detail::in_write_transaction(connection, [&]() -> Result<void> {
    // A copy, because the caller's message is const and its parent has to be replaced.
    NewMessage placed = message;
    placed.parent_id = run_rows::message_parent(connection, message.chat_id, child_id).value_or(std::nullopt);
    MORVANE_TRY(insert_message(connection, placed));
    return run_rows::set_message_parent(connection, message.chat_id, child_id, message.id);
  });
}

Result<void> insert_above(const NewMessage& message, std::string_view child_id, const CancellationToken& token) {
  auto connection = MORVANE_TRY(::morvane::database::get_connection(token));
  return insert_above(*connection, message, child_id);
}

// The published snapshot is dropped here; callers learn only whether publishing failed.
Result<void> publish_chat_tree(const shell::AppHandle& app, std::string_view chat_id) {
  auto connection = MORVANE_TRY(::morvane::database::get_connection());
  MORVANE_TRY(detail::publish_snapshot(*connection, app, chat_id));
  return {};
}

} // namespace morvane::commands::message_tree
