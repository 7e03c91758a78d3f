// The records of a stored answer: each alternative of a part, a thought and a text boundary read from the JSON that
// answers have always stored and written back byte for byte, stored in its row and read back the same, with the
// columns a row has always had.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/answer_steps.hpp"
#include "storage/message_form.hpp"
#include "storage/stored_part.hpp"
#include "storage_test_support.hpp"
#include "json/lenient.hpp"

namespace database = morvane::database;
namespace commands = morvane::commands;
using namespace morvane::storage_test;
using json = nlohmann::json;

namespace {

struct PartCase {
  const char* name;
  // An element of `parts` as stored answers hold it.
  const char* stored;
  // Its kind, and the row's part_type, function_call_json, function_response_json, text_snapshot and
  // thoughts_snapshot_json ("NULL" for none), '|'-separated.
  const char* kind;
  const char* row;
};

void PrintTo(const PartCase& c, std::ostream* os) {
  *os << c.name;
}

class StoredParts : public ::testing::TestWithParam<PartCase> {
protected:
  void SetUp() override {
    insert_chat(connection_, "chat");
    ASSERT_TRUE(connection_.execute_batch(
        "INSERT INTO messages (id, chat_id, role, timestamp, status, data) VALUES ('ai-1', 'chat', 'model', 1, "
        "'processing', '{}')"));
  }

  TempFolder folder_;
  database::Connection connection_ = open_ready_database(folder_.path());
};

TEST_P(StoredParts, ReadWriteAndStoreTheJsonOfStoredAnswers) {
  const PartCase& c = GetParam();
  const json stored = json::parse(c.stored);
  auto part = database::read_stored_part(stored);
  ASSERT_TRUE(part);
  EXPECT_EQ(database::part_kind(*part), c.kind);
  EXPECT_EQ(database::to_stored_json(*part).dump(), stored.dump()) << "written back byte for byte";

  // Appended as a run's step, and saved whole as a message's array: the same row, read back the same.
  database::StepRecords records;
  records.parts.push_back(*part);
  ASSERT_TRUE(commands::database::append_sub_tables(connection_, "ai-1", records, {}));
  const std::string row_query =
      "SELECT part_type || '|' || coalesce(function_call_json, 'NULL') || '|' || "
      "coalesce(function_response_json, 'NULL') || '|' || coalesce(text_snapshot, 'NULL') || '|' || "
      "coalesce(thoughts_snapshot_json, 'NULL') FROM message_parts WHERE message_id = 'ai-1'";
  const auto read_row = [&] {
    auto row = connection_.first_row(row_query);
    return row && row->found ? row->statement.text(0) : std::string("(no row)");
  };
  EXPECT_EQ(read_row(), c.row);
  json data = json::object();
  commands::database::read_sub_tables(connection_, "ai-1", data, false);
  EXPECT_EQ(data["parts"].dump(), json::array({stored}).dump());

  ASSERT_TRUE(commands::database::write_sub_tables(connection_, "ai-1", json{{"parts", json::array({stored})}}));
  EXPECT_EQ(read_row(), c.row);
  data = json::object();
  commands::database::read_sub_tables(connection_, "ai-1", data, false);
  EXPECT_EQ(data["parts"].dump(), json::array({stored}).dump());
}

INSTANTIATE_TEST_SUITE_P(
    EveryAlternative, StoredParts,
    ::testing::Values(
        PartCase{"CallWithSnapshots",
                 R"({"functionCall":{"args":"{\"path\":\"a.txt\"}","name":"read_file"},"id":"call_1",
                     "textSnapshot":"Reading it. ","thoughtsSnapshot":[{"text":"why","turn":1}],"turn":1})",
                 "functionCall",
                 R"(functionCall|{"args":"{\"path\":\"a.txt\"}","name":"read_file"}|NULL|Reading it. |)"
                 R"([{"text":"why","turn":1}])"},
        PartCase{
            "CallWithReasoningDetailsAndArgumentsAsAValue",
            R"({"functionCall":{"args":{"n":1},"name":"t","reasoning_details":[{"type":"reasoning.text"}]},
                     "id":"call_2","textSnapshot":"","thoughtsSnapshot":[],"turn":2})",
            "functionCall",
            R"(functionCall|{"args":{"n":1},"name":"t","reasoning_details":[{"type":"reasoning.text"}]}|NULL||[])"},
        PartCase{"CallWhoseBodyIsNotAnObject", R"({"functionCall":null,"thoughtsSnapshot":null})", "functionCall",
                 "functionCall|null|NULL|NULL|null"},
        PartCase{"Result", R"({"functionResponse":{"id":"call_1","name":"read_file","response":"hi"},"id":"call_1"})",
                 "functionResponse",
                 R"(functionResponse|NULL|{"id":"call_1","name":"read_file","response":"hi"}|NULL|NULL)"},
        PartCase{"ResultOfAnotherWriter",
                 R"({"functionResponse":{"call_id":"c","ok":true,"response":{"n":2}},"turn":0})", "functionResponse",
                 R"(functionResponse|NULL|{"call_id":"c","ok":true,"response":{"n":2}}|NULL|NULL)"},
        PartCase{"UserInterjection", R"({"turn":2,"userInterjection":"stop"})", "userInterjection",
                 "userInterjection|NULL|NULL|stop|NULL"},
        PartCase{"UserInterjectionOfAnEarlierVersion", R"({"userInterjection":"also this"})", "userInterjection",
                 "userInterjection|NULL|NULL|also this|NULL"}),
    [](const auto& info) { return std::string(info.param.name); });

// A thought and a text boundary as answers store them, and an element that is none of the part kinds.
TEST(StoredRecords, ThoughtsBoundariesAndElementsOfNoKind) {
  for (const char* text : {R"({"text":"why","turn":1})", R"({"len":12,"turn":1})"}) {
    const json stored = json::parse(text);
    const std::string written =
        stored.contains("len")
            ? database::to_stored_json(morvane::json::read_lenient<database::TextBoundary>(stored)).dump()
            : database::to_stored_json(morvane::json::read_lenient<database::Thought>(stored)).dump();
    EXPECT_EQ(written, stored.dump());
  }
  for (const char* text : {R"({"textSnapshot":"abc","turn":1})", R"("not an object")", "null"})
    EXPECT_FALSE(database::read_stored_part(json::parse(text))) << text;
  // A message the user sent during the run is told from a call by its own key, whatever else it holds.
  auto part = database::read_stored_part(json::parse(R"({"turn":1,"userInterjection":"go on","id":"x"})"));
  ASSERT_TRUE(part);
  EXPECT_EQ(std::get<database::UserInterjection>(*part), (database::UserInterjection{"go on", 1}));
}

} // namespace
