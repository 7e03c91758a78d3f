// The checkpoint listing on seeded chats: order, snippets, compression keys, the parent's place on the active path,
// and rows the listing must step over.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_log.hpp"
#include "tree/checkpoints.hpp"
#include "tree_test_support.hpp"
#include "json/write.hpp"

namespace {

namespace checkpoints = morvane::commands::checkpoints;
using checkpoints::CheckpointInfo;
using morvane::test_support::CapturedLog;
using morvane::tree_test::TempDatabase;

// A summary row as the context compression would leave it (the compressor is not part of these tests).
void insert_summary(TempDatabase& db, const std::string& chat, const std::string& id,
                    const std::optional<std::string>& parent, std::int64_t timestamp, const std::string& content,
                    const std::string& data = "{}", int is_deleted = 0) {
  // Written with plain SQL so that a test can store what it likes: data is not checked and may be
  // no JSON at all, and an empty parent is bound as NULL.
  auto done = db.connection().execute("INSERT INTO messages (id, chat_id, role, parentId, timestamp, is_deleted, "
                                      "is_summary, data, content) VALUES (?, ?, 'system', ?, ?, ?, 1, ?, ?)",
                                      id, chat, parent, timestamp, is_deleted, data, content);
  ASSERT_TRUE(done) << done.error().message;
}

// A failed query is reported here and becomes an empty list, so callers can loop over the result
// without a check. The error text is only evaluated when the expectation fails.
std::vector<CheckpointInfo> list(TempDatabase& db, const char* chat) {
  auto listed = checkpoints::direct::get_all_checkpoints(db.connection(), chat);
  EXPECT_TRUE(listed) << listed.error().message;
  return listed ? *listed : std::vector<CheckpointInfo>{};
}

// u1 - a1 - u2 - a2 (the leaf), with a retried answer a1b beside a1 that holds a second line.
void seed_branching_chat(TempDatabase& db) {
  // The leaf makes u1, a1, u2 and a2 the active path; a1b shares the parent u1 but is not on it,
  // and it is marked deleted and has no text.
  db.insert_chat("c", "a2");
  db.insert_row("c", "u1", "user", std::nullopt, 1, 0, 0, "first question");
  db.insert_row("c", "a1", "assistant", "u1", 2, 0, 0, "first answer");
  db.insert_row("c", "a1b", "assistant", "u1", 3, 1, 0, "");
  db.insert_row("c", "u2", "user", "a1", 4, 0, 0, "second question");
  db.insert_row("c", "a2", "assistant", "u2", 5, 0, 0, "second answer");
}

// Summaries go in with timestamps 10, 20, 30 and 5 and must come out as 30, 20, 10 and 5, so
// insertion order cannot pass for the right order. The leaf is then moved and removed to show that
// the place on the path is worked out from the current leaf.
TEST(Checkpoints, ListsEverySummaryNewestFirstWithItsParentAndPlace) {
  TempDatabase db;
  seed_branching_chat(db);
  insert_summary(db, "c", "s-path", "a1", 10, "folded the first turn",
                 R"({"cumulative_evicted_turn_count": 3, "trigger_reason": "token_limit"})");
  // Three edge cases in one row: the summary is deleted but still listed, its data does not parse,
  // so both compression keys are null, and its empty content gives an empty snippet, not null.
  insert_summary(db, "c", "s-branch", "a1b", 20, "", "not json", 1);
  // The parent id has no message row: it is still reported, but role and text of the parent are
  // null. The data is valid JSON but an array, so it has no keys to read.
  insert_summary(db, "c", "s-orphan", "gone", 30, "orphan", R"([1, 2])");
  insert_summary(db, "c", "s-root", std::nullopt, 5, "root summary");
  // Rows of other chats and non-summary rows stay out.
  db.insert_chat("other");
  insert_summary(db, "other", "s-other", std::nullopt, 40, "elsewhere");

  // Comparing the serialized list pins the key names, their order and the explicit nulls along
  // with the values.
  std::string listed = morvane::json::write_compact(list(db, "c"));
  EXPECT_EQ(listed,
            R"([{"id":"s-orphan","chatId":"c","parentId":"gone","timestamp":30,"isDeleted":false,)"
            R"("contentSnippet":"orphan","contentLength":6,"cumulativeEvictedTurnCount":null,"triggerReason":null,)"
            R"("parentRole":null,"parentTextSnippet":null,"inActivePath":false},)"
            R"({"id":"s-branch","chatId":"c","parentId":"a1b","timestamp":20,"isDeleted":true,)"
            R"("contentSnippet":"","contentLength":0,"cumulativeEvictedTurnCount":null,"triggerReason":null,)"
            R"("parentRole":"assistant","parentTextSnippet":"","inActivePath":false},)"
            R"({"id":"s-path","chatId":"c","parentId":"a1","timestamp":10,"isDeleted":false,)"
            R"("contentSnippet":"folded the first turn","contentLength":21,"cumulativeEvictedTurnCount":3,)"
            R"("triggerReason":"token_limit","parentRole":"assistant","parentTextSnippet":"first answer",)"
            R"("inActivePath":true},)"
            R"({"id":"s-root","chatId":"c","parentId":null,"timestamp":5,"isDeleted":false,)"
            R"("contentSnippet":"root summary","contentLength":12,"cumulativeEvictedTurnCount":null,)"
            R"("triggerReason":null,"parentRole":null,"parentTextSnippet":null,"inActivePath":false}])");

  // The leaf moves onto the (soft-deleted) retried line: the place follows it, deleted rows included.
  db.exec("UPDATE chats SET currentLeafId = 'a1b' WHERE id = 'c'");
  // The path is now u1 and a1b. A summary's place is that of its parent, so s-branch under a1b
  // moves onto the path and s-path under a1 leaves it.
  std::vector<std::pair<std::string, bool>> places;
  for (const auto& info : list(db, "c"))
    places.emplace_back(info.id, info.in_active_path);
  EXPECT_EQ(places, (std::vector<std::pair<std::string, bool>>{
                        {"s-orphan", false}, {"s-branch", true}, {"s-path", false}, {"s-root", false}}));

  // Without a leaf nothing is on the path.
  db.exec("UPDATE chats SET currentLeafId = NULL WHERE id = 'c'");
  for (const auto& info : list(db, "c"))
    EXPECT_FALSE(info.in_active_path) << info.id;
}

// The seeded chat has messages, so this also shows that ordinary rows are not listed. An unknown
// chat id is no error.
TEST(Checkpoints, AChatWithoutSummariesOrWithoutARowGivesAnEmptyList) {
  TempDatabase db;
  seed_branching_chat(db);
  EXPECT_TRUE(list(db, "c").empty());
  EXPECT_TRUE(list(db, "no-such-chat").empty());
}

// The length is that of the full content, not of the snippet, so a reader can tell how much was
// cut.
struct SnippetCase {
  const char* name;
  std::string content;
  std::string snippet;
  std::uint64_t length;
};

TEST(Checkpoints, SnippetsCutOnCharacterBoundariesAndLengthsCountBytes) {
  const std::string euro = "\xE2\x82\xAC"; // three bytes
  // Ten signs are 30 bytes but 10 characters, which tells a byte count from a character count.
  std::string euros;
  for (int i = 0; i < 10; ++i)
    euros += euro;
  // 199 ASCII bytes then a euro sign: byte 200 is inside it, so the whole sign stays.
  std::string straddling = std::string(199, 'a') + euro + "tail";
  // Content of up to 200 bytes is kept without dots. The straddling text has 199 + 3 + 4 = 206
  // bytes; its cut moves forward past the euro sign, so the snippet holds 202 bytes before the
  // dots.
  const std::vector<SnippetCase> cases = {
      {"exactly_200_bytes", std::string(200, 'x'), std::string(200, 'x'), 200},
      {"201_bytes", std::string(201, 'x'), std::string(200, 'x') + "...", 201},
      {"character_across_the_cut", straddling, std::string(199, 'a') + euro + "...", straddling.size()},
      {"multibyte_counts_bytes", euros, euros, 30},
  };
  TempDatabase db;
  db.insert_chat("c");
  for (std::size_t i = 0; i < cases.size(); ++i)
    insert_summary(db, "c", cases[i].name, std::nullopt, static_cast<std::int64_t>(100 - i), cases[i].content);
  auto listed = list(db, "c");
  // Stops before the loop if a row is missing, as the loop indexes the listing by case.
  ASSERT_EQ(listed.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(listed[i].content_snippet, cases[i].snippet);
    EXPECT_EQ(listed[i].content_length, cases[i].length);
  }

  // The parent's text is cut at 100 bytes by the same rule.
  db.insert_row("c", "long-parent", "assistant", std::nullopt, 1, 0, 0, std::string(99, 'p') + euro);
  insert_summary(db, "c", "under-long", "long-parent", 200, "s");
  // The parent's text has 99 + 3 = 102 bytes. The cut moves past the sign to the very end, so
  // nothing is lost, yet the dots are added because the text is longer than 100 bytes. The
  // timestamp 200 puts this summary first.
  EXPECT_EQ(list(db, "c").front().parent_text_snippet, std::string(99, 'p') + euro + "...");
}

struct KeysCase {
  const char* data;
  std::optional<std::uint64_t> count;
  std::optional<std::string> reason;
};

TEST(Checkpoints, CompressionKeysOfTheWrongKindReadAsNull) {
  // A count must be a whole number that is not negative, and a reason must be a string. Nothing is
  // converted: 3.5, -1 and "3" all give null. In the last row the text is cut off, so its count of
  // 0 is not read either; null and not 0 is expected.
  const std::vector<KeysCase> cases = {
      {R"({"cumulative_evicted_turn_count": 7, "trigger_reason": "manual"})", 7, "manual"},
      {R"({"cumulative_evicted_turn_count": 3.5, "trigger_reason": 4})", std::nullopt, std::nullopt},
      {R"({"cumulative_evicted_turn_count": -1, "trigger_reason": null})", std::nullopt, std::nullopt},
      {R"({"cumulative_evicted_turn_count": "3", "trigger_reason": ["x"]})", std::nullopt, std::nullopt},
      {R"({"cumulative_evicted_turn_count": 0)", std::nullopt, std::nullopt},
  };
  TempDatabase db;
  db.insert_chat("c");
  for (std::size_t i = 0; i < cases.size(); ++i)
    insert_summary(db, "c", "s" + std::to_string(i), std::nullopt, static_cast<std::int64_t>(100 - i), "x",
                   cases[i].data);
  auto listed = list(db, "c");
  ASSERT_EQ(listed.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Names the row by its data in a failure message, since the loop's index alone would not tell
    // which value was misread.
    SCOPED_TRACE(cases[i].data);
    EXPECT_EQ(listed[i].cumulative_evicted_turn_count, cases[i].count);
    EXPECT_EQ(listed[i].trigger_reason, cases[i].reason);
  }
}

// One bad row must cost only itself: the listing still succeeds, both readable summaries come back
// in order, and the skipped row leaves a trace in the log.
TEST(Checkpoints, AnUnreadableRowIsLoggedAndSkipped) {
  TempDatabase db;
  db.insert_chat("c");
  insert_summary(db, "c", "before", std::nullopt, 30, "a");
  insert_summary(db, "c", "after", std::nullopt, 10, "b");
  // A timestamp stored as text; the column's INTEGER affinity keeps text that does not look like a number.
  db.exec("INSERT INTO messages (id, chat_id, role, timestamp, is_summary, data, content) "
          "VALUES ('bad', 'c', 'system', 'yesterday', 1, '{}', 'c')");
  // Drops what was logged earlier, so the count at the end covers this one listing.
  CapturedLog::instance().clear();
  std::vector<std::string> ids;
  for (const auto& info : list(db, "c"))
    ids.push_back(info.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"before", "after"}));
  auto warned = CapturedLog::instance().matching("[Checkpoints] Error reading row: Invalid column type");
  EXPECT_EQ(warned.size(), 1u);
}

// The chain runs from m0 to the leaf m599. Counting back from the leaf, 501 ids reach down to m99
// (599 - 99 + 1), so m99 is the last parent on the path and m98 the first one beyond it.
TEST(Checkpoints, OnlyThe501IdsNearestTheLeafAreOnThePath) {
  TempDatabase db;
  db.insert_chat("c", "m599");
  for (int i = 0; i < 600; ++i)
    db.insert_row("c", "m" + std::to_string(i), i % 2 ? "assistant" : "user",
                  i ? std::optional<std::string>("m" + std::to_string(i - 1)) : std::nullopt, i);
  insert_summary(db, "c", "under-m99", "m99", 1000, "kept");
  insert_summary(db, "c", "under-m98", "m98", 1001, "beyond");
  auto ids = checkpoints::get_active_path_ids(db.connection(), "c", std::nullopt);
  // The size alone does not say which end was kept; the two summaries below show that the ids
  // nearest the leaf were.
  EXPECT_EQ(ids.size(), 501u);
  auto listed = list(db, "c");
  ASSERT_EQ(listed.size(), 2u);
  // The summary under m98 has the later timestamp, 1001 against 1000, and so comes first although
  // its parent is farther from the leaf.
  EXPECT_EQ(listed[0].id, "under-m98");
  EXPECT_FALSE(listed[0].in_active_path);
  EXPECT_TRUE(listed[1].in_active_path);
}

} // namespace
