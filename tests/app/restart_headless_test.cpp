// A data reset that restarts the headless program while calls keep coming: every input line is answered exactly
// once, by a program that can answer it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

} // namespace
} // namespace morvane::app::testing
