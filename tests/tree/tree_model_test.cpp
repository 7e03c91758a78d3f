// The tree model on stored trees the commands would never write: parent loops, parents that do not exist,
// odd timestamps, chains deeper than the path walk goes.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "storage/message_form.hpp"
#include "support/captured_log.hpp"
#include "tree/commands.hpp"
#include "tree/message_tree.hpp"
#include "tree_test_support.hpp"
#include "json/write.hpp"

namespace {

namespace tree = morvane::commands::message_tree;
namespace direct = morvane::commands::message_tree::direct;
using json = nlohmann::json;
using morvane::Result;
using morvane::database::Connection;
using morvane::test_support::CapturedLog;
using morvane::tree_test::TempDatabase;

// Joins the ids with single spaces in path order, so a whole path compares as one string. With
// fresh_prefix set, an id holding a hyphen is shown as "new", because ids made by the commands are
// not known beforehand: d, d2 and two made messages give "d d2 new new". An empty path gives an
// empty string.
std::string path_text(const std::vector<tree::Message>& path, const std::string& fresh_prefix = "") {
  std::string out;
  for (const auto& message : path) {
    // Only whether the prefix is empty matters; its text is never compared or printed. The fixture
    // ids hold no hyphen, so they keep their names.
    bool fresh = !fresh_prefix.empty() && message.id.find('-') != std::string::npos;
    out += (out.empty() ? "" : " ") + (fresh ? std::string("new") : message.id);
  }
  return out;
}

// --- the hostile fixture -----------------------------------------------------------------------------------------

// Chat "h": r <- a, a loop x <-> y, and d <- d2 under a parent "ghost" that does not exist.
void hostile(TempDatabase& db) {
  db.insert_chat("h");
  db.insert_row("h", "r", "user", std::nullopt, 100);
  db.insert_row("h", "a", "model", "r", 101);
  // x names y before the row of y exists, so the fixture relies on the table taking a parentId
  // that does not resolve. The row under ghost relies on the same.
  db.insert_row("h", "x", "user", "y", 200);
  db.insert_row("h", "y", "model", "x", 201);
  db.insert_row("h", "d", "user", "ghost", 300);
  db.insert_row("h", "d2", "model", "d", 301);
}

struct HostileCase {
  // Also becomes the last part of the test's name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  const char* setup; // SQL run on the fixture first (the chat's leaf, deletions)
  // Runs the command; answers the id it reports (its answer, or the leaf it left).
  std::function<Result<std::string>(Connection&)> act;
  const char* answer; // "new" for an id the command made
  const char* path;   // the active path afterwards, "new" for ids the commands made
  bool warns;         // a warning about a loop was logged
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HostileCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

// A snapshot without a leaf gives "none", which is no id in the fixture, so it cannot pass for a
// real leaf. An error is handed on unchanged.
Result<std::string> leaf_of(Result<tree::TreeSnapshot> snapshot) {
  if (!snapshot)
    return tl::unexpected(snapshot.error());
  return snapshot->current_leaf_id.value_or("none");
}

// Runs the descent directly, past the leaf the chat stores, so start may be an id without a row:
// from "ghost" it goes to d and on to d2.
Result<std::string> deepest_from(Connection& connection, const char* start) {
  auto live = tree::load_messages(connection, "h", false);
  if (!live)
    return tl::unexpected(live.error());
  return tree::find_deepest_leaf(tree::index_by_id(*live), start);
}

class HostileTree : public ::testing::TestWithParam<HostileCase> {};

// Runs the case's command, then reads the tree again through a separate snapshot, so both the
// reported answer and the stored result are checked. A walk that never left a loop would hang here
// instead of failing an expectation.
TEST_P(HostileTree, EveryWalkEndsAndTheCommandStillAnswers) {
  const HostileCase& c = GetParam();
  TempDatabase db;
  hostile(db);
  db.exec(c.setup);
  // The captured log is one shared instance. Without clearing it, a loop warning from an earlier
  // case could count towards this one.
  CapturedLog::instance().clear();

  auto answered = c.act(db.connection());
  ASSERT_TRUE(answered) << answered.error().message;
  std::string answer = *answered;
  // Made ids are recognised by prefix and folded into one word. No fixture id begins with one of
  // these prefixes.
  if (answer.starts_with("user-") || answer.starts_with("ai-") || answer.starts_with("msg-"))
    answer = "new";
  EXPECT_EQ(answer, c.answer);

  auto snapshot = direct::get_tree_snapshot(db.connection(), "h");
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(path_text(snapshot->active_path, "new"), c.path);
  // An equality, so an unexpected warning fails as well as a missing one. The log covers the
  // command and the snapshot read after it.
  EXPECT_EQ(CapturedLog::instance().contains("cycle"), c.warns);
  if (c.warns) {
    EXPECT_TRUE(CapturedLog::instance().contains("WARN app_lib::commands::message_tree"));
  }
}

// From leaf x the upward walk collects x, then y, then stops at x; written root first that is "y
// x", and from y it is "x y". This walk ends silently while the descent logs the warning, so the
// plain snapshot of the loop expects none. A leaf that is not live is still reported but gives an
// empty path, as after deleting x.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileTree,
    ::testing::Values(
        // The upward walk stops on meeting x again.
        HostileCase{"snapshot_through_the_loop", "UPDATE chats SET currentLeafId = 'x'",
                    [](Connection& c) { return leaf_of(direct::get_tree_snapshot(c, "h")); }, "x", "y x", false},
        HostileCase{"deepest_leaf_around_the_loop", "UPDATE chats SET currentLeafId = 'x'",
                    [](Connection& c) { return deepest_from(c, "x"); }, "y", "y x", true},
        HostileCase{"deepest_leaf_below_a_missing_parent", "", [](Connection& c) { return deepest_from(c, "ghost"); },
                    "d2", "", false},
        // x's oldest answer is y, whose only child is x again: the descent keeps y.
        HostileCase{"switch_into_the_loop", "UPDATE chats SET currentLeafId = 'a'",
                    [](Connection& c) { return direct::switch_sibling(c, {}, "h", "x"); }, "y", "x y", true},
        HostileCase{"delete_in_the_loop", "UPDATE chats SET currentLeafId = 'x'",
                    [](Connection& c) { return leaf_of(direct::delete_message(c, {}, "h", "x")); }, "y", "", false},
        // No restored message is childless; the descent from x goes round to y.
        HostileCase{"restore_the_loop", "UPDATE messages SET is_deleted = 1 WHERE id IN ('x', 'y')",
                    [](Connection& c) { return leaf_of(direct::restore_message(c, {}, "h", "x")); }, "y", "x y", true},
        // The path begins at the topmost live message even though it names a parent.
        HostileCase{"send_below_a_dangling_line", "UPDATE chats SET currentLeafId = 'd2'",
                    [](Connection& c) -> Result<std::string> {
                      // The new user message goes under the stored leaf d2 and its answer under
                      // that, which gives "d d2 new new".
                      auto sent = direct::send_message(c, {}, {.chat_id = "h", .text = "hi"});
                      if (!sent)
                        return tl::unexpected(sent.error());
                      return sent->ai_msg_id;
                    },
                    "new", "d d2 new new", false},
        // The new answer hangs under "ghost", which is not live: its path is the answer alone.
        HostileCase{"retry_under_a_missing_parent", "UPDATE chats SET currentLeafId = 'd2'",
                    [](Connection& c) -> Result<std::string> {
                      // The new answer goes beside d, not below it, so neither d nor d2 is on the
                      // new path.
                      auto retried = direct::retry_message(c, {}, "h", "d", {}, {}, {});
                      if (!retried)
                        return tl::unexpected(retried.error());
                      return retried->ai_msg_id;
                    },
                    "new", "new", false},
        HostileCase{"leaf_on_a_deleted_message",
                    "UPDATE chats SET currentLeafId = 'a'; UPDATE messages SET is_deleted = 1 WHERE id = 'a'",
                    [](Connection& c) -> Result<std::string> {
                      auto snapshot = direct::get_tree_snapshot(c, "h");
                      if (!snapshot)
                        return tl::unexpected(snapshot.error());
                      // With no live message on the path the map is absent, not merely empty.
                      EXPECT_FALSE(snapshot->sibling_map.has_value());
                      // The fixture has six rows and the setup deletes a, which leaves five.
                      EXPECT_EQ(snapshot->messages.size(), 5u);
                      return snapshot->current_leaf_id.value_or("none");
                    },
                    "a", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- ordering and the upward walk --------------------------------------------------------------------------------

struct KeyCase {
  json timestamp;
  std::int64_t key;
};

// An integer must fit a signed 64-bit value, and a text must be a whole integer with at most one
// sign. "12a" fails on its tail, "+-1" on its second sign and the twenty-digit text on its range.
TEST(TimestampKey, IntegersAndWholeIntegerTextsCountEverythingElseIsZero) {
  // The unsigned 9223372036854775808 is one above the largest signed 64-bit value; it must give 0
  // and not wrap to a negative key.
  const std::vector<KeyCase> cases = {
      {1700000000000, 1700000000000},
      {-5, -5},
      {"123", 123},
      {"+5", 5},
      {"-7", -7},
      {"12a", 0},
      {"+-1", 0},
      {"99999999999999999999", 0},
      {1.5, 0},
      {nullptr, 0},
      {true, 0},
      {json(std::uint64_t{9223372036854775808ull}), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tree::timestamp_key(c.timestamp), c.key) << c.timestamp.dump();
}

TEST(SiblingMap, EqualKeysKeepLoadOrderAndOddTimestampsComeFirst) {
  TempDatabase db;
  db.insert_chat("c", "c2");
  db.insert_row("c", "p", "user", std::nullopt, 1);
  db.insert_row("c", "c1", "model", "p", 500);
  db.insert_row("c", "c2", "model", "p", 500);
  // gone at 400 and sum at 450 would sort ahead of c1 and c2 at 500, so listing either of them
  // would shift the index of c2 checked below.
  db.insert_row("c", "gone", "model", "p", 400, 1, 0);
  db.insert_row("c", "sum", "model", "p", 450, 0, 1);
  // Raw SQL, because insert_row takes only an integer timestamp. Both 1.5 and 'soon' get key 0.
  db.exec("INSERT INTO messages (id, chat_id, role, parentId, timestamp, data) VALUES "
          "('c3', 'c', 'model', 'p', 1.5, '{}'), ('c4', 'c', 'model', 'p', 'soon', '{}')");
  auto snapshot = direct::get_tree_snapshot(db.connection(), "c");
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  ASSERT_TRUE(snapshot->sibling_map);
  const auto& entry = snapshot->sibling_map->at("c2");
  // The keys are 0, 0, 500 and 500, each tie in insertion order, so c2 lands at index 3.
  EXPECT_EQ(entry.siblings, (std::vector<std::string>{"c3", "c4", "c1", "c2"}));
  EXPECT_EQ(entry.current_index, 3u);
  EXPECT_TRUE(snapshot->sibling_map->at("p").has_children);
  // The checkpoint row sum is left out of the siblings yet counted here.
  EXPECT_EQ(snapshot->checkpoint_count, 1u);
}

TEST(ActivePath, StopsFiveHundredStepsAboveTheLeafAndPassesThroughCheckpoints) {
  TempDatabase db;
  db.insert_chat("c", "m599");
  for (int i = 0; i < 600; ++i) {
    std::optional<std::string> parent;
    if (i > 0)
      parent = "m" + std::to_string(i - 1);
    db.insert_row("c", "m" + std::to_string(i), i % 2 ? "model" : "user", parent, 1000 + i);
  }
  // With no leaf passed in, the walk starts from the one stored for the chat.
  auto path = tree::compute_active_path(db.connection(), "c", std::nullopt);
  ASSERT_TRUE(path) << path.error().message;
  // The leaf plus 500 steps up makes 501 messages, and 599 - 500 gives m99 as the first.
  ASSERT_EQ(path->size(), 501u);
  EXPECT_EQ(path->front().id, "m99");
  // The first message still names a parent, so the limit cut the path and not the root.
  EXPECT_EQ(path->front().parent_id, "m98");

  // A checkpoint row between two answers: carried through, never listed, and it hides its parent's children.
  db.insert_row("c", "s", "model", "m599", 5000, 0, 1);
  db.insert_row("c", "next", "model", "s", 5001);
  db.exec("UPDATE chats SET currentLeafId = 'next'");
  auto snapshot = direct::get_tree_snapshot(db.connection(), "c");
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->active_path.back().id, "next");
  // s lies between the two rows in the table but is not listed, so m599 comes directly before
  // next.
  EXPECT_EQ(snapshot->active_path[snapshot->active_path.size() - 2].id, "m599");
  // The only child row of m599 is the checkpoint, which does not count as a child, even though
  // next follows m599 on the path.
  EXPECT_FALSE(snapshot->sibling_map->at("m599").has_children);
  EXPECT_EQ(snapshot->sibling_map->at("next").siblings, std::vector<std::string>{"next"});
  EXPECT_EQ(snapshot->checkpoint_count, 1u);
}

TEST(TreeSnapshot, AChatWithoutRowOrMessagesIsEmptyAndWrittenInDeclaredOrder) {
  TempDatabase db;
  auto snapshot = direct::get_tree_snapshot(db.connection(), "none");
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  // Compared as text, so key order and omitted fields count too: a missing leaf is written as
  // null, while a missing sibling map is not written at all.
  EXPECT_EQ(morvane::json::write_compact(*snapshot),
            R"({"chatId":"none","messages":[],"activePath":[],"currentLeafId":null,"deletedMessages":[],)"
            R"("checkpointCount":0})");
  auto metadata = direct::get_tree_metadata(db.connection(), "none");
  ASSERT_TRUE(metadata) << metadata.error().message;
  EXPECT_EQ(morvane::json::write_compact(*metadata),
            R"({"chatId":"none","currentLeafId":null,"checkpointCount":0,"activePathIds":[]})");
}

// The answer of get_tree_snapshot is written straight from the rows; it must be the record the tree commands
// build, written, byte for byte, whatever the stored data text holds.
TEST(TreeSnapshot, TheAnswerWrittenFromTheRowsIsTheRecordWritten) {
  TempDatabase db;
  db.insert_chat("c", "m5");
  // Entry i becomes the data of message mi, and the code below picks rows by number (m5, m7, i ==
  // 9), so a new entry belongs at the end. The texts cover duplicate and unsorted keys, escapes,
  // extreme numbers, keys named like columns, values that are not objects, broken JSON and deep
  // nesting.
  const std::vector<std::string> data = {
      R"({"usage":{"input":1200,"output":340},"timings":{"firstTokenMs":412}})",
      R"({"z":1,"a":{"y":2,"b":[1,{"d":1,"c":2}]},"o":{"k":1,"k":2},"a2":1,"a2":[3]})",
      R"( { "s" : "tab\there \u00e9 \ud83d\ude00 \/ \"q\" \u0001" , "k\u0065y" : [ ] } )",
      R"({"f":1.0,"e":1e3,"n":-0,"neg":-5,"big":18446744073709551615,"tiny":1E-7,"fl":0.1,"t":true,"u":null})",
      R"({"parts":[1],"logs":[],"thoughts":[],"thoughtText":"t","uiFilesData":[1],"uiFiles":[{"sha256":"x"}],"k":1})",
      R"({"id":"other","role":"x","parentId":"p","parent_id":"q","timestamp":5,"status":"s","model":"m",)"
      R"("is_deleted":1,"isDeleted":1,"isSummary":1,"is_summary":1,"_dataLoaded":true,"text":"old","cost":"x"})",
      R"({"diagnostics":[{"step":1},{"step":2,"timing":{"own":true}}],"editHistory":[0],"textBoundaries":"kept"})",
      R"({"diagnostics":{"not":"a list"}})",
      R"([1,2])",
      R"("text")",
      R"({bad)",
      R"({"deep":)" + std::string(200, '[') + std::string(200, ']') + "}",
      R"({"huge":1e400,"b":1})",
  };
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::string id = "m" + std::to_string(i);
    // Each message hangs under the one before it, so the stored leaf m5 gives the path m0 to m5.
    const std::optional<std::string> parent =
        i ? std::optional<std::string>("m" + std::to_string(i - 1)) : std::nullopt;
    // Row 9 is deleted and row 11 is a checkpoint. Rows 0, 3, 6 and so on have an empty text
    // column.
    db.insert_row("c", id, i % 2 ? "model" : "user", parent, 100 + static_cast<std::int64_t>(i), i == 9 ? 1 : 0,
                  i == 11 ? 1 : 0, i % 3 ? "the text" : "");
    if (auto done = db.connection().execute("UPDATE messages SET data = ? WHERE id = ?", data[i], id); !done)
      FAIL() << done.error().message;
  }
  // Edit history and boundaries go in against their order (9 before 3, turn 2 before turn 1), so
  // both ways of answering must order them alike. SQLite reads 9e999 as infinity, for which JSON
  // has no number. m0b at 99 is a second root, older than m0 at 100.
  db.exec(R"(
    UPDATE messages SET data = NULL WHERE id = 'm0';
    INSERT INTO messages (id, chat_id, role, parentId, timestamp, data) VALUES ('m0b', 'c', 'user', NULL, 99,
      '{"usage":{"input":1}}');
    UPDATE messages SET cost = 0.25, loop_count = 3, is_edited = 1, thought_text = 'thinking', elapsed_time = 9e999,
      step = 2, reaction = 'up', service_tier = 'flex' WHERE id = 'm5';
    UPDATE messages SET cost = 9e999, max_loops = 7, previous_interaction_id = 'p1', interaction_id = 'i1',
      content = 'c' WHERE id = 'm1';
    INSERT INTO message_edit_history (message_id, text, edited_at) VALUES ('m2', 'later', 9), ('m2', 'first', 3);
    INSERT INTO message_text_boundaries (message_id, turn, len) VALUES ('m3', 2, 7), ('m3', 1, 4);
    INSERT INTO message_parts (message_id, order_index, part_type, text_snapshot) VALUES
      ('m3', 0, 'userInterjection', 'not in a tree');
    INSERT INTO diagnostic_chunks (chat_id, message_id, step, chunks_json, timing_json) VALUES
      ('c', 'm6', 1, '[]', '{"n":1}'), ('c', 'm7', 1, '[]', '{"n":2}');
  )");
  auto record = direct::get_tree_snapshot(db.connection(), "c");
  ASSERT_TRUE(record) << record.error().message;
  ASSERT_FALSE(record->active_path.empty());
  auto text = tree::TreeSnapshot::text_from_db(db.connection(), "c");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->text, morvane::json::write_compact(*record));

  // Two trees without a leaf: "none" has no chat row, while "c" keeps its messages but has its
  // leaf cleared.
  for (const char* chat : {"none", "c"}) {
    db.exec("UPDATE chats SET currentLeafId = NULL");
    auto empty = tree::TreeSnapshot::text_from_db(db.connection(), chat);
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->text, morvane::json::write_compact(*direct::get_tree_snapshot(db.connection(), chat)));
  }
}

// --- helpers -----------------------------------------------------------------------------------------------------

TEST(TreeHelpers, UpsertSoftDeleteLeafUpdateAndCount) {
  // The steps share one database and their order matters: the trigger makes later leaf updates
  // fail and the last step drops tables, so nothing that needs either may follow.
  TempDatabase db;
  db.insert_chat("c");
  db.insert_chat("d");
  ASSERT_TRUE(tree::insert_message(
      db.connection(), {.chat_id = "c",
                        .id = "m",
                        .role = "user",
                        .timestamp = 10,
                        .data = json{{"text", "a"}, {"thoughts", json::array({{{"turn", 0}, {"text", "t"}}})}}}));
  // The second upsert of an id takes every column, the chat included, and replaces the arrays.
  ASSERT_TRUE(tree::insert_message(db.connection(),
                                   {.chat_id = "d",
                                    .id = "m",
                                    .role = "model",
                                    .parent_id = "p",
                                    .timestamp = 20,
                                    .status = "done",
                                    .model = "model-a",
                                    .is_deleted = true,
                                    .is_summary = true,
                                    .data = json{{"text", "b"},
                                                 {"thoughts", json::array({{{"turn", 3}, {"text", "u"}}})},
                                                 {"textBoundaries", json::array({{{"turn", 1}, {"len", 1}}})}}}));
  // Loaded with true because the second upsert marked the row deleted, and from "d" because it
  // also moved the row there.
  auto loaded = tree::load_messages(db.connection(), "d", true);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  const auto& m = loaded->front();
  EXPECT_EQ(json(m.timestamp), 20);
  EXPECT_EQ(m.role, "model");
  EXPECT_EQ(m.status, "done");
  EXPECT_EQ(m.is_summary, 1);
  EXPECT_EQ(m.data.at("text"), "b");
  EXPECT_EQ(m.data.at("_dataLoaded"), false);
  // The light form: where an answer's turns meet its tool calls comes with it, its thoughts do not.
  EXPECT_EQ(m.data.at("textBoundaries"), json::array({{{"turn", 1}, {"len", 1}}}));
  EXPECT_FALSE(m.data.contains("thoughts"));
  // Read from the table of its own: only turn 3 is left, so the upsert replaced turn 0 and did not
  // add to it.
  json arrays = json::object();
  morvane::commands::database::read_sub_tables(db.connection(), "m", arrays, false);
  EXPECT_EQ(arrays["thoughts"], json::array({{{"turn", 3}, {"text", "u"}}}));

  // An unknown id is no error, and the answer still holds the id that was asked for.
  auto none = tree::soft_delete_subtree(db.connection(), "c", "no-such-id");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::unordered_set<std::string>{"no-such-id"});

  // Makes an update of the leaf column fail with a fixed text, so the whole error message can be
  // compared.
  db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF currentLeafId ON chats BEGIN SELECT RAISE(ABORT, 'no'); END;");
  auto some = tree::update_chat_leaf(db.connection(), "c", std::string("a\"b"));
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error().message,
            R"(update_chat_leaf: failed to update currentLeafId (chat_id=c, leaf_id=Some("a\"b")): no)");
  auto cleared = tree::update_chat_leaf(db.connection(), "c", std::nullopt);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message, "update_chat_leaf: failed to update currentLeafId (chat_id=c, leaf_id=None): no");

  db.exec("DROP TABLE message_thoughts; DROP TABLE message_edit_history; DROP TABLE message_text_boundaries; "
          "DROP TABLE message_parts; DROP TABLE message_logs; DROP TABLE messages");
  // The helper returns a plain number with no room for an error, so a query that cannot run counts
  // as 0.
  EXPECT_EQ(tree::count_user_messages(db.connection(), "c"), 0);
}

} // namespace
