#pragma once

// A headless application with the watcher state, a data folder shared by the process (the database pool is
// process-wide), the local Ollama stand-in, and workspace folders of the test's own.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/standins.hpp"
#include "semantic/watcher_state.hpp"
#include "settings/settings_dir.hpp"
#include "settings/workspace_profiles.hpp"
#include "shell/harness.hpp"
#include "storage/database.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace morvane::semantic::testing {

namespace fs = std::filesystem;

// A function-local static: the folder is made at the first call, and later tests of the process
// get the same one.
inline const fs::path& process_data_home() {
  static test_support::TempFolder folder{"morvane-semantic-data"};
  return folder.path();
}

struct Event {
  std::string name;
  nlohmann::json payload;
};

class SemanticTest : public ::testing::Test {
protected:
  test_support::ScopedEnv data_home{"XDG_DATA_HOME", process_data_home().c_str()};
  providers::testing::ProviderEnvironment environment;
  providers::testing::OllamaStandIn ollama;
  test_support::TempFolder temp{"morvane-semantic"};
  shell::testing::Harness harness;
  shell::AppHandle app;

  void SetUp() override {
    ollama.tags = {"nomic-embed-text:latest"};
    environment.point("ollama", ollama.origin());
    harness.start(shell::Builder());
    app = harness.handle();
    app.manage_shared(std::make_shared<watcher::WatcherState>());
    ASSERT_TRUE(database::initialize_database());
  }

  void TearDown() override {
    // Watchers and their runs stop before the stand-in and the folders go.
    auto state = app.try_state<watcher::WatcherState>();
    // Stopping comes before waiting, and both before the watchers are cleared; a run that has not
    // ended after 30 seconds fails the test here.
    state->indexing_tasks->stop();
    EXPECT_TRUE(state->indexing_tasks->wait_idle(std::chrono::seconds(30)));
    std::lock_guard lock(state->watchers->mutex);
    state->watchers->by_path.clear();
  }

  // A folder below the test's temporary folder with the given files.
  fs::path workspace(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path root = temp.path() / name;
    fs::create_directories(root);
    for (const auto& [path, text] : files)
      test_support::write_file(root / path, text);
    return root;
  }

  // Inserts a profile named after the folder's last path component and answers its id. A refused
  // insert fails the test and answers 0.
  std::int32_t profile(const fs::path& path, const std::string& type = "local") {
    commands::semantic::WorkspaceProfile profile;
    profile.path = path.string();
    profile.name = path.filename().string();
    profile.type = type;
    auto id = user_settings::workspace_profiles::insert_profile(user_settings::AppData{app.data_folder()}, profile);
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    return id ? *id : 0;
  }

  // Every event the interface received so far, oldest first.
  std::vector<Event> events() {
    // Deliveries are taken out of the shell, so they are added to seen_ and the whole history is
    // answered; without that, a second call would miss what the first one took. A payload that is
    // not JSON becomes a discarded value instead of an exception.
    std::lock_guard lock(events_mutex_);
    for (auto& delivery : harness.shell->take_deliveries())
      if (delivery.window == "main")
        seen_.push_back({delivery.event, nlohmann::json::parse(delivery.payload, nullptr, false)});
    return seen_;
  }
  std::vector<nlohmann::json> events(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (auto& event : events())
      if (event.name == name)
        out.push_back(event.payload);
    return out;
  }
  // The "watcher-log" events as "type path".
  std::vector<std::string> watcher_log() {
    std::vector<std::string> out;
    for (auto& payload : events("watcher-log"))
      out.push_back(payload["event_type"].get<std::string>() + " " + payload["path"].get<std::string>());
    return out;
  }

  // Asks every 20 ms until the condition holds or the time is up. The last check after the
  // deadline still counts a condition that came true during the final sleep.
  template <class Condition>
  bool eventually(Condition condition, std::chrono::seconds wait = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  }

  // One integer from the database.
  std::int64_t count(const std::string& sql, const std::string& parameter = "") {
    // Reads the first column of the first row, so the SQL has to give at least one row, as
    // COUNT(*) does.
    auto connection = database::get_connection();
    EXPECT_TRUE(connection);
    auto statement = (*connection)->prepare(sql);
    EXPECT_TRUE(statement) << (statement ? "" : statement.error().message);
    if (!parameter.empty())
      statement->bind(1, parameter);
    auto row = statement->step();
    EXPECT_TRUE(row && *row);
    return statement->int64(0);
  }

private:
  // Held over both the taking of deliveries and the change of seen_, so that two callers cannot
  // mix up the order of events.
  std::mutex events_mutex_;
  std::vector<Event> seen_;
};

} // namespace morvane::semantic::testing
