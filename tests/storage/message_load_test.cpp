// Loading a chat's messages: full and light lists with their progress events, the trash, one message's data.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/harness.hpp"
#include "storage/blobs.hpp"
#include "storage/chats.hpp"
#include "storage/message_load.hpp"
#include "storage_test_support.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace database = morvane::database;
namespace stored = morvane::commands::database;
using namespace morvane::storage_test;
using json = nlohmann::json;
using morvane::Result;

namespace {

constexpr const char* kEvent = "message_load_progress";

// Contents small enough to read in a failure message; their Base64 and SHA-256 are written out.
const json kPhoto = {{"name", "photo.png"},
                     {"sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
                     {"base64", "aGVsbG8="}}; // "hello"
// Seeded under uiFilesData while kPhoto goes under uiFiles, so a test can tell which of the two
// lists it got back.
const json kReport = {{"name", "report.pdf"},
                      {"sha256", "486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7"},
                      {"base64", "d29ybGQ="}}; // "world"

// Adds a running shell to the temporary database, because the list loads report progress as events
// through the harness handle. The chat id is "c" throughout, which progress() relies on.
class MessageLoad : public ::testing::Test {
protected:
  void SetUp() override { harness_.start(morvane::shell::Builder()); }

  // Saves through put_chat instead of SQL, so the rows have the form a real save gives them. A
  // failed ASSERT in here ends only seed(), and the calling test goes on.
  void seed() {
    json chat = json::parse(R"({"id":"c","title":"T","updatedAt":1,"messages":[
        {"id":"u1","role":"user","timestamp":1,"text":"hello","editHistory":[{"text":"hi","editedAt":5}]},
        {"id":"a1","role":"model","parentId":"u1","timestamp":2,"status":"complete","model":"m","text":"answer",
         "thoughtText":"pondering","thoughts":[{"turn":0,"text":"pondering"}],"parts":[{"turn":0,"functionCall":{"name":"f"}}],
         "logs":[{"type":"info","text":"ran"}],"textBoundaries":[{"turn":0,"len":6}],"usage":{"total":9},
         "diagnostics":[{"step":1,"rawChunks":[{"usage":{"total":9}}],"requestPayload":{"model":"m"},
                         "responseHeaders":{"x":"y"}}]}],
      "deletedMessages":[{"id":"d1","role":"user","timestamp":3,"text":"oops","parts":[{"textSnapshot":"p"}]}]})");
    chat["messages"][0]["uiFiles"] = json::array({kPhoto});
    chat["messages"][0]["uiFilesData"] = json::array({kReport});
    chat["deletedMessages"][0]["uiFiles"] = json::array({kPhoto});
    auto record = morvane::json::read_value<stored::Chat>(chat);
    ASSERT_TRUE(record) << record.error().message;
    auto saved = stored::direct::put_chat(connection_, *record);
    ASSERT_TRUE(saved) << saved.error().message;
  }

  // Sends the result through the project's own writer and back through nlohmann's parser. nlohmann
  // sorts object keys, so the dump() texts expected below are alphabetical and say nothing about
  // the order the writer used. A failure becomes a plain string, which shows its message in a
  // mismatch.
  template <class T> json written(const Result<T>& result) {
    if (!result)
      return "error: " + result.error().message;
    return json::parse(morvane::json::write_compact(*result));
  }

  // The (current, total) pairs of the progress events sent since the last call.
  std::vector<std::pair<std::uint64_t, std::int64_t>> progress() {
    std::vector<std::pair<std::uint64_t, std::int64_t>> events;
    // Taking the deliveries empties the list, so a test can call this just to discard earlier
    // events.
    for (const auto& delivery : harness_.shell->take_deliveries()) {
      if (delivery.event != kEvent)
        continue;
      json payload = json::parse(delivery.payload);
      EXPECT_EQ(payload["chatId"], "c");
      events.emplace_back(payload["current"].get<std::uint64_t>(), payload["total"].get<std::int64_t>());
    }
    return events;
  }

  morvane::shell::testing::Harness harness_;
  TempFolder folder_;
  database::Connection connection_ = open_ready_database(folder_.path());
};

TEST_F(MessageLoad, FullListCarriesEverythingButTheRawDiagnostics) {
  seed();
  // With include_deleted unset, the full list brings the trash along. The light list treats the
  // same argument the other way.
  json full = written(stored::direct::get_messages_for_chat(connection_, harness_.handle(), "c", std::nullopt));
  ASSERT_EQ(full["messages"].size(), 2u) << full.dump();
  ASSERT_EQ(full["deletedMessages"].size(), 1u) << full.dump();
  const json& user = full["messages"][0];
  EXPECT_EQ(user["uiFiles"], json::array({kPhoto}));
  EXPECT_EQ(user["uiFilesData"], json::array({kReport}));
  EXPECT_EQ(user["editHistory"], json::parse(R"([{"text":"hi","editedAt":5}])"));
  EXPECT_FALSE(user.contains("_dataLoaded"));
  // The seeded chunks, request payload and headers come back empty or null, but what matters in
  // them was moved to timing first: "model" comes from the request payload and "usage" from the
  // raw chunk. The log gains isExpanded false, which the seed did not set.
  EXPECT_EQ(full["messages"][1].dump(),
            R"({"diagnostics":[{"rawChunks":[],"requestPayload":null,"responseHeaders":null,"step":1,)"
            R"("timing":{"model":"m","usage":{"total":9}}}],"id":"a1","isSummary":0,"is_deleted":0,)"
            R"("logs":[{"isExpanded":false,"text":"ran","type":"info"}],"model":"m","parentId":"u1",)"
            R"("parts":[{"functionCall":{"name":"f"},"turn":0}],"role":"model","status":"complete",)"
            R"("text":"answer","textBoundaries":[{"len":6,"turn":0}],"thoughtText":"pondering",)"
            R"("thoughts":[{"text":"pondering","turn":0}],"timestamp":2,"usage":{"total":9}})");
  EXPECT_EQ(full["deletedMessages"][0]["uiFiles"], json::array({kPhoto}));

  // Leaving out the trash still yields an empty deletedMessages array, so readers of the answer
  // can count on the key.
  json live = written(stored::direct::get_messages_for_chat(connection_, harness_.handle(), "c", false));
  EXPECT_EQ(live["messages"].size(), 2u);
  EXPECT_EQ(live["deletedMessages"], json::array());
}

TEST_F(MessageLoad, LightListLeavesHeavyDataForTheOneMessageRead) {
  seed();
  json light = written(stored::direct::get_messages_lightweight(connection_, harness_.handle(), "c", std::nullopt));
  ASSERT_EQ(light["messages"].size(), 2u) << light.dump();
  EXPECT_EQ(light["deletedMessages"], json::array());
  const json& user = light["messages"][0];
  EXPECT_EQ(user["uiFiles"], json::array({kPhoto}));
  // Only the files under uiFiles travel with the light list; those under uiFilesData wait for
  // get_message_data.
  EXPECT_FALSE(user.contains("uiFilesData"));
  EXPECT_EQ(user["_dataLoaded"], false);
  // Parts, logs, thoughts and thoughtText are gone, while text, usage and textBoundaries stay.
  // Diagnostics carry each emptied field under both its camelCase and its snake_case name, unlike
  // in the full list.
  EXPECT_EQ(light["messages"][1].dump(),
            R"({"_dataLoaded":false,"diagnostics":[{"rawChunks":[],"raw_chunks":[],"requestPayload":null,)"
            R"("request_payload":null,"responseHeaders":null,"response_headers":null,"step":1,)"
            R"("timing":{"model":"m","usage":{"total":9}}}],"id":"a1","isSummary":0,"is_deleted":0,"model":"m",)"
            R"("parentId":"u1","role":"model","status":"complete","text":"answer",)"
            R"("textBoundaries":[{"len":6,"turn":0}],"timestamp":2,"usage":{"total":9}})");

  // The interface completes a shown message with its data.
  json full_list = written(stored::direct::get_messages_for_chat(connection_, harness_.handle(), "c", std::nullopt));
  // The answer holds only what is to be merged into a message already shown: it has no id, and its
  // _dataLoaded true replaces the false of the light list.
  json data = written(stored::direct::get_message_data(connection_, "c", "a1"));
  for (const char* key : {"parts", "logs", "thoughts", "thoughtText"})
    EXPECT_EQ(data[key], full_list["messages"][1][key]) << key;
  EXPECT_EQ(data["_dataLoaded"], true);
  EXPECT_FALSE(data.contains("id"));
  EXPECT_EQ(data["diagnostics"][0]["raw_chunks"], json::array());
  json user_data = written(stored::direct::get_message_data(connection_, "c", "u1"));
  EXPECT_EQ(user_data["uiFilesData"], json::array({kReport}));
  EXPECT_EQ(user_data["uiFiles"], json::array({kPhoto}));
  EXPECT_EQ(written(stored::direct::get_message_data(connection_, "c", "d1"))["text"], "oops");
  // A message is found only under its own chat. A wrong chat and an unknown id both give null, not
  // an error.
  EXPECT_EQ(written(stored::direct::get_message_data(connection_, "other", "a1")), nullptr);
  EXPECT_EQ(written(stored::direct::get_message_data(connection_, "c", "missing")), nullptr);
}

TEST_F(MessageLoad, TrashListHasNeitherHeavyDataNorFiles) {
  seed();
  // Set by SQL to get a value that is neither 0 nor 1, so a check for "not zero" would wrongly
  // move u1 to the trash.
  ASSERT_TRUE(connection_.execute_batch("UPDATE messages SET is_deleted = 2 WHERE id = 'u1'"));
  auto trash = stored::direct::get_deleted_messages_lightweight(connection_, "c");
  ASSERT_TRUE(trash) << trash.error().message;
  // Written as the interface receives it: the fixed keys in their order, then the data map's keys.
  EXPECT_EQ(morvane::json::write_compact(*trash),
            R"([{"id":"d1","role":"user","parentId":null,"timestamp":3,"status":null,"model":null,"is_deleted":1,)"
            R"("isSummary":0,"text":"oops"}])");
  // Only exactly 1 is the trash: the row marked 2 stays with the live messages.
  json full = written(stored::direct::get_messages_for_chat(connection_, harness_.handle(), "c", true));
  EXPECT_EQ(full["messages"][0]["id"], "u1");
  EXPECT_EQ(full["messages"][0]["is_deleted"], 2);
}

// A whole chat's sub-table rows and timings are read for all its messages at once; each message must come out
// as a read of that message alone gives it: rows in their order with ties as the index holds them, an unreadable
// row left out, a message without rows keeping the array its data had, a later timing of the same step winning.
TEST_F(MessageLoad, WholeChatReadsEveryMessageAsItsOwnReadDoes) {
  insert_chat(connection_, "c");
  // Rows are inserted out of order and mixed between messages, so a batch read that relied on
  // insertion order or lost track of the owner would show it. For m1, turns inserted as 5, 3, 9, 1
  // must read 1, 3, 5, 9. Its parts share order_index values: r2 and r4 have 0, r1 and r3 have 1,
  // and ties keep insertion order. m0 has no thought rows and keeps the array in its data. The
  // NULL is_expanded of m3 makes that log unreadable.
  ASSERT_TRUE(connection_.execute_batch(R"(
    INSERT INTO messages (id, chat_id, role, timestamp, is_deleted, data) VALUES
      ('m0', 'c', 'user', 1, 0, '{"thoughts":[{"turn":0,"text":"kept"}]}'),
      ('m1', 'c', 'model', 2, 0, '{"diagnostics":[{"step":1},{"step":2,"timing":{"own":true}}]}'),
      ('m2', 'c', 'user', 3, 1, '{}'),
      ('m3', 'c', 'model', 4, 0, '{}');
    INSERT INTO message_thoughts (message_id, turn, text, order_index) VALUES
      ('m1', 5, 'a', 1), ('m1', 3, 'b', 0), ('m1', 9, 'c', 1), ('m1', 1, 'd', 0), ('m3', 0, 'e', 0);
    INSERT INTO message_parts (message_id, order_index, part_type, text_snapshot) VALUES
      ('m1', 1, 'userInterjection', 'r1'), ('m3', 0, 'userInterjection', 'other'),
      ('m1', 0, 'userInterjection', 'r2'), ('m1', 1, 'userInterjection', 'r3'),
      ('m2', 0, 'userInterjection', 'trash'), ('m1', 0, 'userInterjection', 'r4');
    INSERT INTO message_logs (message_id, order_index, text, is_expanded) VALUES
      ('m3', 1, 'second', 1), ('m3', 0, 'unreadable', NULL), ('m3', 2, 'third', 0);
    INSERT INTO message_edit_history (message_id, text, edited_at) VALUES ('m0', 'later', 9), ('m0', 'first', 3);
    INSERT INTO message_text_boundaries (message_id, turn, len) VALUES ('m3', 2, 7), ('m3', 1, 4);
    INSERT INTO diagnostic_chunks (chat_id, message_id, step, chunks_json, timing_json) VALUES
      ('c', 'm1', 1.2, '[]', '{"n":1}'), ('c', 'm1', 1.7, '[]', '{"n":2}'), ('c', 'm1', 2, '[]', '{"n":3}'),
      ('c', 'm3', 1, '[]', '{"n":4}');
  )"));
  auto full = written(stored::direct::get_messages_for_chat(connection_, harness_.handle(), "c", true));
  ASSERT_EQ(full["messages"].size(), 3u) << full.dump();
  const json& m1 = full["messages"][1];
  EXPECT_EQ(m1["thoughts"], json::parse(R"([{"turn":1,"text":"d"},{"turn":3,"text":"b"},{"turn":5,"text":"a"},)"
                                        R"({"turn":9,"text":"c"}])"));
  EXPECT_EQ(m1["parts"], json::parse(R"([{"userInterjection":"r2"},{"userInterjection":"r4"},)"
                                     R"({"userInterjection":"r1"},{"userInterjection":"r3"}])"));
  // Steps 1.2 and 1.7 both count as step 1, and the later row gives n = 2. Step 2 already has a
  // timing in the message's data, so the stored n = 3 does not replace it.
  EXPECT_EQ(m1["diagnostics"], json::parse(R"([{"step":1,"timing":{"n":2}},{"step":2,"timing":{"own":true}}])"));

  std::vector<json> loaded = full["messages"].get<std::vector<json>>();
  // m2 is in the trash, so it is added by hand to be compared as well.
  loaded.push_back(full["deletedMessages"][0]);
  auto light = written(stored::direct::get_messages_lightweight(connection_, harness_.handle(), "c", true));
  for (const json& message : loaded) {
    const std::string id = message["id"];
    SCOPED_TRACE(id);
    const json alone = load_message(connection_, "c", id);
    // A key absent on both sides compares as null with null, so the check also catches an array
    // that only one of the two reads returns.
    for (const char* key : {"thoughts", "editHistory", "textBoundaries", "parts", "logs", "diagnostics"})
      EXPECT_EQ(message.value(key, json()), alone.value(key, json())) << key;
    for (const json& lightly : light["messages"]) {
      if (lightly["id"] != id)
        continue;
      for (const char* key : {"editHistory", "textBoundaries"})
        EXPECT_EQ(lightly.value(key, json()), alone.value(key, json())) << key;
      EXPECT_FALSE(lightly.contains("parts"));
    }
  }
}

// The command's answer is written straight from the rows; it must be the list the record load makes, written, byte
// for byte, with the same progress events, whatever the stored data text holds.
TEST_F(MessageLoad, TheListWrittenFromTheRowsIsTheRecordListWritten) {
  seed();
  // Each row stresses one way the two writers could drift apart. w1 has repeated and unsorted keys
  // and a cost of 9e999, which SQLite reads as infinity. w2 has spaces and escapes, even inside a
  // key. w3 repeats column names in its data and is marked 2. w4 has values of the wrong shape. w5
  // to w7 hold an array, broken JSON and NULL. w8 has a number too large for a double. w9 takes
  // its thoughts, parts and one timing from other tables.
  ASSERT_TRUE(connection_.execute_batch(R"(
    INSERT INTO messages (id, chat_id, role, parentId, timestamp, is_deleted, data, text, cost, elapsed_time) VALUES
      ('w1', 'c', 'model', 'a1', 10, 0, '{"z":1,"a":{"y":2,"b":[1,{"d":1,"c":2}]},"o":{"k":1,"k":2},"a2":1,"a2":[3]}',
       't', 9e999, 1.5),
      ('w2', 'c', 'user', 'w1', 11, 0, ' { "s" : "tab\there \u00e9 \ud83d\ude00 \/ \"q\"" , "k\u0065y" : [ ] } ', NULL,
       NULL, NULL),
      ('w3', 'c', 'model', 'w2', 12, 2, '{"f":1.0,"e":1e3,"n":-0,"big":18446744073709551615,"fl":0.1,"id":"x",)"
                                        R"("timestamp":1,"isSummary":true,"_dataLoaded":true,"text":"old"}', 'new',
       0.5, NULL),
      ('w4', 'c', 'model', 'w3', 13, 0, '{"diagnostics":{"not":"a list"},"uiFiles":"none"}', NULL, NULL, NULL),
      ('w5', 'c', 'user', 'w4', 14, 1, '[1]', NULL, NULL, NULL),
      ('w6', 'c', 'user', 'w5', 15, 0, '{bad', NULL, NULL, NULL),
      ('w7', 'c', 'user', 'w6', 16, 0, NULL, 'no data', NULL, NULL),
      ('w8', 'c', 'model', 'w7', 17, 0, '{"huge":1e400,"diagnostics":[{"step":1}]}', NULL, NULL, NULL),
      ('w9', 'c', 'model', 'w8', 18, 0, '{"diagnostics":[{"step":1},{"step":2,"timing":{"own":true}}]}', NULL, NULL,
       NULL);
    INSERT INTO message_thoughts (message_id, turn, text, order_index) VALUES ('w9', 5, 'a', 1), ('w9', 3, 'b', 0);
    INSERT INTO message_parts (message_id, order_index, part_type, text_snapshot) VALUES
      ('w9', 0, 'userInterjection', 'r'), ('w5', 0, 'userInterjection', 'trash');
    INSERT INTO message_logs (message_id, order_index, text, is_expanded) VALUES ('w1', 0, 'log', 1);
    INSERT INTO diagnostic_chunks (chat_id, message_id, step, chunks_json, timing_json) VALUES
      ('c', 'w9', 1.5, '[]', '{"n":1}'), ('c', 'w8', 1, '[]', '{"n":2}');
  )"));
  for (std::optional<bool> include_deleted : {std::optional<bool>(), std::optional<bool>(false)}) {
    // Discards events left from earlier loads, so that record_events holds those of the record
    // load alone.
    progress();
    auto record = stored::direct::get_messages_for_chat(connection_, harness_.handle(), "c", include_deleted);
    ASSERT_TRUE(record) << record.error().message;
    const auto record_events = progress();
    auto text = stored::direct::get_messages_for_chat_text(connection_, harness_.handle(), "c", include_deleted);
    ASSERT_TRUE(text) << text.error().message;
    // Compared as raw text, because parsing both sides would sort the keys and hide a difference
    // in order or number format.
    EXPECT_EQ(text->text, morvane::json::write_compact(*record));
    EXPECT_EQ(progress(), record_events);
  }
  // An unknown chat is an empty answer, not an error. This comes after the last progress() call,
  // which expects "c" as the chat id of its events.
  auto none = stored::direct::get_messages_for_chat_text(connection_, harness_.handle(), "none", std::nullopt);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->text, R"({"messages":[],"deletedMessages":[]})");
}

struct ProgressCase {
  int live;
  // The expected "current" values in order; the total sent with each of them is the live count.
  std::vector<std::uint64_t> currents;
};

void PrintTo(const ProgressCase& c, std::ostream* os) {
  *os << c.live << " live rows";
}

class LoadProgress : public MessageLoad, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(LoadProgress, FirstEveryTenthAndLastRow) {
  insert_chat(connection_, "c");
  // Adds three trashed rows after the live ones. They must not count: with 20 live rows the total
  // stays 20, not 23.
  for (int i = 0; i < GetParam().live + 3; ++i) {
    ASSERT_TRUE(connection_.execute(
        "INSERT INTO messages (id, chat_id, role, timestamp, is_deleted, data) VALUES (?, 'c', 'user', ?, ?, '{}')",
        "m" + std::to_string(i), std::int64_t{i}, std::int64_t{i >= GetParam().live ? 1 : 0}));
  }
  for (bool light : {false, true}) {
    SCOPED_TRACE(light ? "light" : "full");
    (void)progress();
    auto loaded = light ? stored::direct::get_messages_lightweight(connection_, harness_.handle(), "c", false)
                        : stored::direct::get_messages_for_chat(connection_, harness_.handle(), "c", false);
    ASSERT_TRUE(loaded) << loaded.error().message;
    std::vector<std::pair<std::uint64_t, std::int64_t>> expected;
    for (auto current : GetParam().currents)
      expected.emplace_back(current, GetParam().live);
    EXPECT_EQ(progress(), expected);
  }
}

// An empty chat still sends one event, (0, 0). With 20 rows the last row is also a tenth one and
// is reported once; with 25 the final event comes on top of the tenths.
INSTANTIATE_TEST_SUITE_P(Messages, LoadProgress,
                         ::testing::Values(ProgressCase{0, {0}}, ProgressCase{20, {0, 10, 20}},
                                           ProgressCase{25, {0, 10, 20, 25}}));

struct RowCase {
  const char* name;
  const char* columns; // assigned to the seeded row "m" (UPDATE ... SET <columns>)
  // One field serves both results: if a load meant to fail succeeds, its message is compared with
  // the error text and the case fails.
  const char* outcome; // the loaded message, or the failure text of the whole load
};

void PrintTo(const RowCase& c, std::ostream* os) {
  *os << c.name;
}

class StoredRows : public MessageLoad, public ::testing::WithParamInterface<RowCase> {};

TEST_P(StoredRows, LoadAsTheirKind) {
  insert_chat(connection_, "c");
  // The second row "n" is valid and stays untouched. It shows that a bad column in "m" fails the
  // whole load instead of dropping one message.
  ASSERT_TRUE(connection_.execute_batch(
      "INSERT INTO messages (id, chat_id, role, timestamp, data) VALUES ('m', 'c', 'user', 1, '{\"k\":1}'), "
      "('n', 'c', 'user', 2, '{}')"));
  ASSERT_TRUE(connection_.execute_batch(
      (std::string("UPDATE messages SET ") + GetParam().columns + " WHERE id = 'm'").c_str()));
  auto loaded = stored::direct::get_messages_for_chat(connection_, harness_.handle(), "c", true);
  if (!loaded) {
    EXPECT_EQ(loaded.error().message, GetParam().outcome);
    return;
  }
  json messages = written(loaded)["messages"];
  ASSERT_EQ(messages.size(), 2u);
  // Some cases change the timestamp of "m", so it may not come first; it is picked by id.
  EXPECT_EQ(messages[0]["id"] == "m" ? messages[0].dump() : messages[1].dump(), GetParam().outcome);
}

// A stored data map is read to the same values, written back to the same bytes, whatever its numbers, escapes,
// repeated keys and nesting: the values nlohmann's reader gives the same text.
TEST_F(MessageLoad, DataMapsReadAsTheirText) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // The first text steps just outside the 64-bit integer ranges: 18446744073709551616 and
  // -9223372036854775809 have to become doubles, while their neighbours stay integers. The last
  // nests 600 arrays, which a reader with a low depth limit would refuse.
  const std::string kTexts[] = {
      R"({"u":18446744073709551615,"big":18446744073709551616,"neg":-9223372036854775809,"i":-9223372036854775808})",
      R"({"f":1e308,"g":1.5e-7,"z":-0,"zf":-0.0,"e":1E2,"h":0.1,"t":123456789012345678.5})",
      R"({"past the largest double":1e400})",
      R"({"s":"\u00e9\ud83d\ude00\n\"\\\/\t","dup":1,"dup":{"b":2,"a":[true,false,null]},"":"empty key"})",
      R"( { "spaced" : [ 1 , { "x" : "y" } ] , "deep" : )" + deep + " } ",
  };
  insert_chat(connection_, "c");
  for (const auto& text : kTexts) {
    // Each round inserts the id "m" again, so the row of the round before has to go first.
    ASSERT_TRUE(connection_.execute("DELETE FROM messages WHERE chat_id = 'c'"));
    ASSERT_TRUE(connection_.execute(
        "INSERT INTO messages (id, chat_id, role, timestamp, data) VALUES ('m', 'c', 'user', 1, ?1)", text));
    auto loaded = stored::direct::get_messages_for_chat(connection_, harness_.handle(), "c", true);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->messages.size(), 1u);
    // With exceptions off, nlohmann returns a discarded value for text it cannot read. 1e400 is
    // such a case, as it exceeds the range of a double, so that whole map is expected to be empty.
    json expected = json::parse(text, nullptr, false);
    if (!expected.is_object()) // text that does not read is an empty map
      expected = json::object();
    // The load adds this flag to user messages that do not carry it, so it belongs in the expected
    // map too.
    expected["isEdited"] = false;
    const json data(loaded->messages[0].data);
    EXPECT_EQ(data.dump(), expected.dump()) << text;
    // The type is checked on its own because dump() prints a signed and an unsigned integer of the
    // same value alike.
    for (const auto& [key, value] : expected.items())
      EXPECT_EQ(data[key].type(), value.type()) << key << " in " << text;
  }
}

// Bad data and bad columns are treated differently. Data that is NULL, not JSON or not an object
// only empties the map, so "k" disappears and the message still loads. A timestamp may be text or
// a real number and is passed on as it is. Other columns are strict: a real step, a NULL flag, an
// is_edited of 4294967296, which is 2 to the power of 32, or text with broken UTF-8 fails the load
// and names the column and its index.
INSTANTIATE_TEST_SUITE_P(
    Messages, StoredRows,
    ::testing::Values(
        RowCase{"NullDataIsAnEmptyMap", "data = NULL, text = 'kept'",
                R"({"id":"m","isEdited":false,"isSummary":0,"is_deleted":0,"model":null,"parentId":null,"role":"user",)"
                R"("status":"complete","text":"kept","timestamp":1})"},
        RowCase{"DataNotJson", "data = 'not json'",
                R"({"id":"m","isEdited":false,"isSummary":0,"is_deleted":0,"model":null,"parentId":null,"role":"user",)"
                R"("status":"complete","timestamp":1})"},
        RowCase{"DataAnArray", "data = '[1,2]'",
                R"({"id":"m","isEdited":false,"isSummary":0,"is_deleted":0,"model":null,"parentId":null,"role":"user",)"
                R"("status":"complete","timestamp":1})"},
        RowCase{
            "ClockTimeText", "timestamp = '12:30'",
            R"({"id":"m","isEdited":false,"isSummary":0,"is_deleted":0,"k":1,"model":null,"parentId":null,"role":"user",)"
            R"("status":"complete","timestamp":"12:30"})"},
        RowCase{
            "RealTime", "timestamp = 1.5",
            R"({"id":"m","isEdited":false,"isSummary":0,"is_deleted":0,"k":1,"model":null,"parentId":null,"role":"user",)"
            R"("status":"complete","timestamp":1.5})"},
        RowCase{"RealStepFailsTheLoad", "step = 1.5", "Invalid column type Real at index: 10, name: step"},
        RowCase{"NullFlagFailsTheLoad", "is_summary = NULL", "Invalid column type Null at index: 7, name: is_summary"},
        RowCase{"WideEditedFlagFailsTheLoad", "is_edited = 4294967296",
                "Integer 4294967296 out of range at index: 16, name: is_edited"},
        RowCase{"TextNotUtf8FailsTheLoad", "content = CAST(x'C328' AS TEXT)",
                "Invalid UTF-8 text at index: 11, name: content"}));

} // namespace
