// Saving one message, the trash (soft delete, restore, purge) and recovery of answers left "processing".

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/answer_steps.hpp"
#include "storage/message_load.hpp"
#include "storage/message_save.hpp"
#include "storage_test_support.hpp"
#include "json/read.hpp"

namespace database = morvane::database;
namespace stored = morvane::commands::database;
using namespace morvane::storage_test;
using json = nlohmann::json;

namespace {

template <class T> T record(const char* text) {
  auto value = morvane::json::read_value<T>(json::parse(text));
  if (!value)
    throw std::runtime_error(value.error().message);
  return std::move(*value);
}

class SaveAndTrash : public ::testing::Test {
protected:
  void put(const char* message) {
    auto saved = stored::direct::put_message(connection_, chat_, record<stored::Message>(message));
    ASSERT_TRUE(saved) << saved.error().message;
  }

  std::string cli(const std::string& sql) { return run_sqlite_cli(folder_.path() / "app.db", sql); }

  TempFolder folder_;
  database::Connection connection_ = open_ready_database(folder_.path());
  stored::Chat chat_ = record<stored::Chat>(R"({"id":"c","title":"T","updatedAt":7})");
};

TEST_F(SaveAndTrash, MessageOfANewChatThenSoftDeleteRestoreAndPurge) {
  put(R"({"id":"u1","role":"user","timestamp":1,"text":"hi"})");
  put(R"({"id":"a1","role":"model","parentId":"u1","timestamp":2,"text":"hello","parts":[{"functionCall":{}}],
          "diagnostics":[{"step":1,"rawChunks":[{"x":1}],"timing":{"t":1}}]})");
  EXPECT_EQ(cli("SELECT id, title, updatedAt FROM chats; SELECT COUNT(*) FROM messages;"), "c|T|7\n2\n");

  // Soft delete: the message saved with its flag set keeps its sub-table and diagnostic rows.
  put(R"({"id":"a1","role":"model","parentId":"u1","timestamp":2,"text":"hello","isDeleted":1})");
  EXPECT_EQ(cli("SELECT id, is_deleted FROM messages ORDER BY id; SELECT COUNT(*) FROM message_parts; "
                "SELECT COUNT(*) FROM diagnostic_chunks;"),
            "a1|1\nu1|0\n1\n1\n");

  ASSERT_TRUE(stored::direct::restore_messages(connection_, "c", {}));
  ASSERT_TRUE(stored::direct::restore_messages(connection_, "other", {"a1"}));
  EXPECT_EQ(cli("SELECT is_deleted FROM messages WHERE id = 'a1';"), "1\n");
  ASSERT_TRUE(stored::direct::restore_messages(connection_, "c", {"a1", "missing"}));
  EXPECT_EQ(cli("SELECT is_deleted FROM messages WHERE id = 'a1';"), "0\n");

  // Purge, trash or not: the row, its sub-tables and its diagnostics go; another chat's id is left alone.
  ASSERT_TRUE(stored::direct::delete_messages_permanent(connection_, "other", {"a1"}));
  EXPECT_EQ(cli("SELECT COUNT(*) FROM messages;"), "2\n");
  ASSERT_TRUE(stored::direct::delete_messages_permanent(connection_, "c", {"a1"}));
  EXPECT_EQ(cli("SELECT group_concat(id) FROM messages; SELECT COUNT(*) FROM message_parts; "
                "SELECT COUNT(*) FROM diagnostic_chunks;"),
            "u1\n0\n0\n");
}

// Every page that followed a run saves its answer once it ended, as it reads it back with what it alone knows added;
// the second page reads it back after the first saved it. The answer keeps the status its run stored; a status the
// message names is stored.
TEST_F(SaveAndTrash, AnAnswerSavedByEachPageThatFollowedItsRunKeepsItsStatus) {
  insert_chat(connection_, "c");
  ASSERT_TRUE(connection_.execute_batch("INSERT INTO messages (id, chat_id, role, timestamp, status, data) VALUES "
                                        "('a1', 'c', 'model', 1, 'complete', '{\"status\":\"complete\"}')"));
  for (int page = 0; page < 2; ++page) {
    auto read = stored::direct::get_message_data(connection_, "c", "a1");
    ASSERT_TRUE(read) << read.error().message;
    json message = *read;
    message.erase("_dataLoaded");
    message.update({{"id", "a1"}, {"role", "model"}, {"timestamp", 2 + page}, {"usage", {{"total_tokens", 19}}}});
    put(message.dump().c_str());
    EXPECT_EQ(cli("SELECT status FROM messages WHERE id = 'a1';"), "complete\n") << "save " << page;
  }
  put(R"({"id":"a1","role":"model","timestamp":4,"status":"aborted"})");
  EXPECT_EQ(cli("SELECT status FROM messages WHERE id = 'a1';"), "aborted\n");
}

// What the page alone knows of a finished answer is added to it as the core stored it: the answer's text, steps,
// thoughts, boundaries and status stay as they were, the diagnostics go to their table, the cost and interaction id
// to their columns, the thoughts' turns are taken from the stored thoughts, and the chat is marked changed. An
// answer that is not stored is left alone.
TEST_F(SaveAndTrash, ThePagesAdditionsJoinTheStoredAnswerAndChangeNothingOfIt) {
  put(R"({"id":"a1","role":"model","timestamp":2,"status":"complete","text":"hello","model":"m",
          "parts":[{"id":"c1","functionCall":{"name":"read_file","args":{}},"turn":1},
                   {"id":"c1","functionResponse":{"id":"c1","name":"read_file","response":"hi"}}],
          "thoughts":[{"turn":1,"text":"a"},{"turn":3,"text":"b"}],"textBoundaries":[{"turn":1,"len":2}]})");
  const std::string before = cli("SELECT status, text, model FROM messages WHERE id = 'a1'; "
                                 "SELECT count(*) FROM message_parts; SELECT count(*) FROM message_thoughts;");
  auto additions = record<stored::AnswerAdditions>(R"({"thinkingMs":1500,"usage":{"total_tokens":19},
      "interactionId":"resp_9","request_cost_usd":0.25,"selectedProvider":"openrouter","selectedModel":"m2",
      "diagnostics":[{"step":1,"rawChunks":[{"usage":{"total_tokens":19}}],"requestPayload":{"model":"m"},
                      "timing":{"ms":4}}]})");
  auto added = stored::direct::add_answer_additions(connection_, "c", "a1", additions);
  ASSERT_TRUE(added) << added.error().message;

  EXPECT_EQ(cli("SELECT status, text, model FROM messages WHERE id = 'a1'; "
                "SELECT count(*) FROM message_parts; SELECT count(*) FROM message_thoughts;"),
            before);
  EXPECT_EQ(cli("SELECT interaction_id, cost, json_extract(data, '$.thinkingMs'), json_extract(data, '$.usage'), "
                "json_extract(data, '$.thoughtTurns') FROM messages WHERE id = 'a1';"),
            "resp_9|0.25|1500.0|{\"total_tokens\":19}|[1,3]\n");
  EXPECT_EQ(cli("SELECT step, chunks_json, request_payload_json IS NOT NULL, json_extract(timing_json, '$.ms') "
                "FROM diagnostic_chunks WHERE message_id = 'a1';"),
            "1.0|[{\"usage\":{\"total_tokens\":19}}]|1|4\n");
  EXPECT_EQ(cli("SELECT lastInteractionId, selectedProvider, selectedModel, updatedAt > 7 FROM chats;"),
            "resp_9|openrouter|m2|1\n");

  auto absent = stored::direct::add_answer_additions(connection_, "c", "gone", additions);
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_EQ(cli("SELECT count(*) FROM messages;"), "1\n");
}

TEST_F(SaveAndTrash, FailedMessageWriteLeavesNeitherChatNorMessage) {
  ASSERT_TRUE(connection_.execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON messages "
                                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto saved = stored::direct::put_message(connection_, chat_,
                                           record<stored::Message>(R"({"id":"u1","role":"user","timestamp":1})"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(cli("SELECT COUNT(*) FROM chats; SELECT COUNT(*) FROM messages;"), "0\n0\n");
}

TEST_F(SaveAndTrash, ClearingTheTrashOfEveryChat) {
  auto cleared = stored::direct::clear_all_deleted_messages(connection_);
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(*cleared, 0u);

  insert_chat(connection_, "d");
  put(R"({"id":"keep","role":"user","timestamp":1})");
  put(R"({"id":"t1","role":"user","timestamp":2,"is_deleted":1,"diagnostics":[{"step":1,"rawChunks":[1]}]})");
  put(R"({"id":"t2","role":"user","timestamp":3,"is_deleted":1,"logs":[{"text":"x"}]})");
  ASSERT_TRUE(connection_.execute_batch(
      "INSERT INTO messages (id, chat_id, role, timestamp, is_deleted) VALUES ('t3', 'd', 'user', 1, 1)"));
  cleared = stored::direct::clear_all_deleted_messages(connection_);
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(*cleared, 3u);
  EXPECT_EQ(cli("SELECT group_concat(id) FROM messages; SELECT COUNT(*) FROM diagnostic_chunks; "
                "SELECT COUNT(*) FROM message_logs;"),
            "keep\n0\n0\n");
  // The log was folded into the database file and truncated.
  EXPECT_EQ(std::filesystem::file_size(folder_.path() / "app.db-wal"), 0u);
}

TEST_F(SaveAndTrash, RecoveryAbortsOnlyMessagesWithoutALiveRun) {
  insert_chat(connection_, "c");
  ASSERT_TRUE(
      connection_.execute_batch("INSERT INTO messages (id, chat_id, role, timestamp, status, data) VALUES "
                                "('dead', 'c', 'model', 1, 'processing', '{\"status\":\"processing\",\"k\":1}'), "
                                "('live', 'c', 'model', 2, 'processing', '{\"status\":\"processing\"}'), "
                                "('broken', 'c', 'model', 3, 'processing', '{not json'), "
                                "('empty', 'c', 'model', 4, 'processing', NULL), "
                                "('done', 'c', 'model', 5, 'complete', '{\"status\":\"complete\"}')"));
  std::set<std::string> asked;
  stored::RunIsLive is_live = [&](std::string_view id) {
    asked.emplace(id);
    return id == "live";
  };
  auto changed = stored::direct::recover_stuck_messages(connection_, is_live);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, 3u);
  EXPECT_EQ(asked, (std::set<std::string>{"broken", "dead", "empty", "live"}));
  EXPECT_EQ(cli("SELECT id, status, quote(data) FROM messages ORDER BY timestamp;"),
            "dead|aborted|'{\"status\":\"aborted\",\"k\":1}'\n"
            "live|processing|'{\"status\":\"processing\"}'\n"
            "broken|aborted|'{not json'\n"
            "empty|aborted|NULL\n"
            "done|complete|'{\"status\":\"complete\"}'\n");

  // Once the run has ended, its message is recovered too; then nothing is left.
  changed = stored::direct::recover_stuck_messages(connection_, nullptr);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1u);
  changed = stored::direct::recover_stuck_messages(connection_, nullptr);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0u);
}

} // namespace

namespace {

// The steps of an answer still being written: each appended with what it added, read back as one message; the
// run's first step replaces what an earlier run of the message left; nothing is stored once the message no longer
// processes, unless it is the run's last step.
TEST(AnswerSteps, StepsAppendAndReadBackAsOneAnswer) {
  TempFolder folder;
  auto connection = open_ready_database(folder.path());
  insert_chat(connection, "c");
  ASSERT_TRUE(
      connection.execute_batch("INSERT INTO messages (id, chat_id, role, timestamp, status, data) "
                               "VALUES ('ai-1', 'c', 'model', 1, 'processing', '{\"status\":\"processing\"}')"));
  const json left = {{"parts", json::array({{{"userInterjection", "from an earlier run"}}})}};
  ASSERT_TRUE(stored::write_sub_tables(connection, "ai-1", left));

  const auto call = [](const std::string& id) {
    return json{{"id", id}, {"functionCall", {{"name", "t"}, {"args", "{}"}}}, {"textSnapshot", "Hi"}, {"turn", 1}};
  };
  const auto response = [](const std::string& id) {
    return json{{"id", id}, {"functionResponse", {{"id", id}, {"name", "t"}, {"response", "r-" + id}}}};
  };
  const json first_json = {{"parts", json::array({call("a"), call("b"), response("a")})},
                           {"thoughts", json::array({{{"turn", 1}, {"text", "why"}}})},
                           {"textBoundaries", json::array({{{"turn", 1}, {"len", 2}}, {{"turn", 1}, {"len", 2}}})}};
  const auto first = step_records(first_json);
  const auto second = step_records({{"parts", json::array({response("b")})}});
  database::answer_steps::Step step;
  step.message_id = "ai-1";
  step.text = "Hi";
  step.added = &first;
  step.first = true;
  ASSERT_EQ(database::answer_steps::append_step(connection, step), true);
  step = {};
  step.message_id = "ai-1";
  step.added = &second;
  step.start = {3, 1};
  ASSERT_EQ(database::answer_steps::append_step(connection, step), true);

  json message = load_message(connection, "c", "ai-1");
  EXPECT_EQ(message["text"], "Hi");
  EXPECT_EQ(message["parts"], json::array({call("a"), call("b"), response("a"), response("b")}));
  EXPECT_EQ(message["thoughts"], first_json["thoughts"]);
  EXPECT_EQ(message["textBoundaries"], json::array({{{"turn", 1}, {"len", 2}}}));

  // Finished or aborted meanwhile: a running step stores nothing, the run's last step still does.
  ASSERT_TRUE(connection.execute_batch("UPDATE messages SET status = 'aborted' WHERE id = 'ai-1'"));
  const json late_json = {{"parts", json::array({{{"userInterjection", "late"}}})}};
  const auto late = step_records(late_json);
  step.added = &late;
  step.start = {4, 1};
  EXPECT_EQ(database::answer_steps::append_step(connection, step), false);
  EXPECT_EQ(load_message(connection, "c", "ai-1")["parts"].size(), 4u);
  step.only_while_processing = false;
  EXPECT_EQ(database::answer_steps::append_step(connection, step), true);
  EXPECT_EQ(load_message(connection, "c", "ai-1")["parts"].back(), late_json["parts"][0]);
}

} // namespace
