// Recorded streams of the three dialects replayed as the agent loop reads them: each fixture gives exactly the
// events and the final accumulated message of its .expected.json. MORVANE_UPDATE_FIXTURES=1 rewrites the expected
// files from what the parsers produce (review the diff before committing it).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/event_recorder.hpp"
#include "llm/stream_replay.hpp"
#include "support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using morvane::llm_test::Dialect;
using morvane::llm_test::EventRecorder;
using nlohmann::json;

// Reads in binary so that line endings reach the parsers unchanged on every platform. A file that
// cannot be opened gives an empty string rather than an error, so callers check for that
// themselves.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One recorded stream. The name serves as sort key, as the test's name and as its printed form.
struct Fixture {
  std::string name;
  Dialect dialect;
  fs::path path;
};

// Runs while gtest registers the tests, before any test body. The folder prefix keeps equal file
// names apart: plain.sse under chat becomes chat_plain. gtest accepts only letters, digits and
// underscores in such names, so the file stems must keep to those too.
std::vector<Fixture> fixtures() {
  std::vector<Fixture> found;
  const std::pair<const char*, Dialect> folders[] = {
      {"chat", Dialect::chat}, {"responses", Dialect::responses}, {"interactions", Dialect::interactions}};
  for (const auto& [folder, dialect] : folders) {
    // The expected files lie in the same folders, but their extension is .json, so they are passed
    // over.
    for (const auto& entry : fs::directory_iterator(fs::path(morvane::test_support::kTestFixtures) / "llm" / folder))
      if (entry.path().extension() == ".sse")
        found.push_back({std::string(folder) + "_" + entry.path().stem().string(), dialect, entry.path()});
  }
  // Directory iteration has no fixed order; sorting keeps the test order the same from run to run.
  std::sort(found.begin(), found.end(), [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
  return found;
}

// The message as the loop reads it when the stream ends.
json outcome_json(const morvane::llm_test::ReplayOutcome& outcome, Dialect dialect) {
  const auto& state = outcome.state;
  json tool_calls = json::array();
  for (const auto& [index, call] : state.tool_calls) {
    json entry = {{"index", index}, {"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
    // The key is left out when there is no item id, so its absence in an expected file is itself
    // checked.
    if (call.item_id)
      entry["item_id"] = *call.item_id;
    tool_calls.push_back(std::move(entry));
  }
  json function_calls = json::array();
  for (const auto& call : state.function_calls)
    function_calls.push_back({{"arguments", call.args}, {"id", call.id}, {"name", call.name}});
  json pending = json::array();
  for (const auto& [index, call] : state.pending_function_calls)
    pending.push_back({{"index", index}, {"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
  // Missing optionals are written as null. For the first token only its presence is recorded,
  // since the measured time would differ on each run.
  json result = {{"error", outcome.error ? json(*outcome.error) : json()},
                 {"done", outcome.done},
                 {"text", state.text},
                 {"thinking", state.thinking},
                 {"response_id", state.response_id ? json(*state.response_id) : json()},
                 {"first_token_set", state.first_token_ms.has_value()},
                 {"in_think", state.in_think},
                 {"last_prompt_tokens", state.last_prompt_tokens ? json(*state.last_prompt_tokens) : json()},
                 {"tool_calls", std::move(tool_calls)},
                 {"function_calls", std::move(function_calls)},
                 {"pending_function_calls", std::move(pending)}};
  // How the answer ended, where it is not simply whole.
  if (state.refusal)
    result["refusal"] = true;
  // As with refusal, the key appears only when the flag is set, so an expected file without it
  // demands that the flag is false.
  if (state.cut_at_token_limit)
    result["cut_at_token_limit"] = true;
  // The counts and chunks below are those of the snapshot, which can be shorter than what was
  // pushed if the list keeps only its first chunks.
  const auto chunks = state.raw_chunks->snapshot();
  if (dialect == Dialect::chat) {
    // Chat chunks are recorded whole; their count and the billing notes among them say what matters.
    json notes = json::array();
    // The is_object test has to come first, because value() throws on anything that is not an
    // object.
    for (const auto& chunk : chunks)
      if (chunk.is_object() && chunk.value("object", "") == "provider.comment")
        notes.push_back(chunk);
    result["raw_chunk_count"] = chunks.size();
    result["billing_notes"] = std::move(notes);
  } else {
    result["raw_chunks"] = chunks;
  }
  return result;
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Fixture;
// otherwise failures would print the struct's raw bytes.
void PrintTo(const Fixture& fixture, std::ostream* out) {
  *out << fixture.name;
}

class StreamFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(StreamFixture, ReplaysIntoItsEventsAndMessage) {
  const Fixture& fixture = GetParam();
  EventRecorder recorder;
  // The id and turn are constants so that payloads carrying them match the stored file on every
  // run.
  const morvane::commands::agent::StreamContext context{
      .emitter = recorder.emitter(),
      .message_id = "ai-1735689600000-42",
      .turn = 3,
      .request_start = std::chrono::steady_clock::now(),
  };
  const morvane::commands::agent::sse_utils::BillingInfo billing{.provider_id = "openrouter", .energy_billing = false};
  const std::string bytes = read_file(fixture.path);
  // Stops on an unreadable or empty recording, which would otherwise replay as a stream without
  // events.
  ASSERT_FALSE(bytes.empty()) << fixture.path;

  const auto outcome = morvane::llm_test::replay(fixture.dialect, bytes, context, billing);
  json events = json::array();
  // Taking the events must also empty the recorder, because the second replay below emits into the
  // same one and its events are counted alone. Each event is stored as a pair, [event, payload].
  for (const auto& received : recorder.take())
    events.push_back({received.event, received.payload});
  const json actual = {{"events", std::move(events)}, {"outcome", outcome_json(outcome, fixture.dialect)}};

  fs::path expected_path = fixture.path;
  // Swaps only the last extension: plain.sse becomes plain.expected.json.
  expected_path.replace_extension(".expected.json");
  // Only the exact value "1" rewrites. The skip then leaves the test, so neither the comparison
  // nor the split replay runs in that mode.
  if (const char* update = std::getenv("MORVANE_UPDATE_FIXTURES"); update && std::string(update) == "1") {
    std::ofstream(expected_path, std::ios::binary) << actual.dump(2) << '\n';
    GTEST_SKIP() << "rewrote " << expected_path;
  }
  // Checked before parsing, since a missing file would read as empty text and json::parse would
  // throw.
  ASSERT_TRUE(fs::exists(expected_path)) << expected_path;
  const json expected = json::parse(read_file(expected_path));
  // The expected file must hold both keys, because operator[] on a const json does not handle a
  // missing one.
  EXPECT_EQ(actual["events"], expected["events"]) << actual["events"].dump(2);
  EXPECT_EQ(actual["outcome"], expected["outcome"]) << actual["outcome"].dump(2);

  // The same bytes arriving in small pieces give the same message: nothing depends on where chunks end.
  const auto split = morvane::llm_test::replay(fixture.dialect, bytes, context, billing, 7);
  EXPECT_EQ(outcome_json(split, fixture.dialect), actual["outcome"]);
  // For the split replay the events are compared by number only; the outcome above is compared in
  // full.
  EXPECT_EQ(recorder.take().size(), actual["events"].size());
}

INSTANTIATE_TEST_SUITE_P(Recorded, StreamFixture, ::testing::ValuesIn(fixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& info) { return info.param.name; });

} // namespace
