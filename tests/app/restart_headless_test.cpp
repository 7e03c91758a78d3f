// A data reset that restarts the headless program while calls keep coming: every input line is answered exactly
// once, by a program that can answer it.
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/data_reset.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/temp_folder.hpp"

namespace morvane::app::testing {
namespace {

using nlohmann::json;

TEST(RestartHeadless, EveryCallIsAnsweredOnceAcrossRestarts) {
  test_support::TempFolder root{"morvane-restart"};
  test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  const json options{{"deleteDatabase", false},          {"deleteCredentials", false}, {"deleteMcpServers", false},
                     {"deleteWorkspaceProfiles", false}, {"deletePreferences", false}, {"restart", true}};
  const std::string folder = program.ok("get_app_data_dir", json::object()).get<std::string>();
  std::vector<int> calls;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(program.ok("clear_selected_data", {{"options", options}}), json(nullptr));
    // Sent while the program is going down and coming up again.
    for (int i = 0; i < 6; ++i)
      calls.push_back(program.send("get_app_data_dir", json::object()));
  }
  for (int id : calls)
    ASSERT_TRUE(
        program.wait_for([id](const json& line) { return line.value("id", 0) == id; }, std::chrono::seconds(60)))
        << "call " << id << " was never answered";
  for (int id : calls) {
    int answers = 0;
    for (const auto& line : program.lines()) {
      if (line.value("id", 0) != id)
        continue;
      ++answers;
      EXPECT_EQ(line.value("ok", json()), json(folder)) << line.dump();
    }
    EXPECT_EQ(answers, 1) << "call " << id;
  }
  EXPECT_EQ(program.finish(), 0);
}

// Calls written in one piece with a reset that restarts the program: those before it are answered by the old
// program, those after it wait and run on the new data, and none is answered ok for work that is then thrown away.
TEST(RestartHeadless, CallsWrittenWithAResetGetTrueAnswers) {
  test_support::TempFolder root{"morvane-reset-calls"};
  test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  const json options{{"deleteDatabase", true},           {"deleteCredentials", false}, {"deleteMcpServers", false},
                     {"deleteWorkspaceProfiles", false}, {"deletePreferences", false}, {"restart", true}};
  auto chat = [](const std::string& id) { return json{{"chat", {{"id", id}, {"title", id}, {"updatedAt", 1}}}}; };
  program.ok("put_chat", chat("stored-long-before"));
  const std::vector<int> ids = program.send_together({{"put_chat", chat("written-before")},
                                                      {"clear_selected_data", {{"options", options}}},
                                                      {"put_chat", chat("written-after")},
                                                      {"get_chat_summaries", json::object()},
                                                      {"put_chat", chat("written-last")}});
  std::map<int, json> answers;
  for (int id : ids) {
    auto found =
        program.wait_for([id](const json& line) { return line.value("id", 0) == id; }, std::chrono::seconds(60));
    ASSERT_TRUE(found) << "call " << id << " was never answered";
    answers[id] = program.lines()[*found];
  }
  // Every call after the reset either ran on the new data or says why it did not.
  auto ran = [&](int id) {
    const json& answer = answers[id];
    if (answer.contains("err")) {
      EXPECT_EQ(answer["err"], std::string(shell::kRestartingAfterResetText)) << answer.dump();
      return false;
    }
    return true;
  };
  EXPECT_EQ(answers[ids[1]].value("ok", json("missing")), json(nullptr)) << answers[ids[1]].dump();
  std::set<std::string> expected;
  if (ran(ids[2]))
    expected.insert("written-after");
  if (ran(ids[3])) {
    for (const auto& summary : answers[ids[3]]["ok"])
      EXPECT_NE(summary.value("id", ""), "stored-long-before") << "a listing of data already removed";
  }
  if (ran(ids[4]))
    expected.insert("written-last");
  EXPECT_EQ(expected.size(), 2u) << "the program came back and the calls after the reset ran there";

  // What the program holds now is exactly what the answers said.
  const json summaries = program.ok("get_chat_summaries", json::object());
  std::set<std::string> stored;
  for (const auto& summary : summaries)
    stored.insert(summary.value("id", ""));
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(program.finish(), 0);
}

} // namespace
} // namespace morvane::app::testing
