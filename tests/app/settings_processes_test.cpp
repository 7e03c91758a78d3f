// Two processes saving settings into one data folder at the same time: the program, and another process using the
// settings code as a tool or script beside it would (it takes no hold on the folder). Every save that was answered
// ok must be in the files afterwards with its last value: a read-change-write of one process may not drop what the
// other wrote between its read and its write.
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/credentials.hpp"
#include "settings/preferences.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/temp_folder.hpp"

namespace morvane::app::testing {
namespace {

using nlohmann::json;

constexpr int kRounds = 4;
constexpr int kHelperPreferences = 30;
constexpr int kHelperKeys = 10;

const std::vector<std::string>& program_preferences() {
  static const std::vector<std::string> keys{
      "theme",        "font_zoom",          "compact_view",     "focus_mode",       "use_multi_agent",
      "debug_mode",   "selected_agent",     "left_sidebar",     "right_sidebar",    "sidebar_width",
      "sidebar_sort", "md_preview",         "flowchart_zoom",   "recent_commands",  "input_history",
      "pinned_chats", "preferred_currency", "last_edit_choice", "prompt_templates", "custom_chat_order"};
  return keys;
}

TEST(SettingsBetweenProcesses, EveryAcknowledgedSaveOfEitherProcessKeepsItsLastValue) {
  test_support::TempFolder root{"morvane-settings-processes"};
  test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  std::vector<std::string> providers;
  for (const auto& provider : program.ok("get_providers", json::object()))
    providers.push_back(provider.value("id", ""));
  ASSERT_FALSE(providers.empty());
  const user_settings::AppData data{program.data_folder()};

  // The other process's saves, in this test's own process, on a thread of their own while the program saves.
  std::thread helper([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kHelperPreferences; ++i)
        EXPECT_TRUE(user_settings::preferences::set_value(data, fmt::format("helper_{}", i), round));
      for (int i = 0; i < kHelperKeys; ++i)
        EXPECT_TRUE(user_settings::credentials::set_provider_key(data, fmt::format("helper-{}", i),
                                                                 fmt::format("helper-key-{}", round)));
    }
  });
  // The program's saves, each round sent at once (its commands run side by side) and answered before the next.
  std::vector<std::string> acknowledged_providers;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::pair<std::string, json>> calls;
    for (const auto& key : program_preferences())
      calls.emplace_back("set_db_key", json{{"key", key}, {"value", round}});
    for (const auto& provider : providers)
      calls.emplace_back("set_provider_api_key",
                         json{{"providerId", provider}, {"key", fmt::format("program-key-{}", round)}});
    const std::vector<int> ids = program.send_together(calls);
    acknowledged_providers.clear();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const int id = ids[i];
      const auto found =
          program.wait_for([id](const json& line) { return line.value("id", 0) == id; }, std::chrono::seconds(60));
      ASSERT_TRUE(found) << "call " << id << " was never answered";
      const json answer = program.lines()[*found];
      if (i < program_preferences().size())
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
      else if (answer.contains("ok")) // a provider without a key refuses one
        acknowledged_providers.push_back(providers[i - program_preferences().size()]);
    }
  }
  helper.join();
  ASSERT_FALSE(acknowledged_providers.empty());

  const auto preferences = user_settings::preferences::load_all(data);
  const json last(kRounds - 1);
  for (const auto& key : program_preferences()) {
    const auto found = preferences.find(key);
    EXPECT_TRUE(found != preferences.end() && found->second == last) << "the program's " << key;
  }
  for (int i = 0; i < kHelperPreferences; ++i) {
    const auto found = preferences.find(fmt::format("helper_{}", i));
    EXPECT_TRUE(found != preferences.end() && found->second == last) << "the other process's helper_" << i;
  }
  auto credentials = user_settings::credentials::load(data);
  ASSERT_TRUE(credentials) << credentials.error().message;
  const auto& keys = credentials->provider_api_keys;
  for (const auto& provider : acknowledged_providers) {
    const auto found = keys.find(provider);
    EXPECT_TRUE(found != keys.end() && found->second == fmt::format("program-key-{}", kRounds - 1))
        << "the program's key of " << provider;
  }
  for (int i = 0; i < kHelperKeys; ++i) {
    const auto found = keys.find(fmt::format("helper-{}", i));
    EXPECT_TRUE(found != keys.end() && found->second == fmt::format("helper-key-{}", kRounds - 1))
        << "the other process's key helper-" << i;
  }
}

} // namespace
} // namespace morvane::app::testing
