/*
 * Checks which preference keys are known, how values reach preferences.json and come back, and
 * what becomes of the file when writers compete or its content is of no use. Two kinds of bad file
 * are kept apart: content that can be read but not understood is moved aside at the next write,
 * while a file that cannot be read at all makes the write fail. Several tests also compare the
 * names in the settings folder, because lock files and kept copies show up there.
 */
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/preferences.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/temp_app.hpp"

namespace morvane::user_settings {
namespace {

using test_support::CapturedLog;
using test_support::names_in;
using test_support::read_file;
using test_support::TempApp;
using test_support::write_file;

TEST(Preferences, KnowsExactlyTheListedKeys) {
  const std::vector<std::string> known = {"remote_server_auto_start",
                                          "remote_server_port",
                                          "preferred_currency",
                                          "last_workspace_id",
                                          "theme",
                                          "font_zoom",
                                          "compact_view",
                                          "focus_mode",
                                          "use_multi_agent",
                                          "debug_mode",
                                          "prevent_sleep",
                                          "desktop_notifications",
                                          "selected_agent",
                                          "response_modalities",
                                          "use_structured_output",
                                          "json_schema",
                                          "auto_download_threshold",
                                          "speech_config",
                                          "image_config",
                                          "left_sidebar",
                                          "right_sidebar",
                                          "sidebar_width",
                                          "sidebar_sort",
                                          "custom_chat_order",
                                          "pinned_chats",
                                          "md_preview",
                                          "last_edit_choice",
                                          "flowchart_zoom",
                                          "recent_commands",
                                          "input_history",
                                          "prompt_templates"};
  // Guards the list itself: an entry dropped by mistake would otherwise just make the loop check
  // fewer keys.
  EXPECT_EQ(known.size(), 31u);
  for (const auto& key : known)
    EXPECT_TRUE(preferences::is_preference_key(key)) << key;
  // Near misses. The match is exact, so a capital letter, a trailing blank or newline, or the mere
  // beginning of a key such as "remote_server" is not accepted.
  for (const char* other : {"Theme", "theme ", "", "user_email", "remote_server", "prompt_templates\n"})
    EXPECT_FALSE(preferences::is_preference_key(other)) << other;
}

TEST(Preferences, ValuesRoundTripAndNullIsPresent) {
  TempApp t;
  // Before the first write, one key answers nothing and the whole set answers an empty object;
  // neither is an error.
  EXPECT_EQ(preferences::get_value(t.app, "theme"), std::nullopt);
  EXPECT_EQ(*preferences::load_all_json(t.app), nlohmann::json::object());
  ASSERT_TRUE(preferences::set_value(t.app, "theme", "dark"));
  ASSERT_TRUE(preferences::set_value(t.app, "font_zoom", 1.25));
  // set_value does not hold the key against the known list, so an unlisted name is stored like the
  // others. The braces make a JSON array of two numbers.
  ASSERT_TRUE(preferences::set_value(t.app, "not_a_preference", {1, 2}));
  ASSERT_TRUE(preferences::set_value(t.app, "md_preview", nullptr));
  auto stored = preferences::get_value(t.app, "md_preview");
  // A stored null differs from a missing key: here the optional has a value and that value is JSON
  // null, while the unset theme above gave nullopt.
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->is_null());
  EXPECT_EQ(
      *preferences::load_all_json(t.app),
      (nlohmann::json{{"theme", "dark"}, {"font_zoom", 1.25}, {"not_a_preference", {1, 2}}, {"md_preview", nullptr}}));
}

TEST(Preferences, FiftyConcurrentSettersLoseNothing) {
  TempApp t;
  constexpr int kWriters = 50;
  std::vector<std::thread> threads;
  // Each thread writes its own key into the same file. Without a lock around reading and writing,
  // two threads could start from the same content and the later one would drop the other's key.
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(preferences::set_value(t.app, "key" + std::to_string(i), i)); });
  for (auto& thread : threads)
    thread.join();
  auto all = preferences::load_all(t.app);
  // The size shows that no key was lost, and the loop that each key kept its own number.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i)
    EXPECT_EQ(all.at("key" + std::to_string(i)), i);
  // Nothing but the file and the writers' lock file between processes.
  EXPECT_EQ(names_in(t.settings()), (std::vector<std::string>{".preferences.json.lock", "preferences.json"}));
}

TEST(Preferences, ACorruptFileIsKeptAsideAtTheNextWrite) {
  // One text breaks off in the middle and the other is valid JSON but not an object; both count as
  // corrupt.
  for (std::string corrupt : {std::string("{\"theme\": \"dark\", "), std::string("[1, 2]")}) {
    SCOPED_TRACE(corrupt);
    TempApp t;
    auto& log = CapturedLog::instance();
    // The captured log is one shared instance, so it is emptied for each round; otherwise the
    // first round's messages would satisfy the checks of the second.
    log.clear();
    write_file(t.settings() / "preferences.json", corrupt);

    // Reads: a warning and nothing stored; the file stays as it is.
    EXPECT_EQ(preferences::get_value(t.app, "theme"), std::nullopt);
    EXPECT_TRUE(log.contains("preferences.json is corrupt, starting fresh: Failed to parse preferences.json: "));
    EXPECT_EQ(names_in(t.settings()), std::vector<std::string>{"preferences.json"});

    // The first write moves the old file aside and starts from an empty set. Nothing is carried
    // over, so font_zoom is the only value afterwards, and the old text lives on in the kept copy.
    ASSERT_TRUE(preferences::set_value(t.app, "font_zoom", 2));
    auto names = names_in(t.settings());
    // The indexes follow the order of the names: the dot sorts before "p", and preferences.json
    // before the longer name that begins with it. The end of the copy's name varies, so only its
    // start is compared.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], ".preferences.json.lock");
    EXPECT_EQ(names[2].rfind("preferences.json.corrupt-", 0), 0u) << names[2];
    EXPECT_EQ(read_file(t.settings() / names[2]), corrupt);
    EXPECT_EQ(*preferences::load_all_json(t.app), (nlohmann::json{{"font_zoom", 2}}));
    EXPECT_TRUE(log.contains("kept the unreadable preferences.json as preferences.json.corrupt-"));
  }
}

TEST(Preferences, AFileThatCannotBeReadIsNeitherMovedNorReplaced) {
  TempApp t;
  // A folder in the file's place: its metadata reads, its content does not.
  std::filesystem::create_directories(t.settings() / "preferences.json");
  // A reader gets the same answer as for a key that was never set; only the write below reports
  // the failure.
  EXPECT_EQ(preferences::get_value(t.app, "theme"), std::nullopt);
  auto set = preferences::set_value(t.app, "theme", "dark");
  // The write must not start from an empty set here. The content is unknown rather than known to
  // be corrupt, and replacing it could lose good settings.
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message.rfind("Failed to read preferences.json: ", 0), 0u) << set.error().message;
  // The lock file is there although the write failed, because the lock is taken before the file is
  // read. No copy with a corrupt name has been made.
  EXPECT_EQ(names_in(t.settings()), (std::vector<std::string>{".preferences.json.lock", "preferences.json"}));
  EXPECT_TRUE(std::filesystem::is_directory(t.settings() / "preferences.json"));
}

} // namespace
} // namespace morvane::user_settings
