// The commands that add messages to a chat's tree: send, edit, retry and branch.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "storage/message_form.hpp"
#include "storage/message_load.hpp"
#include "tree/command_support.hpp"
#include "tree/commands.hpp"
#include "tree/message_tree.hpp"

namespace morvane::commands::message_tree {

using json = nlohmann::json;

namespace {

// A key that is absent, null or of another type gives none, so the typed get below is reached only
// for a real string and cannot throw a type error.
std::optional<std::string> string_value(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

// The writes that send and edit share once the user message's data is known: the user message, the assistant
// placeholder under it, the chat's leaf and its update time. `command` names the failing command in texts.
Result<SendMessageResult> insert_exchange(Connection& connection, std::string_view command, const std::string& chat_id,
                                          std::string user_id, const std::optional<std::string>& parent,
                                          std::int64_t now, std::int64_t step, const json& user,
                                          const std::optional<std::string>& model,
                                          const std::optional<std::string>& service_tier,
                                          const std::optional<std::string>& previous_interaction_id) {
  // The user row goes in before the placeholder, so the parent id the placeholder names is already
  // stored when it is written.
  MORVANE_TRY(insert_message(connection, {.chat_id = chat_id,
                                          .id = user_id,
                                          .role = "user",
                                          .parent_id = parent,
                                          .timestamp = now,
                                          .status = "complete",
                                          .data = user}));

  // Both rows carry the caller's step: the user row inside `user`, the placeholder through its own
  // data.
  std::string ai_id = generate_ai_msg_id();
  json placeholder = detail::placeholder_data(step, model, service_tier, previous_interaction_id);
  // The placeholder is stamped one millisecond after its question. Readers that order by timestamp
  // and then id would otherwise have to rank the two by their ids: with now = 1000 the question
  // has 1000 and the answer 1001.
  MORVANE_TRY(insert_message(connection, {.chat_id = chat_id,
                                          .id = ai_id,
                                          .role = "model",
                                          .parent_id = user_id,
                                          .timestamp = now + 1,
                                          .status = "processing",
                                          .model = model,
                                          .data = placeholder}));

  // The leaf moves to the placeholder, not to the user message, so the next plain send hangs under
  // this answer.
  MORVANE_TRY(update_chat_leaf(connection, chat_id, ai_id));
  if (auto stamped = connection.execute("UPDATE chats SET updatedAt = ? WHERE id = ?", now, chat_id); !stamped) {
    return fail("{}: failed to update chat updatedAt (chat_id={}): {}", command, chat_id, stamped.error().message);
  }
  // The ids are moved out only here, because the inserts and the leaf update above still read
  // them.
  return SendMessageResult{std::move(user_id), std::move(ai_id)};
}

} // namespace

namespace direct {

// Runs all its writes in one transaction callback and publishes the snapshot only once that has
// succeeded. With edit_message_id the new message becomes a sibling of the named one, under the
// same parent; without it, it goes under the chat's current leaf.
Result<SendMessageResult> send_message(Connection& connection, const shell::AppHandle& app,
                                       const SendMessageParams& params) {
  const std::string& chat_id = params.chat_id;
  auto created = detail::in_write_transaction(connection, [&]() -> Result<SendMessageResult> {
    // An empty parent is no error here: it is passed on as it is, and the new message becomes a
    // root.
    auto parent = MORVANE_TRY(params.edit_message_id ? detail::read_parent(connection, chat_id, *params.edit_message_id)
                                                     : read_current_leaf(connection, chat_id));

    // Only the exact mode "overwrite" removes the old subtree; with any other value or none it
    // stays as a branch beside the new message. The parent has been read above, so the new
    // message's place does not depend on rows this step changes.
    if (params.edit_message_id && params.edit_mode == "overwrite") {
      MORVANE_TRY(soft_delete_subtree(connection, chat_id, *params.edit_message_id));
      // This comes after the soft delete so that it works on the chat as the delete left it. A
      // failure leaves the callback before any new message is written.
      if (auto removed = delete_orphaned_checkpoints(connection, chat_id); !removed) {
        return fail("send_message: failed to delete orphaned summary checkpoints (chat_id={}): {}", chat_id,
                    removed.error().message);
      }
    }

    std::string user_id = generate_user_msg_id();
    std::int64_t now = time::unix_millis();
    // The count is taken before the insert, hence the + 1: a count of 2 gives step 3. It also
    // follows an overwrite's soft delete, so it is asked of the chat in that state.
    std::int64_t step = count_user_messages(connection, chat_id) + 1;

    json user = {{"text", params.text}, {"step", step}};
    // Optional keys are left out of the data when unset, not stored as null or false; an explicit
    // false for the nag flag is left out too.
    if (params.attachments)
      user["uiFiles"] = *params.attachments;
    if (params.is_task_nag == true)
      user["isTaskNag"] = true;
    return insert_exchange(connection, "send_message", chat_id, std::move(user_id), parent, now, step, user,
                           params.model, params.service_tier, params.previous_interaction_id);
  });
  if (!created)
    return created;
  // The rows are written by now, so an error from publishing does not mean that the message was
  // not added.
  MORVANE_TRY(detail::publish_snapshot(connection, app, chat_id));
  return created;
}

// Never rewrites the edited row's text. It inserts a new user message under the same parent,
// carrying over the old step and edit history, and a new answer placeholder below it.
Result<SendMessageResult> edit_message(Connection& connection, const shell::AppHandle& app,
                                       const EditMessageParams& params) {
  const std::string& chat_id = params.chat_id;
  const std::string& message_id = params.message_id;
  auto created = detail::in_write_transaction(connection, [&]() -> Result<SendMessageResult> {
    auto parent = MORVANE_TRY(detail::read_parent(connection, chat_id, message_id));

    // Both values are read before an overwrite touches the row. The inner block ends the
    // statement's life before the writes start.
    std::string old_text;
    std::int64_t step = 1;
    {
      auto statement =
          MORVANE_TRY(connection.prepare_cached("SELECT text, step FROM messages WHERE id = ? AND chat_id = ?"));
      statement.bind_all(message_id, chat_id);
      auto row = MORVANE_TRY(statement.step());
      // An id that is not in this chat fails the edit, unlike in retry_message, where a missing
      // row only leaves the step at 1.
      if (!row)
        return ::morvane::database::no_rows();
      auto text = MORVANE_TRY(statement.get_optional_text(0));
      auto stored_step = MORVANE_TRY(statement.get_optional_int64(1));
      // A NULL text becomes an empty one, which later adds no history entry; a NULL step becomes
      // 1.
      old_text = text.value_or("");
      step = stored_step.value_or(1);
    }

    // The history is taken from the old message's sub-tables. If there is none, or it is not an
    // array, the new message starts from an empty list.
    json old = json::object();
    database::read_sub_tables(connection, message_id, old, true);
    json history = json::array();
    if (auto it = old.find("editHistory"); it != old.end() && it->is_array())
      history = std::move(*it);

    if (params.mode == "overwrite") {
      MORVANE_TRY(soft_delete_subtree(connection, chat_id, message_id));
      if (auto removed = delete_orphaned_checkpoints(connection, chat_id); !removed) {
        return fail("edit_message: failed to delete orphaned summary checkpoints (chat_id={}): {}", chat_id,
                    removed.error().message);
      }
    }

    std::string user_id = generate_user_msg_id();
    std::int64_t now = time::unix_millis();
    // The replaced text goes to the end of the history: a history of [a] and an old text b give
    // [a, b]. Its editedAt is the moment of replacement, equal to the new message's own timestamp.
    if (!old_text.empty())
      history.push_back(json{{"text", old_text}, {"editedAt", now}});
    // The step is reused, not counted anew as in send_message: editing the message at step 2 of a
    // longer chat gives step 2 again, for the question and its placeholder alike.
    json user = {{"text", params.text}, {"step", step}, {"editHistory", std::move(history)}, {"isEdited", true}};
    return insert_exchange(connection, "edit_message", chat_id, std::move(user_id), parent, now, step, user,
                           params.model, params.service_tier, params.previous_interaction_id);
  });
  if (!created)
    return created;
  MORVANE_TRY(detail::publish_snapshot(connection, app, chat_id));
  return created;
}

// Adds a fresh answer placeholder beside the given message, under the same parent. The given
// message is neither changed nor deleted, so both answers remain as branches.
Result<RetryMessageResult> retry_message(Connection& connection, const shell::AppHandle& app, std::string_view chat_id,
                                         std::string_view message_id, const std::optional<std::string>& model,
                                         const std::optional<std::string>& service_tier,
                                         const std::optional<std::string>& previous_interaction_id) {
  auto created = detail::in_write_transaction(connection, [&]() -> Result<RetryMessageResult> {
    auto parent = MORVANE_TRY(detail::read_parent(connection, chat_id, message_id));
    // The new answer needs a message to stand under; without this check it would be inserted as a
    // root.
    if (!parent)
      return fail_text("Cannot retry: message has no parent (parentId is null)");

    // The new answer takes the retried message's step; 1 stands when the row is missing or its
    // step is NULL.
    std::int64_t step = 1;
    {
      auto statement = MORVANE_TRY(connection.prepare_cached("SELECT step FROM messages WHERE id = ? AND chat_id = ?"));
      statement.bind_all(message_id, chat_id);
      auto row = MORVANE_TRY(statement.step());
      if (row) {
        auto stored_step = MORVANE_TRY(statement.get_optional_int64(0));
        step = stored_step.value_or(1);
      }
    }

    std::string ai_id = generate_ai_msg_id();
    std::int64_t now = time::unix_millis();
    json placeholder = detail::placeholder_data(step, model, service_tier, previous_interaction_id);
    // Only one row is written, so it takes `now` itself and needs no offset to keep it behind a
    // question.
    MORVANE_TRY(insert_message(connection, {.chat_id = chat_id,
                                            .id = ai_id,
                                            .role = "model",
                                            .parent_id = parent,
                                            .timestamp = now,
                                            .status = "processing",
                                            .model = model,
                                            .data = placeholder}));
    // Moving the leaf puts the new answer on the active path in place of the one retried.
    MORVANE_TRY(update_chat_leaf(connection, chat_id, ai_id));
    return RetryMessageResult{std::move(ai_id)};
  });
  if (!created)
    return created;
  MORVANE_TRY(detail::publish_snapshot(connection, app, chat_id));
  return created;
}

// Copies a single message as a sibling of the original under a new id and makes the copy the leaf;
// the messages below the original are not copied. It answers with the published snapshot itself,
// not with the new id.
Result<TreeSnapshot> branch_from_message(Connection& connection, const shell::AppHandle& app, std::string_view chat_id,
                                         std::string_view message_id) {
  MORVANE_TRY(detail::in_write_transaction(connection, [&]() -> Result<void> {
    database::RowMessage source;
    {
      // Only the constant column list is formatted into the SQL, in the layout message_from_row
      // reads; the ids are bound as values.
      auto statement = MORVANE_TRY(connection.prepare_cached(
          fmt::format("SELECT {} FROM messages WHERE id = ? AND chat_id = ?", database::kMessageColumns)));
      statement.bind_all(message_id, chat_id);
      auto row = MORVANE_TRY(statement.step());
      if (!row)
        return ::morvane::database::no_rows();
      auto read = MORVANE_TRY(database::message_from_row(statement, false));
      source = std::move(read);
    }
    // Only the data is moved out; source.message is still needed below for the role and parent.
    json copy = std::move(source.data);
    // Status and model come from the stored JSON, as the message's writer put them there (a fresh placeholder
    // carries both); a message saved whole keeps them in columns only, and its copy has neither.
    std::optional<std::string> status = string_value(copy, "status");
    std::optional<std::string> model = string_value(copy, "model");
    // The sub-tables are merged in only after status and model have been read, so those two come
    // from the stored JSON alone.
    database::read_sub_tables(connection, message_id, copy, false);

    std::string copy_id = generate_branch_msg_id();
    std::int64_t now = time::unix_millis();
    // The copy starts without an edit record: the flag is removed, while a history array is
    // emptied in place, so its key stays. A message without the key does not gain one.
    copy.erase("isEdited");
    if (auto history = copy.find("editHistory"); history != copy.end() && history->is_array())
      *history = json::array();

    // The fresh timestamp places the copy at the moment of branching in time order, not next to
    // its source.
    MORVANE_TRY(insert_message(connection, {.chat_id = chat_id,
                                            .id = copy_id,
                                            .role = source.message.role,
                                            .parent_id = source.message.parent_id,
                                            .timestamp = now,
                                            .status = status,
                                            .model = model,
                                            .data = copy}));
    return update_chat_leaf(connection, chat_id, copy_id);
  }));
  return detail::publish_snapshot(connection, app, chat_id);
}

} // namespace direct

// The public versions take their arguments by value and lend them to the lambda by reference. That
// holds because the lambda's result is what is returned, so it has run before the arguments go
// away.
Result<SendMessageResult> send_message(const shell::AppHandle& app, SendMessageParams params) {
  return detail::with_connection([&](Connection& connection) { return direct::send_message(connection, app, params); });
}

Result<SendMessageResult> edit_message(const shell::AppHandle& app, EditMessageParams params) {
  return detail::with_connection([&](Connection& connection) { return direct::edit_message(connection, app, params); });
}

Result<RetryMessageResult> retry_message(const shell::AppHandle& app, std::string chat_id, std::string message_id,
                                         std::optional<std::string> model, std::optional<std::string> service_tier,
                                         std::optional<std::string> previous_interaction_id) {
  return detail::with_connection([&](Connection& connection) {
    return direct::retry_message(connection, app, chat_id, message_id, model, service_tier, previous_interaction_id);
  });
}

Result<TreeSnapshot> branch_from_message(const shell::AppHandle& app, std::string chat_id, std::string message_id) {
  return detail::with_connection(
      [&](Connection& connection) { return direct::branch_from_message(connection, app, chat_id, message_id); });
}

} // namespace morvane::commands::message_tree
