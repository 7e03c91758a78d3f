/*
 * Checks how a message's diagnostics are split between its JSON and the diagnostic_chunks table,
 * and how they are joined again. Saving a message moves the bulky parts of each numbered step into
 * a row keyed by chat, message and step, and leaves a light step behind. The two read commands
 * answer from those rows, and loading a message puts the stored timings back into its steps. The
 * tests reach the rows either through a save or by writing them directly, which allows contents
 * that a save would not produce.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/diagnostics.hpp"
#include "storage/message_form.hpp"
#include "storage_test_support.hpp"

using namespace morvane;
using namespace morvane::storage_test;
using json = nlohmann::json;
namespace stored = morvane::commands::database;

namespace {

class Diagnostics : public ::testing::Test {
protected:
  // The messages and diagnostic rows of each test are stored under this chat, so it is created
  // first.
  void SetUp() override { insert_chat(connection_, "chat"); }

  // Returns the message as the save left it, not as it was given, because the save reduces its
  // steps in place. The id is fixed, so a second call saves the same message again.
  json save(const char* diagnostics) {
    json message = {{"id", "ai-1"}, {"role", "model"}, {"timestamp", 1}, {"diagnostics", json::parse(diagnostics)}};
    auto saved = stored::internal_put_message(connection_, "chat", message);
    EXPECT_TRUE(saved) << saved.error().message;
    return message;
  }

  // The stored row of a step as {chunks, request, headers, timing}, each parsed (null for NULL).
  json row(double step) {
    auto statement =
        connection_.prepare("SELECT chunks_json, request_payload_json, response_headers_json, timing_json "
                            "FROM diagnostic_chunks WHERE chat_id = 'chat' AND message_id = 'ai-1' AND step = ?");
    statement->bind(1, step);
    // A missing row gives a JSON null, while a row whose columns are NULL gives an array, so the
    // tests can tell the two apart.
    if (!statement->step().value_or(false))
      return nullptr;
    json result = json::array();
    // A NULL column and a column holding the text null both come out as null here; this helper
    // does not tell them apart.
    for (int i = 0; i < 4; ++i)
      result.push_back(statement->is_null(i) ? json(nullptr) : json::parse(statement->text(i)));
    return result;
  }

  // Bypasses the save so that a test can store broken or unexpected text. A null pointer becomes
  // an SQL NULL, not an empty string.
  void insert_row(double step, const char* chunks, const char* request, const char* headers, const char* timing) {
    auto inserted = connection_.execute("INSERT INTO diagnostic_chunks VALUES ('chat', 'ai-1', ?, ?, ?, ?, ?)", step,
                                        chunks, request ? std::optional<std::string>(request) : std::nullopt,
                                        headers ? std::optional<std::string>(headers) : std::nullopt,
                                        timing ? std::optional<std::string>(timing) : std::nullopt);
    ASSERT_TRUE(inserted) << inserted.error().message;
  }

  // Declared before the connection because members are destroyed in reverse order: the connection
  // closes before its folder goes.
  TempFolder folder_;
  database::Connection connection_ = open_ready_database(folder_.path());
};

TEST_F(Diagnostics, HeavyPartsMoveToTheirRowAndTimingIsCompleted) {
  auto message = save(R"([{"step":1,"rawChunks":["text",{"model":"chunk-model"},{"usage":{"in":3}},{"usage":{"in":9}}],
                           "requestPayload":{"model":"req-model","input":"hi"},"responseHeaders":{"x":"1"},
                           "other":"kept"},
                          {"raw_chunks":[{"usageMetadata":{"total":4},"model":"only-chunk"}],"timing":{"ttft":5}}])");
  // In the numbered step the bulky fields are emptied but keep their keys, a null timing is added
  // though none was given, and unrelated fields stay. The second entry has no step number and is
  // unchanged.
  EXPECT_EQ(message["diagnostics"], json::parse(R"([
      {"step":1,"rawChunks":[],"requestPayload":null,"responseHeaders":null,"timing":null,"other":"kept"},
      {"raw_chunks":[{"usageMetadata":{"total":4},"model":"only-chunk"}],"timing":{"ttft":5}}])"));
  // The request's model wins over the first chunk's; the first usage found is taken.
  EXPECT_EQ(row(1), json::parse(R"([["text",{"model":"chunk-model"},{"usage":{"in":3}},{"usage":{"in":9}}],
                                     {"model":"req-model","input":"hi"},{"x":"1"},
                                     {"model":"req-model","usage":{"in":3}}])"));
  // An entry without a step number has no row: it stays in the message as given.
  EXPECT_EQ(row(0), json(nullptr));
  // The data text holds only the light steps.
  EXPECT_EQ(load_message(connection_, "chat", "ai-1")["diagnostics"][0]["timing"],
            json::parse(R"({"model":"req-model","usage":{"in":3}})"));
}

// Entries without step numbers are each kept whole, however many there are: none takes another's place.
TEST_F(Diagnostics, EntriesWithoutStepNumbersAreEachKeptAsGiven) {
  const char* given = R"([{"rawChunks":[{"usage":{"in":1}}],"timing":{"ttft":1}},
                          {"rawChunks":[{"usage":{"in":2}}],"timing":{"ttft":2}},
                          {"timing":{"ttft":3}}])";
  EXPECT_EQ(save(given)["diagnostics"], json::parse(given));
  // Compares the loaded message as well as the returned one, so an entry lost or merged on the way
  // to the database would show.
  EXPECT_EQ(load_message(connection_, "chat", "ai-1")["diagnostics"], json::parse(given));
}

TEST_F(Diagnostics, ALaterSaveNeverErasesWhatItDoesNotCarry) {
  save(R"([{"step":2,"rawChunks":[{"a":1}],"requestPayload":{"model":"m"},"responseHeaders":{"h":"v"},
            "timing":{"ttft":7}}])");
  // Keeps the full row for comparison; by now its timing also holds the model taken from the
  // request.
  auto first = row(2);

  // The interface saves the message again with the reduced step it got back.
  save(R"([{"step":2,"rawChunks":[],"requestPayload":null,"responseHeaders":null,"timing":null}])");
  // The empty array and the nulls mean "not carried" and must not be read as "erase", or saving a
  // message again after showing it would wipe its diagnostics.
  EXPECT_EQ(row(2), first);

  // New chunks replace the old ones and nothing else; new headers replace only the headers.
  save(R"([{"step":2,"rawChunks":[{"b":2}]}])");
  save(R"([{"step":2,"responseHeaders":{"h":"new"}}])");
  // The chunks come from the second-to-last save and the headers from the last. The request and
  // the ttft of 7 are still those of the first, since neither later save mentioned them.
  EXPECT_EQ(row(2), json::parse(R"([[{"b":2}],{"model":"m"},{"h":"new"},{"model":"m","ttft":7}])"));
}

TEST_F(Diagnostics, ChunksCommandAnswersTheStoredArray) {
  insert_row(1.0, R"([{"delta":"a"}])", nullptr, nullptr, nullptr);
  insert_row(2.0, "[]", nullptr, nullptr, nullptr);
  insert_row(3.0, R"({"not":"an array"})", nullptr, nullptr, nullptr);
  insert_row(4.0, "not json", nullptr, nullptr, nullptr);
  struct Case {
    double step;
    const char* answer;
  };
  // Step 2 is empty, step 3 holds an object and step 4 does not parse, and all three answer an
  // empty array. Step 9 has no row and answers null, so a caller can tell "nothing stored" from
  // "no usable chunks".
  for (auto [step, answer] :
       {Case{1, R"([{"delta":"a"}])"}, Case{2, "[]"}, Case{3, "[]"}, Case{4, "[]"}, Case{9, "null"}}) {
    auto chunks = stored::get_diagnostic_chunks(connection_, "chat", "ai-1", step);
    ASSERT_TRUE(chunks) << chunks.error().message;
    EXPECT_EQ(*chunks, json::parse(answer)) << step;
  }
}

TEST_F(Diagnostics, PayloadCommandAnswersRequestAndHeaders) {
  insert_row(1.0, "[]", nullptr, R"({"h":"v"})", nullptr);
  insert_row(2.0, "[]", "null", "", nullptr);
  insert_row(3.0, "[]", "{broken", R"("text")", nullptr);
  struct Case {
    double step;
    const char* answer;
  };
  // Each field is judged on its own: in step 3 the broken request becomes null while the headers,
  // a valid JSON string, come through. A NULL, the text null and an empty string also give null.
  // Step 4 has no row, so the whole answer is null, not an object of nulls.
  for (auto [step, answer] : {Case{1, R"({"requestPayload":null,"responseHeaders":{"h":"v"}})"},
                              Case{2, R"({"requestPayload":null,"responseHeaders":null})"},
                              Case{3, R"({"requestPayload":null,"responseHeaders":"text"})"}, Case{4, "null"}}) {
    auto payload = stored::get_diagnostic_payload(connection_, "chat", "ai-1", step);
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(payload->dump(), json::parse(answer).dump()) << step;
  }

  // A value of the wrong kind is a storage error, not a null.
  ASSERT_TRUE(connection_.execute_batch(
      "INSERT INTO diagnostic_chunks VALUES ('chat', 'ai-1', 5.0, '[]', X'7B7D', NULL, NULL)"));
  EXPECT_FALSE(stored::get_diagnostic_payload(connection_, "chat", "ai-1", 5));
}

TEST_F(Diagnostics, StoredTimingsAreRejoinedByIntegerStep) {
  // Fractional steps are there to test the key, which is the integer part: 0.5 falls under 0, and
  // 2.5 shares 2 with the row for 2.0.
  insert_row(0.5, "[]", nullptr, nullptr, R"({"for":"step zero"})");
  insert_row(2.0, "[]", nullptr, nullptr, R"({"for":"two"})");
  insert_row(2.5, "[]", nullptr, nullptr, R"({"for":"two and a half"})");
  insert_row(3.0, "[]", nullptr, nullptr, "null");
  insert_row(4.0, "[]", nullptr, nullptr, R"({"for":"four"})");

  json message = json::parse(R"({"diagnostics":[{"timing":null},{"step":2},{"step":3,"timing":null},
                                                  {"step":4,"timing":{"own":true}},"not an object",
                                                  {"step":4.9}]})");
  stored::read_diagnostic_timings(connection_, "chat", "ai-1", message);
  const auto& steps = message["diagnostics"];
  // The entry has no step and counts as 0, which matches the row for 0.5.
  EXPECT_EQ(steps[0]["timing"], json::parse(R"({"for":"step zero"})"));
  // 2.0 and 2.5 share key 2, but a step with a row of its own takes that row's timing.
  EXPECT_EQ(steps[1]["timing"], json::parse(R"({"for":"two"})"));
  // The stored text null supplies no timing, so the step keeps the null it had.
  EXPECT_TRUE(steps[2]["timing"].is_null());
  // A timing already in the message wins over the stored one.
  EXPECT_EQ(steps[3]["timing"], json::parse(R"({"own":true})"));
  // An entry that is not an object is passed over, and the entries after it are still filled in.
  EXPECT_EQ(steps[4], "not an object");
  // 4.9 has no row of its own, so it falls back to key 4 and takes that row's timing.
  EXPECT_EQ(steps[5]["timing"], json::parse(R"({"for":"four"})"));

  // Here diagnostics is a single object instead of an array. It must be left as it is, even though
  // its step 2 has a stored timing.
  json without = json::parse(R"({"diagnostics":{"step":2}})");
  json copy = without;
  stored::read_diagnostic_timings(connection_, "chat", "ai-1", without);
  EXPECT_EQ(without, copy);
}

} // namespace
