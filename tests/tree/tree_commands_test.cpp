// What each writing command stores, and that a failing command leaves the chat as it was and sends nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/message_form.hpp"
#include "tree/commands.hpp"
#include "tree/message_tree.hpp"
#include "tree/run_messages.hpp"
#include "tree_events.hpp"
#include "tree_test_support.hpp"

namespace {

namespace tree = morvane::commands::message_tree;
namespace direct = morvane::commands::message_tree::direct;
namespace storage = morvane::commands::database;
using json = nlohmann::json;
using morvane::Result;
using morvane::database::Connection;
using morvane::tree_test::EventLog;
using morvane::tree_test::TempDatabase;

// One stored row as the tests look at it.
struct Row {
  // Empty for a root message, whose `parentId` is NULL.
  std::optional<std::string> parent;
  std::int64_t timestamp = 0;
  // Optional so that NULL and empty text stay apart: a placeholder's text is "", while a branched
  // copy can have no status at all.
  std::optional<std::string> role, status, model, text, previous_interaction_id, service_tier;
  std::optional<std::int64_t> step, is_edited;
  std::int64_t is_deleted = 0, is_summary = 0;
  // The parsed `data` column. It holds keys without a column of their own, such as `uiFiles`, and
  // for a new placeholder it repeats the status.
  json data;
};

// Looks a message up by id alone, deleted or not, so tests can also inspect rows that a command
// has marked as deleted.
Row row(Connection& connection, const std::string& id) {
  auto statement =
      connection.prepare("SELECT parentId, timestamp, role, status, model, text, previous_interaction_id, "
                         "service_tier, step, is_edited, is_deleted, is_summary, data FROM messages WHERE id = ?");
  // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns a `Row`.
  EXPECT_TRUE(statement);
  // Parameters are numbered from 1, but the result columns read below from 0, in the order of the
  // SELECT list. A column added in the middle of that list shifts the indexes after it.
  statement->bind(1, id);
  auto stepped = statement->step();
  // The first test catches a failed step, the second a step that worked but found no row.
  EXPECT_TRUE(stepped && *stepped) << "no row " << id;
  Row out;
  // The getter can fail as well as return NULL. `value_or` turns a failure into an empty field, so
  // both look the same to the tests.
  out.parent = statement->get_optional_text(0).value_or(std::nullopt);
  out.timestamp = statement->int64(1);
  out.role = statement->get_optional_text(2).value_or(std::nullopt);
  out.status = statement->get_optional_text(3).value_or(std::nullopt);
  out.model = statement->get_optional_text(4).value_or(std::nullopt);
  out.text = statement->get_optional_text(5).value_or(std::nullopt);
  out.previous_interaction_id = statement->get_optional_text(6).value_or(std::nullopt);
  out.service_tier = statement->get_optional_text(7).value_or(std::nullopt);
  out.step = statement->get_optional_int64(8).value_or(std::nullopt);
  out.is_edited = statement->get_optional_int64(9).value_or(std::nullopt);
  out.is_deleted = statement->int64(10);
  out.is_summary = statement->int64(11);
  out.data = json::parse(statement->text(12));
  return out;
}

// Collects what is stored outside the message row, such as `editHistory`, by letting the storage
// reader fill an empty object. A key is absent when the message has no such entries, which the
// tests check with `contains`.
json sub_tables(Connection& connection, const std::string& id) {
  json data = json::object();
  storage::read_sub_tables(connection, id, data, false);
  return data;
}

// Gives the next message a later clock reading. A placeholder is stamped one past its user
// message, so two sends without a gap could get equal or overlapping timestamps.
void pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
}

// --- send ------------------------------------------------------------------------------------------------------

struct SendCase {
  const char* name;
  tree::SendMessageParams params;
  std::optional<json> ui_files; // the user message's "uiFiles", absent when nullopt
  // Whether the `isTaskNag` key exists, not what it holds: a flag given as false leaves no key,
  // just like a flag that was not given.
  bool task_nag;
};

void PrintTo(const SendCase& c, std::ostream* os) {
  *os << c.name;
}

class SendMessage : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendMessage, StoresTheUserTurnAndItsPlaceholderAndMovesTheLeaf) {
  const SendCase& c = GetParam();
  TempDatabase db;
  db.insert_chat("c");
  // The default-made handle is enough here because this test looks at the returned ids and the
  // database. Events are checked in `CommandFailure`.
  auto sent = direct::send_message(db.connection(), {}, c.params);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_TRUE(sent->user_msg_id.starts_with("user-"));
  EXPECT_TRUE(sent->ai_msg_id.starts_with("ai-"));

  // Reads the row back from the database, so the checks cover what was stored and not just what
  // the command returned.
  Row user = row(db.connection(), sent->user_msg_id);
  EXPECT_EQ(user.parent, std::nullopt) << "the first message of a chat is a root";
  EXPECT_EQ(user.role, "user");
  EXPECT_EQ(user.status, "complete");
  EXPECT_EQ(user.text, c.params.text);
  EXPECT_EQ(user.step, 1);
  // Presence is checked apart from the value because an empty attachment list is still stored, as
  // an empty array, while no list gives no key.
  EXPECT_EQ(user.data.contains("uiFiles"), c.ui_files.has_value());
  if (c.ui_files) {
    EXPECT_EQ(user.data["uiFiles"], *c.ui_files);
  }
  EXPECT_EQ(user.data.contains("isTaskNag"), c.task_nag);

  Row ai = row(db.connection(), sent->ai_msg_id);
  EXPECT_EQ(ai.parent, sent->user_msg_id);
  EXPECT_EQ(ai.role, "model");
  // One past the user message, so sorting by time puts the answer after its question.
  EXPECT_EQ(ai.timestamp, user.timestamp + 1);
  // The status is written twice, to the column and into `data`, and both must agree. `state_of`
  // further down reads the one in `data`.
  EXPECT_EQ(ai.status, "processing");
  EXPECT_EQ(ai.data["status"], "processing");
  EXPECT_EQ(ai.text, "");
  EXPECT_EQ(ai.step, 1);
  EXPECT_EQ(ai.model, c.params.model);
  // A model that was not given must leave no key in `data`, rather than a key holding null.
  EXPECT_EQ(ai.data.contains("model"), c.params.model.has_value());
  EXPECT_EQ(ai.service_tier, c.params.service_tier);
  EXPECT_EQ(ai.previous_interaction_id, c.params.previous_interaction_id);

  // The leaf is the placeholder and not the user message, which is why the next send hangs below
  // the answer.
  EXPECT_EQ(db.query_text("SELECT currentLeafId FROM chats WHERE id = ?", "c"), sent->ai_msg_id);
  // The chat takes the user message's time, not the placeholder's, which is one higher.
  EXPECT_EQ(db.query_int("SELECT updatedAt FROM chats WHERE id = ?", "c"), user.timestamp);

  // The next turn hangs below the placeholder and counts on.
  pause();
  // Without an edited id the parent comes from the chat's current leaf. One live user message
  // exists by now, so the new step is 1 + 1 = 2.
  auto next = direct::send_message(db.connection(), {}, tree::SendMessageParams{.chat_id = "c", .text = "again"});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(row(db.connection(), next->user_msg_id).parent, sent->ai_msg_id);
  EXPECT_EQ(row(db.connection(), next->ai_msg_id).step, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendMessage,
    ::testing::Values(SendCase{"plain", tree::SendMessageParams{.chat_id = "c", .text = "hi"}, std::nullopt, false},
                      SendCase{"everything given",
                               tree::SendMessageParams{.chat_id = "c",
                                                       .text = "",
                                                       .attachments = std::vector<json>{},
                                                       .model = "model-a",
                                                       .service_tier = "flex",
                                                       .previous_interaction_id = "int-9",
                                                       .is_task_nag = true},
                               json::array(), true},
                      SendCase{"task nag false",
                               tree::SendMessageParams{.chat_id = "c",
                                                       .text = "x",
                                                       .attachments = std::vector<json>{json{{"name", "a.txt"}}},
                                                       .is_task_nag = false},
                               json::array({{{"name", "a.txt"}}}), false}),
    [](const auto& info) {
      // GoogleTest accepts just letters, digits and underscores in a test name, so "task nag
      // false" becomes "task_nag_false".
      std::string name = info.param.name;
      for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
          c = '_';
      return name;
    });

TEST(SendMessage, EditKeysBranchOrOverwriteAndTheStepCountsLiveUserMessages) {
  TempDatabase db;
  db.insert_chat("c");
  // Fills in the chat id and waits before each send, so the calls below name only what matters to
  // them. As the lambda returns a value, it can use EXPECT but not ASSERT.
  auto send = [&](tree::SendMessageParams params) {
    pause();
    params.chat_id = "c";
    auto sent = direct::send_message(db.connection(), {}, params);
    EXPECT_TRUE(sent) << sent.error().message;
    return *sent;
  };
  // Three plain sends build one chain, with each user message below the answer before it.
  auto first = send({.text = "one"});
  auto second = send({.text = "two"});
  auto third = send({.text = "three"});
  // A checkpoint row under the second answer. Its role is "model", so it does not add to the step
  // count, and it lies inside the subtree that the overwrite below removes.
  ASSERT_TRUE(tree::insert_message(db.connection(), {.chat_id = "c",
                                                     .id = "summary-1",
                                                     .role = "model",
                                                     .parent_id = second.ai_msg_id,
                                                     .timestamp = 5,
                                                     .is_summary = true,
                                                     .data = json::object()}));

  // Beside the edited message, nothing deleted; the step is the count of live user messages + 1.
  auto branched = send({.text = "two again", .edit_message_id = second.user_msg_id, .edit_mode = "branch"});
  // The new message takes the parent of the edited one, here the first answer, and so becomes its
  // sibling instead of following the current leaf.
  EXPECT_EQ(row(db.connection(), branched.user_msg_id).parent, first.ai_msg_id);
  // The live user messages are "one", "two" and "three", so the step is 3 + 1 = 4, although the
  // message sits at the second level of the tree.
  EXPECT_EQ(row(db.connection(), branched.user_msg_id).step, 4);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages WHERE chat_id = ? AND is_deleted = 1", "c"), 0);

  // Overwrite: the edited message's subtree goes (the checkpoint row for good) before the step is counted.
  auto overwritten = send({.text = "two, last", .edit_message_id = second.user_msg_id, .edit_mode = "overwrite"});
  EXPECT_EQ(row(db.connection(), overwritten.user_msg_id).parent, first.ai_msg_id);
  // Four user messages were live. Overwriting takes away "two" and "three", leaving "one" and "two
  // again", so the step is 2 + 1 = 3. Counting before the removal would give 5.
  EXPECT_EQ(row(db.connection(), overwritten.user_msg_id).step, 3);
  // Ordinary messages stay in the table with the deleted mark set, so their rows can still be read
  // here.
  for (const auto& id : {second.user_msg_id, second.ai_msg_id, third.user_msg_id, third.ai_msg_id})
    EXPECT_EQ(row(db.connection(), id).is_deleted, 1) << id;
  // The checkpoint's row must be gone altogether, so this counts rows without looking at the mark.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages WHERE id = ?", "summary-1"), 0);

  // An edited id the chat does not hold gives no parent: a new root.
  auto rooted = send({.text = "root", .edit_message_id = "nope", .edit_mode = "overwrite"});
  // The unknown id does not fall back to the current leaf, which would have made this an ordinary
  // next turn.
  EXPECT_EQ(row(db.connection(), rooted.user_msg_id).parent, std::nullopt);
}

// --- edit and retry --------------------------------------------------------------------------------------------

TEST(EditMessage, CopiesTheMessageWithItsHistoryOldestFirstAndNothingElse) {
  TempDatabase db;
  // The chat starts with update time 7, so the check near the end shows that the edit moved it.
  db.insert_chat("c", std::nullopt, 7);
  auto sent = direct::send_message(
      db.connection(), {},
      tree::SendMessageParams{
          .chat_id = "c", .text = "one", .attachments = std::vector<json>{json{{"name", "a"}}}, .is_task_nag = true});
  ASSERT_TRUE(sent);
  // Every edit uses branch mode, so the earlier versions stay live and can be compared with the
  // copy.
  auto edit = [&](const std::string& id, const char* text) {
    pause();
    auto edited = direct::edit_message(
        db.connection(), {},
        tree::EditMessageParams{.chat_id = "c", .message_id = id, .text = text, .mode = "branch", .model = "model-b"});
    EXPECT_TRUE(edited) << edited.error().message;
    return *edited;
  };
  // The second edit starts from the first edit's copy, not from the original, so the history has
  // to be carried along from copy to copy.
  auto first = edit(sent->user_msg_id, "two");
  auto second = edit(first.user_msg_id, "three");

  Row copy = row(db.connection(), second.user_msg_id);
  EXPECT_EQ(copy.text, "three");
  // The step comes from the edited message. Counting as a send does would give 3, because both
  // earlier versions are still live.
  EXPECT_EQ(copy.step, 1);
  EXPECT_EQ(copy.is_edited, 1);
  EXPECT_EQ(copy.parent, std::nullopt);
  EXPECT_EQ(copy.data, json::object()) << "attachments and the task-nag flag stay with the old message";
  // The history is read from the sub-tables, since the check above requires the copy's `data` to
  // be empty.
  json history = sub_tables(db.connection(), second.user_msg_id)["editHistory"];
  // "one" was carried over from the first copy and "two" was added by the second edit. The copy's
  // own text "three" is not part of its history.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["text"], "one");
  EXPECT_EQ(history[1]["text"], "two");
  // An entry's time is when its text was replaced, so the newest entry shares the timestamp of the
  // copy that replaced it.
  EXPECT_EQ(history[1]["editedAt"], copy.timestamp);
  // The history goes to the new copy; the edited message itself gets none.
  EXPECT_EQ(sub_tables(db.connection(), sent->user_msg_id).contains("editHistory"), false);

  Row placeholder = row(db.connection(), second.ai_msg_id);
  EXPECT_EQ(placeholder.parent, second.user_msg_id);
  EXPECT_EQ(placeholder.timestamp, copy.timestamp + 1);
  EXPECT_EQ(placeholder.model, "model-b");
  EXPECT_EQ(db.query_int("SELECT updatedAt FROM chats WHERE id = ?", "c"), copy.timestamp);

  // An empty old text adds no entry.
  db.insert_row("c", "empty", "user", std::nullopt, 10, 0, 0, "");
  auto from_empty = edit("empty", "now something");
  EXPECT_FALSE(sub_tables(db.connection(), from_empty.user_msg_id).contains("editHistory"));
}

TEST(RetryMessage, AddsANewestSiblingAnswerAndLeavesTheUpdateTime) {
  TempDatabase db;
  db.insert_chat("c");
  db.insert_row("c", "u", "user", std::nullopt, 100);
  db.insert_row("c", "a", "model", "u", 101);
  // Both values are chosen to stand out: the chat has one user message, so a step of 6 can only
  // come from the old answer, and 55 shows whether the update time was touched.
  db.exec("UPDATE messages SET step = 6 WHERE id = 'a'; UPDATE chats SET updatedAt = 55 WHERE id = 'c'");
  auto retried = direct::retry_message(db.connection(), {}, "c", "a", "model-c", "priority", "int-1");
  ASSERT_TRUE(retried) << retried.error().message;
  Row answer = row(db.connection(), retried->ai_msg_id);
  // The new answer hangs below the old answer's parent, not below the old answer. That is why
  // retrying a root fails in the table further down.
  EXPECT_EQ(answer.parent, "u");
  EXPECT_EQ(answer.step, 6);
  EXPECT_EQ(answer.status, "processing");
  EXPECT_EQ(answer.model, "model-c");
  EXPECT_EQ(answer.service_tier, "priority");
  EXPECT_EQ(answer.previous_interaction_id, "int-1");
  // Retrying keeps the old answer live, so the user can switch back to it.
  EXPECT_EQ(row(db.connection(), "a").is_deleted, 0);
  EXPECT_EQ(db.query_int("SELECT updatedAt FROM chats WHERE id = ?", "c"), 55);
  EXPECT_EQ(db.query_text("SELECT currentLeafId FROM chats WHERE id = ?", "c"), retried->ai_msg_id);
}

// --- branch ----------------------------------------------------------------------------------------------------

TEST(BranchFromMessage, CopiesTheMessageAndItsArraysButNotItsEditHistory) {
  TempDatabase db;
  db.insert_chat("c", std::nullopt, 42);
  db.insert_row("c", "u", "user", std::nullopt, 100);
  // Holds each kind of content a branch must treat differently: values with columns, values kept
  // in `data`, arrays kept in sub-tables, and the edit marks that must not be copied.
  json source = {{"id", "a"},
                 {"role", "model"},
                 {"parentId", "u"},
                 {"timestamp", 101},
                 {"status", "complete"},
                 {"model", "model-a"},
                 {"text", "answer"},
                 {"step", 3},
                 {"isEdited", true},
                 {"usage", {{"input", 5}}},
                 {"uiFiles", json::array({{{"name", "f.txt"}}})},
                 {"thoughts", json::array({{{"turn", 0}, {"text", "hm"}}})},
                 {"textBoundaries", json::array({{{"turn", 0}, {"len", 6}}})},
                 {"parts", json::array({{{"turn", 0}, {"userInterjection", "stop"}}})},
                 {"logs", json::array({{{"turn", 0}, {"type", "note"}, {"text", "done"}}})},
                 {"editHistory", json::array({{{"text", "old"}, {"editedAt", 9}}})}};
  // Saves the message whole, splitting it into columns, `data` and sub-tables. Its `status` and
  // `model` do not go into `data`, which the checks on the copy rely on.
  ASSERT_TRUE(storage::internal_put_message(db.connection(), "c", source));

  auto snapshot = direct::branch_from_message(db.connection(), {}, "c", "a");
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  // The copy's id is known only through the snapshot's leaf, so without a leaf the test cannot go
  // on.
  ASSERT_TRUE(snapshot->current_leaf_id);
  std::string copy_id = *snapshot->current_leaf_id;
  EXPECT_TRUE(copy_id.starts_with("msg-"));
  // The siblings are listed with the original first and the copy after it.
  EXPECT_EQ(snapshot->sibling_map->at(copy_id).siblings, (std::vector<std::string>{"a", copy_id}));

  Row copy = row(db.connection(), copy_id);
  EXPECT_EQ(copy.role, "model");
  EXPECT_EQ(copy.parent, "u");
  EXPECT_EQ(copy.text, "answer");
  EXPECT_EQ(copy.step, 3);
  // The mark is left NULL, not set to 0, although the source was marked as edited.
  EXPECT_EQ(copy.is_edited, std::nullopt);
  EXPECT_EQ(copy.data["usage"], source["usage"]);
  EXPECT_EQ(copy.data["uiFiles"], source["uiFiles"]);
  // A message saved whole keeps status and model in their columns only, so the copy has neither.
  EXPECT_EQ(copy.status, std::nullopt);
  EXPECT_EQ(copy.model, std::nullopt);
  json copied = sub_tables(db.connection(), copy_id);
  json original = sub_tables(db.connection(), "a");
  EXPECT_FALSE(copied.contains("editHistory"));
  // With the history taken out, comparing the two objects covers thoughts, text boundaries, parts
  // and logs in one check. It would also catch an array kind that the copy lost or gained.
  original.erase("editHistory");
  EXPECT_EQ(copied, original);
  // Branching moves the leaf but, like a retry and unlike an edit, leaves the update time alone.
  EXPECT_EQ(db.query_int("SELECT updatedAt FROM chats WHERE id = ?", "c"), 42);

  // A deleted checkpoint row gives an ordinary live copy.
  db.insert_row("c", "s", "model", "a", 102, 1, 1, "summary");
  auto from_summary = direct::branch_from_message(db.connection(), {}, "c", "s");
  ASSERT_TRUE(from_summary) << from_summary.error().message;
  Row summary_copy = row(db.connection(), *from_summary->current_leaf_id);
  // Neither mark is inherited. A copy that kept them would make the chat's leaf a deleted
  // checkpoint.
  EXPECT_EQ(summary_copy.is_deleted, 0);
  EXPECT_EQ(summary_copy.is_summary, 0);
  EXPECT_EQ(summary_copy.text, "summary");
}

// --- failures --------------------------------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  const char* setup; // extra SQL: triggers that refuse a write
  // Returns `Result<void>` so that commands with different result types fit in one table.
  std::function<Result<void>(Connection&, const morvane::shell::AppHandle&)> act;
  // The whole message must match, so literal parentheses are escaped, and generated ids are
  // matched as digits, as in `ai-\d+-\d+`.
  const char* error; // a regular expression the whole text matches
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

// Keeps the error of a command's result and discards its value.
template <class T> Result<void> drop_value(Result<T> result) {
  if (!result)
    return tl::unexpected(result.error());
  return {};
}

// The chat "c": u1 a1 u2 a2 from two sends, a checkpoint row under a2, and a chat "other" with one message.
void fixture(TempDatabase& db) {
  db.insert_chat("c");
  // A second chat whose message exists but belongs elsewhere, for the case that asks for it
  // through "c".
  db.insert_chat("other");
  db.insert_row("c", "u1", "user", std::nullopt, 100, 0, 0, "one");
  db.insert_row("c", "a1", "model", "u1", 101);
  db.insert_row("c", "u2", "user", "a1", 102, 0, 0, "two");
  db.insert_row("c", "a2", "model", "u2", 103);
  // The last two numbers are the deleted and the summary mark: this checkpoint is live. Deleting
  // `a2` or overwriting `u2` has to remove it for good.
  db.insert_row("c", "s2", "model", "a2", 104, 0, 1);
  db.insert_row("other", "o1", "user", std::nullopt, 100);
  // The leaf is the answer and not the checkpoint below it. The fixed update time of 9 makes a
  // changed one show up in `state_of`.
  db.exec("UPDATE chats SET currentLeafId = 'a2', updatedAt = 9 WHERE id = 'c'");
}

// Everything a command could have changed.
std::string state_of(Connection& connection) {
  std::string out;
  // Each row becomes one string, such as "s2:0:1:a2:" followed by its status. `||` with a NULL
  // operand gives NULL, so without IFNULL a root would lose its whole entry. The fixed order makes
  // two states comparable as text.
  auto messages = connection.prepare("SELECT id || ':' || is_deleted || ':' || is_summary || ':' || "
                                     "IFNULL(parentId, '-') || ':' || IFNULL(json_extract(data, '$.status'), '-') "
                                     "FROM messages ORDER BY id");
  // An error while stepping ends the loop just as the last row does.
  while (messages->step().value_or(false))
    out += messages->text(0) + " ";
  auto chats = connection.prepare("SELECT id || ':' || IFNULL(currentLeafId, '-') || ':' || updatedAt || ':' || "
                                  "IFNULL(lastInteractionId, '-') FROM chats ORDER BY id");
  while (chats->step().value_or(false))
    out += chats->text(0) + " ";
  return out;
}

class CommandFailure : public ::testing::TestWithParam<FailureCase> {
protected:
  // One application for all cases: starting one per case would dominate the run time.
  static void SetUpTestSuite() { log_ = std::make_unique<EventLog>(); }
  static void TearDownTestSuite() { log_.reset(); }
  // Shared by all cases of the suite, so each test must empty it before acting.
  static EventLog& events() { return *log_; }

private:
  static inline std::unique_ptr<EventLog> log_;
};

TEST_P(CommandFailure, LeavesTheChatAsItWasAndSendsNothing) {
  const FailureCase& c = GetParam();
  TempDatabase db;
  fixture(db);
  if (*c.setup)
    db.exec(c.setup);
  // Drops whatever an earlier case or the setup left in the shared log, so that the last check
  // sees this command's events alone.
  events().take();
  // Taken after the setup SQL, which may itself change rows, as the restore case does.
  std::string before = state_of(db.connection());

  auto acted = c.act(db.connection(), events().app());
  // Ends the test on success, since the next line reads an error that would not exist.
  ASSERT_FALSE(acted) << "the command succeeded";
  EXPECT_TRUE(std::regex_match(acted.error().message, std::regex(c.error))) << acted.error().message;
  EXPECT_EQ(state_of(db.connection()), before);
  // The state above is read through the same connection, which would also see uncommitted changes.
  // This check makes sure the command closed its transaction.
  EXPECT_FALSE(db.connection().in_transaction());
  // Reading the names waits for a marker event sent after the command, so an event still on its
  // way is caught too.
  EXPECT_EQ(events().take_names(), std::vector<std::string>{});
}

// Refuses only rows with the role "model", so the user message is accepted and the failure comes
// halfway through. In SQLite, RAISE(ABORT) undoes just the failing statement and leaves the
// transaction open, so the command must roll back the earlier writes itself.
constexpr const char* kRefuseModelInsert = "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.role = 'model' "
                                           "BEGIN SELECT RAISE(ABORT, 'placeholder refused'); END;";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandFailure,
    ::testing::Values(
        FailureCase{"send_placeholder_refused", kRefuseModelInsert,
                    [](Connection& c, const morvane::shell::AppHandle& app) {
                      // The user message is already inserted when the placeholder is refused, so
                      // it has to vanish again.
                      return drop_value(direct::send_message(c, app, {.chat_id = "c", .text = "hi"}));
                    },
                    R"(insert_message: failed to INSERT into messages \(id=ai-\d+-\d+, chat_id=c, role=model\): )"
                    R"(placeholder refused)"},
        FailureCase{"overwrite_undone_with_the_placeholder", kRefuseModelInsert,
                    [](Connection& c, const morvane::shell::AppHandle& app) {
                      // By the time of the refusal the subtree of `u2` has been marked deleted and
                      // the checkpoint `s2` removed. All of that must be undone along with the new
                      // user message.
                      return drop_value(direct::send_message(
                          c, app, {.chat_id = "c", .text = "hi", .edit_message_id = "u2", .edit_mode = "overwrite"}));
                    },
                    R"(insert_message: .* placeholder refused)"},
        FailureCase{"edit_update_time_refused",
                    "CREATE TRIGGER refuse BEFORE UPDATE OF updatedAt ON chats "
                    "BEGIN SELECT RAISE(ABORT, 'time refused'); END;",
                    [](Connection& c, const morvane::shell::AppHandle& app) {
                      // The trigger fires just for updates that name `updatedAt`, so the other
                      // writes of the edit are let through and have to be undone.
                      return drop_value(direct::edit_message(
                          c, app, {.chat_id = "c", .message_id = "u2", .text = "x", .mode = "overwrite"}));
                    },
                    R"(edit_message: failed to update chat updatedAt \(chat_id=c\): time refused)"},
        FailureCase{"delete_checkpoint_removal_refused",
                    "CREATE TRIGGER refuse BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'delete refused'); END;",
                    [](Connection& c, const morvane::shell::AppHandle& app) {
                      // Ordinary messages are marked by an UPDATE, which this trigger ignores. It
                      // is the DELETE of the checkpoint `s2` that fails, and the mark on `a2` must
                      // not remain.
                      return drop_value(direct::delete_message(c, app, "c", "a2"));
                    },
                    "delete refused"},
        FailureCase{"branch_leaf_refused",
                    "CREATE TRIGGER refuse BEFORE UPDATE OF currentLeafId ON chats "
                    "BEGIN SELECT RAISE(ABORT, 'leaf refused'); END;",
                    [](Connection& c, const morvane::shell::AppHandle& app) {
                      // The copy is accepted and the leaf update refused, so a copy that no leaf
                      // points to must not be left behind.
                      return drop_value(direct::branch_from_message(c, app, "c", "u2"));
                    },
                    R"(update_chat_leaf: failed to update currentLeafId \(chat_id=c, leaf_id=Some\("msg-\d+-\d+"\)\): )"
                    R"(leaf refused)"},
        FailureCase{"restore_refused",
                    "UPDATE messages SET is_deleted = 1 WHERE id IN ('u2', 'a2');"
                    "CREATE TRIGGER refuse BEFORE UPDATE OF is_deleted ON messages WHEN NEW.id = 'a2' "
                    "BEGIN SELECT RAISE(ABORT, 'restore refused'); END;",
                    [](Connection& c, const morvane::shell::AppHandle& app) {
                      // The command names `u2` but the trigger guards `a2`, so the case can fail
                      // only because restoring a message also restores what lies below it. `u2`
                      // must stay deleted as well.
                      return drop_value(direct::restore_message(c, app, "c", "u2"));
                    },
                    "restore refused"},
        FailureCase{"switch_unknown_message", "",
                    [](Connection& c, const morvane::shell::AppHandle& app) {
                      return drop_value(direct::switch_sibling(c, app, "c", "nope"));
                    },
                    "Message nope not found: Query returned no rows"},
        FailureCase{"retry_root", "",
                    [](Connection& c, const morvane::shell::AppHandle& app) {
                      // `u1` is a root, and a retry needs a parent to put the new answer under.
                      return drop_value(direct::retry_message(c, app, "c", "u1", {}, {}, {}));
                    },
                    R"(Cannot retry: message has no parent \(parentId is null\))"},
        FailureCase{"edit_unknown_message", "",
                    [](Connection& c, const morvane::shell::AppHandle& app) {
                      return drop_value(direct::edit_message(
                          c, app, {.chat_id = "c", .message_id = "nope", .text = "x", .mode = "overwrite"}));
                    },
                    "Query returned no rows"},
        FailureCase{"branch_from_another_chat", "",
                    [](Connection& c, const morvane::shell::AppHandle& app) {
                      // `o1` exists, but in the chat "other". The lookup must match the chat as
                      // well as the id, and so it reports no rows.
                      return drop_value(direct::branch_from_message(c, app, "c", "o1"));
                    },
                    "Query returned no rows"},
        // An agent run's launch: the earlier answer it closes comes back open with the rest.
        FailureCase{"launch_placeholder_refused", kRefuseModelInsert,
                    [](Connection& c, const morvane::shell::AppHandle&) {
                      // This function takes no application handle, so the lambda leaves that
                      // parameter unnamed.
                      return drop_value(tree::store_launch(c, {.chat_id = "c",
                                                               .old_answer_id = "a2",
                                                               .old_interaction_id = "interaction-9",
                                                               .text = "go on",
                                                               .model = "m"}));
                    },
                    R"(insert_message: .* placeholder refused)"},
        // A compression's visible message goes with the answer's move under it, or not at all.
        FailureCase{"insert_above_move_refused",
                    "CREATE TRIGGER refuse BEFORE UPDATE OF parentId ON messages "
                    "BEGIN SELECT RAISE(ABORT, 'move refused'); END;",
                    [](Connection& c, const morvane::shell::AppHandle&) {
                      // The result already is a `Result<void>`, so it is returned without
                      // `drop_value`. The insert of `v` does not fire the trigger; moving `a2`
                      // below it does.
                      const json data = {{"text", "summary"}};
                      return tree::insert_above(
                          c, {.chat_id = "c", .id = "v", .role = "model", .timestamp = 105, .data = data}, "a2");
                    },
                    "move refused"},
        FailureCase{"send_to_a_chat_without_a_row", "",
                    [](Connection& c, const morvane::shell::AppHandle& app) {
                      // Fails on the first insert, as `role=user` in the expected text shows.
                      // SQLite checks foreign keys only where the connection has them switched on,
                      // so this case depends on that setting too.
                      return drop_value(direct::send_message(c, app, {.chat_id = "ghost", .text = "hi"}));
                    },
                    R"(insert_message: failed to INSERT into messages \(id=user-\d+-\d+, chat_id=ghost, )"
                    R"(role=user\): FOREIGN KEY constraint failed)"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
