/*
 * Saves JSON messages into a temporary database and checks both what is stored and what reads
 * back. A save splits a message up: known values go to columns, arrays to sub-tables, and the keys
 * left over to a JSON data column. The fixture tests save through internal_put_message, or call
 * write_sub_tables directly, then read through load_message or plain SQL. Sub-table rows need the
 * message's own row to exist first. The last two tests call shorten_log_text and timestamp_millis
 * on their own, without a database.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/message_form.hpp"
#include "storage_test_support.hpp"

using namespace morvane;
using namespace morvane::storage_test;
using json = nlohmann::json;
namespace stored = morvane::commands::database;

namespace {

// GoogleTest builds a new fixture object for each test, so the tests can reuse ids such as "m" and
// count rows from zero.
class MessageForm : public ::testing::Test {
protected:
  void SetUp() override { insert_chat(connection_, "chat"); }

  // Saves `message` and answers it as it reads back.
  json round_trip(json message) {
    auto saved = stored::internal_put_message(connection_, "chat", message);
    // EXPECT, not ASSERT: ASSERT returns without a value, which a function returning json does not
    // allow. After a failed save the read below still runs.
    EXPECT_TRUE(saved) << saved.error().message;
    return load_message(connection_, "chat", message["id"].get<std::string>());
  }

  // The order of these two members matters: connection_ is opened inside folder_, and members are
  // destroyed in reverse, so the database is closed before the folder object goes away.
  TempFolder folder_;
  database::Connection connection_ = open_ready_database(folder_.path());
};

// Both texts are parsed in the test body, so a case can be laid out freely and its key order
// carries no meaning.
struct RoundTripCase {
  const char* name;
  const char* saved;
  const char* read_back;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.name;
}

class MessageRoundTrip : public MessageForm, public ::testing::WithParamInterface<RoundTripCase> {};

// The comparison is between parsed values: key order does not count, but array order does, which
// is how the sorting of sub-table rows is checked.
TEST_P(MessageRoundTrip, ReadsBackInTheStoredForm) {
  EXPECT_EQ(round_trip(json::parse(GetParam().saved)), json::parse(GetParam().read_back));
}

// In "EverySubTable" the second thought with turn 0 replaces the first, and entries without a turn
// take their array position: "no turn" gets 2, and the plain string gets 3 with an empty text.
// Edits come back sorted by editedAt, boundaries by turn. A part keeps textSnapshot beside a
// functionCall but loses it beside a functionResponse. Among dropped values, 3.0 is no integer and
// 18446744073709551615 does not fit a signed 64-bit one, while the unknown key role_hint is kept.
INSTANTIATE_TEST_SUITE_P(
    Messages, MessageRoundTrip,
    ::testing::Values(
        RoundTripCase{"EveryPromotedValue",
                      R"({"id":"ai-1","role":"model","parent_id":"user-1","timestamp":1700000000000,
                          "status":"complete","model":"m","isDeleted":1,"is_summary":0,
                          "text":"answer","step":3,"content":"summary","cost":0.12,"request_cost_usd":0.5,
                          "loopCount":2,"maxLoops":10,"reaction":"up","isEdited":true,"thoughtText":"hmm",
                          "interactionId":"int-2","previous_interaction_id":"int-1","serviceTier":"flex",
                          "elapsedTime":1.5,"usage":{"total":7},"_dataLoaded":true})",
                      R"({"id":"ai-1","role":"model","parentId":"user-1","timestamp":1700000000000,
                          "status":"complete","model":"m","is_deleted":1,"isSummary":0,
                          "text":"answer","step":3,"content":"summary","cost":0.12,"loopCount":2,"maxLoops":10,
                          "reaction":"up","isEdited":true,"thoughtText":"hmm","interactionId":"int-2",
                          "previousInteractionId":"int-1","serviceTier":"flex","elapsedTime":1.5,
                          "usage":{"total":7}})"},
        RoundTripCase{"CostFromRequestCostWhenCostIsNull",
                      R"({"id":"ai-2","role":"model","timestamp":"1700000000000","cost":null,"request_cost_usd":0.5})",
                      R"({"id":"ai-2","role":"model","parentId":null,"timestamp":1700000000000,"status":null,
                          "model":null,"is_deleted":0,"isSummary":0,"cost":0.5})"},
        RoundTripCase{"ValuesOfAnotherFormAreDropped",
                      R"({"id":"ai-3","role":"model","timestamp":5,"step":3.0,"isEdited":"yes","text":7,
                          "loopCount":18446744073709551615,"maxLoops":"3","elapsedTime":"slow",
                          "previousInteractionId":4,"role_hint":"kept"})",
                      R"({"id":"ai-3","role":"model","parentId":null,"timestamp":5,"status":null,"model":null,
                          "is_deleted":0,"isSummary":0,"role_hint":"kept"})"},
        RoundTripCase{"EverySubTable",
                      R"({"id":"ai-4","role":"model","timestamp":1,
                          "thoughts":[{"turn":0,"text":"first"},{"turn":0,"text":"same turn, later"},
                                      {"text":"no turn"},"not an object"],
                          "editHistory":[{"text":"v2","editedAt":20},{"text":"v1","editedAt":10}],
                          "textBoundaries":[{"turn":1,"len":40},{"turn":0,"len":12}],
                          "parts":[{"id":"call-1","turn":0,"textSnapshot":"before","thoughtsSnapshot":["t"],
                                    "functionCall":{"name":"read","args":{"path":"a"}}},
                                   {"turn":0,"id":"call-1","functionResponse":{"ok":true},"textSnapshot":"dropped"},
                                   {"userInterjection":"stop","turn":2},
                                   {"textSnapshot":"abc","turn":1},
                                   {"functionCall":null,"thoughtsSnapshot":null}],
                          "logs":[{"turn":1,"type":"tool","callId":"call-1","text":"ran","full":"output",
                                   "timestamp":99,"isExpanded":true},
                                  {"type":"note","isExpanded":"yes"}]})",
                      R"({"id":"ai-4","role":"model","parentId":null,"timestamp":1,"status":null,"model":null,
                          "is_deleted":0,"isSummary":0,
                          "thoughts":[{"turn":0,"text":"same turn, later"},{"turn":2,"text":"no turn"},
                                      {"turn":3,"text":""}],
                          "editHistory":[{"text":"v1","editedAt":10},{"text":"v2","editedAt":20}],
                          "textBoundaries":[{"turn":0,"len":12},{"turn":1,"len":40}],
                          "parts":[{"id":"call-1","turn":0,"textSnapshot":"before","thoughtsSnapshot":["t"],
                                    "functionCall":{"name":"read","args":{"path":"a"}}},
                                   {"turn":0,"id":"call-1","functionResponse":{"ok":true}},
                                   {"userInterjection":"stop","turn":2},
                                   {"turn":1},
                                   {"functionCall":null,"thoughtsSnapshot":null}],
                          "logs":[{"turn":1,"type":"tool","callId":"call-1","text":"ran","full":"output",
                                   "timestamp":99,"isExpanded":true},
                                  {"type":"note","isExpanded":false}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageForm, PromotedValuesLiveInColumnsNotInData) {
  // Two cost keys are given and 0.12 must win, because request_cost_usd counts only when cost has
  // no value. The 3.0 for step is refused as a non-integer, yet it must not slip into the data
  // column either.
  json message = json::parse(R"({"id":"m","role":"model","timestamp":1,"cost":0.12,"request_cost_usd":0.5,
                                  "step":3.0,"thoughts":[{"turn":0,"text":"t"}],"other":1})");
  ASSERT_TRUE(stored::internal_put_message(connection_, "chat", message));
  auto row = connection_.prepare("SELECT data, cost, step FROM messages WHERE id = 'm'");
  // A failed step and a missing row both become false here, so the column reads below run only on
  // a real row.
  ASSERT_TRUE(row && row->step().value_or(false));
  EXPECT_EQ(row->text(0), R"({"other":1})");
  EXPECT_DOUBLE_EQ(row->real(1), 0.12);
  EXPECT_TRUE(row->is_null(2));
}

TEST_F(MessageForm, EmptyOrMissingArraysLeaveStoredRowsAndFullArraysReplaceThem) {
  round_trip(json::parse(R"({"id":"m","role":"model","timestamp":1,"thoughts":[{"turn":0,"text":"kept"}],
                             "logs":[{"text":"a"},{"text":"b"}]})"));
  // An empty array and a value that is not an array are treated like a missing key: neither clears
  // the rows of the first save. A caller therefore cannot delete sub-table rows by sending [].
  auto resaved = round_trip(json::parse(R"({"id":"m","role":"model","timestamp":1,"thoughts":[],"logs":"gone"})"));
  EXPECT_EQ(resaved["thoughts"], json::parse(R"([{"turn":0,"text":"kept"}])"));
  EXPECT_EQ(resaved["logs"].size(), 2u);

  auto replaced = round_trip(json::parse(R"({"id":"m","role":"model","timestamp":1,"logs":[{"text":"c"}]})"));
  EXPECT_EQ(replaced["logs"], json::parse(R"([{"text":"c","isExpanded":false}])"));
}

TEST_F(MessageForm, FailedReplacementKeepsTheStoredRows) {
  round_trip(json::parse(R"({"id":"m","role":"model","timestamp":1,"logs":[{"text":"a"},{"text":"b"},{"text":"c"}],
                             "thoughts":[{"turn":0,"text":"old"}]})"));
  // Stands in for any failure in the middle of a replacement (a full disk, a constraint).
  ASSERT_TRUE(connection_.execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON message_logs "
                                        "WHEN NEW.order_index = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // Thoughts are written before logs. Log "x" goes in at order_index 0, then "y" at index 1 is
  // refused. RAISE(ABORT) takes back only the statement that fired the trigger, so undoing the
  // earlier steps for message_logs is up to the code under test.
  json message = json::parse(R"({"id":"m","role":"model","timestamp":1,"thoughts":[{"turn":0,"text":"new"}],
                                  "logs":[{"text":"x"},{"text":"y"}]})");
  auto saved = stored::internal_put_message(connection_, "chat", message);
  ASSERT_FALSE(saved);
  // Each layer puts its name and the ids in front of the error below it, ending in the trigger's
  // own text.
  EXPECT_EQ(saved.error().message,
            "internal_put_message: write_sub_tables failed (id=m, chat_id=chat): write_sub_tables: message_logs "
            "INSERT failed (message_id=m, order_index=1): refused");
  ASSERT_TRUE(connection_.execute_batch("DROP TRIGGER refuse;"));
  auto stored_now = load_message(connection_, "chat", "m");
  EXPECT_EQ(stored_now["logs"].size(), 3u);
  // Tables handled before the failure stay written.
  EXPECT_EQ(stored_now["thoughts"][0]["text"], "new");
}

TEST_F(MessageForm, SubTablesOfAMessageWithoutARowFailOnTheForeignKey) {
  // Calling write_sub_tables directly skips the step that writes the message row. SQLite enforces
  // foreign keys only when a connection has them switched on, so this also shows that
  // open_ready_database yields such a connection.
  auto written = stored::write_sub_tables(connection_, "ghost", json::parse(R"({"thoughts":[{"turn":4,"text":"t"}]})"));
  ASSERT_FALSE(written);
  EXPECT_EQ(
      written.error().message,
      "write_sub_tables: message_thoughts INSERT failed (message_id=ghost, turn=4): FOREIGN KEY constraint failed");
}

TEST_F(MessageForm, LightCopyChangesOnlyItsFlags) {
  round_trip(json::parse(R"({"id":"m","role":"model","timestamp":1,"text":"full text","parts":[{"textSnapshot":"p"}],
                             "usage":{"n":1}})"));
  // "_dataLoaded":false marks a copy that lacks its heavy data. Saving it as a full message would
  // wipe the text and usage, so only the two flags are taken over and even the timestamp 2 is
  // ignored.
  auto light =
      json::parse(R"({"id":"m","role":"model","timestamp":2,"isDeleted":1,"isSummary":1,"_dataLoaded":false})");
  ASSERT_TRUE(stored::internal_put_message(connection_, "chat", light));
  auto stored_now = load_message(connection_, "chat", "m");
  EXPECT_EQ(stored_now["is_deleted"], 1);
  EXPECT_EQ(stored_now["isSummary"], 1);
  EXPECT_EQ(stored_now["timestamp"], 1);
  EXPECT_EQ(stored_now["text"], "full text");
  EXPECT_EQ(stored_now["usage"], json::parse(R"({"n":1})"));
  EXPECT_EQ(stored_now["parts"].size(), 1u);

  // A light copy of an unknown id is accepted but creates no row, since it would be an incomplete
  // message.
  auto unknown = json::parse(R"({"id":"none","role":"model","timestamp":2,"_dataLoaded":false})");
  ASSERT_TRUE(stored::internal_put_message(connection_, "chat", unknown));
  EXPECT_EQ(query_int(connection_, "SELECT count(*) FROM messages WHERE id = 'none'"), 0);
}

TEST_F(MessageForm, MalformedMessagesAreRejectedBeforeAnythingIsWritten) {
  struct Case {
    const char* message;
    const char* error;
  };
  // Two spellings of one key count as a duplicate even when their values agree. The error names
  // one fixed spelling per field: parentId, is_deleted, isSummary.
  for (auto [text, error] : {
           Case{R"({"role":"user","timestamp":1})", "missing field `id`"},
           Case{R"({"id":"x","timestamp":1})", "missing field `role`"},
           Case{R"({"id":"x","role":"user"})", "missing field `timestamp`"},
           Case{R"({"id":"x","role":"user","timestamp":1,"parentId":"a","parent_id":"b"})",
                "duplicate field `parentId`"},
           Case{R"({"id":"x","role":"user","timestamp":1,"isDeleted":1,"is_deleted":1})",
                "duplicate field `is_deleted`"},
           Case{R"({"id":"x","role":"user","timestamp":1,"is_summary":0,"isSummary":0})",
                "duplicate field `isSummary`"},
           Case{R"({"id":"x","role":"user","timestamp":1,"is_deleted":true})", "invalid type: boolean, expected i32"},
       }) {
    json message = json::parse(text);
    auto saved = stored::internal_put_message(connection_, "chat", message);
    ASSERT_FALSE(saved) << text;
    EXPECT_EQ(saved.error().message, error) << text;
  }
  EXPECT_EQ(query_int(connection_, "SELECT count(*) FROM messages"), 0);
}

TEST_F(MessageForm, LongLogTextsAreShortenedBeforeTheyAreStored) {
  // The limit is 50,000 bytes: the second text sits exactly on it and stays whole. The first is
  // one byte over, keeps 5,000 bytes at each end and reports 50,001 - 10,000 = 40,001 bytes
  // removed.
  json message = {{"id", "m"},
                  {"role", "model"},
                  {"timestamp", 1},
                  {"logs", json::array({{{"full", std::string(50'001, 'x')}}, {{"full", std::string(50'000, 'y')}}})}};
  auto read = round_trip(message);
  EXPECT_TRUE(read["logs"][0]["full"] ==
              std::string(5'000, 'x') + "\n\n...[truncated 40001 bytes]...\n\n" + std::string(5'000, 'x'));
  EXPECT_EQ(read["logs"][1]["full"].get<std::string>().size(), 50'000u);
}

TEST(ShortenLogText, NeverSplitsACharacter) {
  // "é" is two bytes: one straddles byte 5,000 from the start, the other byte 5,000 from the end.
  std::string text = std::string(4'999, 'a') + "é" + std::string(50'000, 'b') + "é" + std::string(4'999, 'c');
  // The text is 60,002 bytes long. Both cuts would fall inside an "é", so each side gives up the
  // whole character and keeps 4,999 bytes, which leaves 60,002 - 9,998 = 50,004 bytes to report.
  auto shortened = stored::shorten_log_text(text);
  std::string expected = std::string(4'999, 'a') + "\n\n...[truncated " + std::to_string(text.size() - 2 * 4'999) +
                         " bytes]...\n\n" + std::string(4'999, 'c');
  // Compared as a whole, but not printed: the texts are 10,000 bytes long.
  EXPECT_TRUE(shortened == expected) << shortened.substr(4'990, 60);
}

TEST(TimestampMillis, NormalisesEveryForm) {
  constexpr std::int64_t kNow = 42;
  struct Case {
    const char* value;
    std::int64_t millis;
  };
  // Numbers that are not signed 64-bit integers give 0, whereas unreadable texts and other types
  // give kNow. Offsets are subtracted: 01:00:00.5+01:00 is 00:00:00.5 UTC, hence the ending
  // 200500. A date without an offset is refused, as is 29 February in 2023, which is no leap year.
  for (auto [value, millis] : {
           Case{"1700000000000", 1700000000000},
           Case{R"("1700000000000")", 1700000000000},
           Case{R"("+17")", 17},
           Case{R"("-17")", -17},
           Case{R"("2024-01-01T00:00:00Z")", 1704067200000},
           Case{R"("2024-01-01t01:00:00.5+01:00")", 1704067200500},
           Case{R"("2024-02-29 23:59:59.999z")", 1709251199999},
           Case{R"("2023-02-29T00:00:00Z")", kNow},
           Case{R"("2024-01-01T00:00:00")", kNow},
           Case{R"("soon")", kNow},
           Case{R"("")", kNow},
           Case{"1.7e12", 0},
           Case{"18446744073709551615", 0},
           Case{"null", kNow},
           Case{"true", kNow},
           Case{"[1]", kNow},
       }) {
    EXPECT_EQ(stored::timestamp_millis(json::parse(value), kNow), millis) << value;
  }
}

} // namespace
