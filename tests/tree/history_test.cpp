// The conversation path of a chat read up the parent links: order, where a chain ends, the loop guard, the two
// caps, and how a stored row becomes a message.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/message_form.hpp"
#include "tree/history.hpp"
#include "tree_test_support.hpp"

namespace {

namespace history = morvane::commands::agent::history;
using history::PathMode;
using morvane::tree_test::TempDatabase;
using nlohmann::json;

std::vector<std::string> path_ids(TempDatabase& db, const char* chat, std::optional<std::string> leaf,
                                  PathMode mode = PathMode::request_window) {
  auto path = history::get_conversation_path(db.connection(), chat, leaf, mode);
  EXPECT_TRUE(path) << path.error().message;
  std::vector<std::string> ids;
  if (path)
    for (const auto& message : *path)
      ids.push_back(message.id);
  return ids;
}

// r - c - g, with the chat's leaf at g; a loop x <-> y; a chain whose top names a parent that does not exist;
// and a row of another chat that the first chat's chain points at.
void seed(TempDatabase& db) {
  db.insert_chat("chat", "g");
  db.insert_row("chat", "r", "user", std::nullopt, 1);
  db.insert_row("chat", "c", "assistant", "r", 2);
  db.insert_row("chat", "g", "user", "c", 3, 1, 1); // deleted checkpoint rows are returned too
  db.insert_row("chat", "x", "user", "y", 4);
  db.insert_row("chat", "y", "assistant", "x", 5);
  db.insert_row("chat", "orphan", "user", "gone", 6);
  db.insert_row("chat", "below", "assistant", "orphan", 7);
  db.insert_chat("other");
  db.insert_row("other", "foreign", "user", std::nullopt, 8);
  db.insert_row("chat", "crossing", "assistant", "foreign", 9);
  db.insert_chat("no-leaf");
}

TEST(ConversationPath, WalksUpTheParentLinksAndStopsWhereTheChainEnds) {
  TempDatabase db;
  seed(db);
  struct Case {
    const char* name;
    const char* chat;
    std::optional<std::string> leaf;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"current leaf, root first", "chat", std::nullopt, {"r", "c", "g"}},
      {"given leaf wins over the chat's", "chat", "c", {"r", "c"}},
      {"loop: each once, no error", "chat", "y", {"x", "y"}},
      {"parent that does not exist", "chat", "below", {"orphan", "below"}},
      {"parent in another chat", "chat", "crossing", {"crossing"}},
      {"leaf that does not exist", "chat", "nowhere", {}},
      {"null current leaf", "no-leaf", std::nullopt, {}},
      {"chat without a row", "missing", std::nullopt, {}},
  };
  for (const auto& test : cases)
    for (PathMode mode : {PathMode::request_window, PathMode::whole})
      EXPECT_EQ(path_ids(db, test.chat, test.leaf, mode), test.expected) << test.name;
}

TEST(ConversationPath, OnlyTheRequestWindowIsCappedAtTheNewestMessages) {
  TempDatabase db;
  db.insert_chat("long", "m599");
  for (int i = 0; i < 600; ++i)
    db.insert_row("long", "m" + std::to_string(i), "user",
                  i == 0 ? std::nullopt : std::optional<std::string>("m" + std::to_string(i - 1)), i);
  // A loop at the top of a long chain: the whole walk still ends.
  db.insert_chat("loop", "n699");
  for (int i = 0; i < 700; ++i)
    db.insert_row("loop", "n" + std::to_string(i), "user", "n" + std::to_string(i == 0 ? 699 : i - 1), i);

  auto capped = path_ids(db, "long", std::nullopt, PathMode::request_window);
  ASSERT_EQ(capped.size(), history::kRequestPathMessages);
  EXPECT_EQ(capped.front(), "m99");
  EXPECT_EQ(capped.back(), "m599");

  auto whole = path_ids(db, "long", std::nullopt, PathMode::whole);
  ASSERT_EQ(whole.size(), 600u);
  EXPECT_EQ(whole.front(), "m0");
  EXPECT_EQ(whole.back(), "m599");

  auto looped = path_ids(db, "loop", std::nullopt, PathMode::whole);
  ASSERT_EQ(looped.size(), 700u);
  EXPECT_EQ(looped.front(), "n0");
  EXPECT_EQ(path_ids(db, "loop", std::nullopt, PathMode::request_window).size(), 501u);
}

TEST(ConversationPath, BuildsEachMessageFromItsColumnsDataAndSubTables) {
  TempDatabase db;
  db.insert_chat("chat", "a");
  auto& connection = db.connection();
  // The timestamp column holds the text of a number; data is not JSON; promoted columns and a parts row.
  ASSERT_TRUE(connection.execute("INSERT INTO messages (id, chat_id, role, parentId, timestamp, is_deleted, "
                                 "is_summary, data, text, step, cost) VALUES ('u', 'chat', 'user', NULL, "
                                 "'1700000000123', 0, 0, 'not json', 'hello', 3, 0.5)"));
  ASSERT_TRUE(connection.execute("INSERT INTO messages (id, chat_id, role, parentId, timestamp, status, model, "
                                 "data, content) VALUES ('a', 'chat', 'assistant', 'u', '2024-05-01T10:00:00Z', "
                                 "'complete', 'col-model', ?, 'summary text')",
                                 std::string(R"({"status":"streaming","model":"m1","extra":[1,2]})")));
  auto parts = morvane::commands::database::write_sub_tables(
      connection, "a", json{{"parts", json::array({json{{"id", "call-1"}, {"functionCall", {{"name", "read"}}}}})}});
  ASSERT_TRUE(parts) << parts.error().message;

  auto path = history::get_conversation_path(connection, "chat", std::nullopt, PathMode::whole);
  ASSERT_TRUE(path) << path.error().message;
  ASSERT_EQ(path->size(), 2u);
  const auto& user = (*path)[0];
  EXPECT_EQ(user.timestamp, json(1700000000123));
  EXPECT_EQ(json(user.data), (json{{"text", "hello"}, {"step", 3}, {"cost", 0.5}, {"isEdited", false}}));
  EXPECT_FALSE(user.status);

  const auto& answer = (*path)[1];
  EXPECT_EQ(answer.parent_id, "u");
  EXPECT_EQ(answer.timestamp, json("2024-05-01T10:00:00Z"));
  // The record's own status and model stay empty; the stored ones come from data.
  EXPECT_FALSE(answer.status);
  EXPECT_FALSE(answer.model);
  EXPECT_EQ(answer.data.at("status"), "streaming");
  EXPECT_EQ(answer.data.at("model"), "m1");
  EXPECT_EQ(answer.data.at("content"), "summary text");
  ASSERT_TRUE(answer.data.count("parts"));
  EXPECT_EQ(answer.data.at("parts").at(0).at("functionCall").at("name"), "read");
}

TEST(ConversationPath, ADatabaseFailureIsReturnedAsItsText) {
  TempDatabase db;
  db.insert_chat("chat", "u");
  db.insert_row("chat", "u", "user", std::nullopt, 1);
  db.exec("ALTER TABLE messages RENAME COLUMN elapsed_time TO elapsed");
  auto path = history::get_conversation_path(db.connection(), "chat", std::nullopt, PathMode::whole);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().message.find("elapsed_time"), std::string::npos) << path.error().message;
}

} // namespace
