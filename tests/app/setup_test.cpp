// Set-up as the program runs it: the order of its steps, what it leaves registered and installed, and the ways
// it fails or goes on without a part.
#include <fstream>

#include <fmt/format.h>

#include "app_harness.hpp"
#include "mcp/client_state.hpp"
#include "providers/app_client.hpp"
#include "remote/server.hpp"
#include "semantic/watcher_state.hpp"
#include "settings/skills.hpp"
#include "shell/menu.hpp"
#include "shell/questions.hpp"
#include "system/connectivity.hpp"
#include "system/live_tier.hpp"
#include "system/power.hpp"
#include "system/window_manager.hpp"
#include "tasks/pending_queue.hpp"
#include "tools/tool_state.hpp"
#include "workspace/pool.hpp"

namespace morvane::app::testing {
namespace {

using nlohmann::json;

// Names the steps set-up reports, in the order it must report them. The list is compared as a
// whole, so a step added, dropped or moved in set-up has to be changed here too.
const std::vector<std::string> kStepsInOrder = {
    "http client",
    "AppClient",
    "WatcherState",
    "UserSettingsWatcher",
    "ExecutorPool",
    "ToolState",
    "PowerState",
    "LiveTierState",
    "PendingMessageQueue",
    "ConnectivityState",
    "SkillRegistry",
    "logger",
    "database",
    "settings watcher",
    "McpClientState",
    "PendingQuestions",
    "task mcp start-up",
    "task connectivity monitor",
    "task remote auto-start",
    "background",
    "menu bar built",
    "PanelMenuItems",
    "menu bar installed",
};

// Id and title of the View menu's panel items in menu order. They are matched by position, so a
// reordering of the menu shows up as a wrong id.
const std::vector<std::pair<std::string, std::string>> kViewItems = {
    {"panel_tasks", "Tasks"},
    {"panel_trash", "Trash"},
    {"panel_tools", "Tools"},
    {"panel_storage", "Storage"},
    {"panel_watcher", "Watcher"},
    {"panel_checkpoints", "Checkpoints"},
    {"panel_flowchart", "Flowchart"},
    {"panel_metadata", "Message Metadata"},
    {"panel_cost_analytics", "Cost Analytics"},
    {"panel_api_keys", "Manage API Keys"},
    {"panel_model_comparison", "Model Comparison"},
    {"panel_git", "Git"},
};

// The log lines that reached the main window, as their message texts.
std::vector<std::string> logged(AppHarness& app) {
  std::vector<std::string> messages;
  // A payload without a message counts as an empty text instead of throwing, so one odd log event
  // cannot end a test.
  for (const auto& payload : app.events("log://log"))
    messages.push_back(payload.value("message", ""));
  return messages;
}

// Fetches the events afresh on each call, so it can be polled while a line is still on its way. A
// false answer only means that the line has not come yet. Matching a part of the line lets callers
// leave out details that vary.
bool logged_containing(AppHarness& app, const std::string& text) {
  for (const auto& message : logged(app)) {
    if (message.find(text) != std::string::npos)
      return true;
  }
  return false;
}

class SetupTest : public AppTest {};

TEST_F(SetupTest, StepsRunInOrderAndLeaveEveryStateObjectMenuAndWindowInPlace) {
  AppHarness app;
  app.start();
  // An assertion that ends the test, because the checks below look at what these steps registered.
  ASSERT_EQ(app.steps(), kStepsInOrder);
  auto handle = app.handle();

  // The thirteen state objects, with their starting content.
  auto client = handle.try_state<providers::AppClient>();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->http);
  EXPECT_EQ(client->requests->size(), 0u);
  EXPECT_EQ(client->runs->size(), 0u);
  // Both are empty at this point, so the two size checks would pass even if one object served as
  // both. This comparison tells them apart.
  EXPECT_NE(client->requests, client->runs);
  auto watchers = handle.try_state<watcher::WatcherState>();
  ASSERT_TRUE(watchers);
  EXPECT_TRUE(watchers->watchers->by_path.empty());
  EXPECT_EQ(watchers->indexing_tasks->pending(), 0u);
  auto settings_watcher = handle.try_state<watcher::UserSettingsWatcher>();
  ASSERT_TRUE(settings_watcher);
  EXPECT_TRUE(settings_watcher->watcher) << "the settings folder is watched";
  EXPECT_TRUE(handle.try_state<workspace_executor::ExecutorPool>());
  auto tools = handle.try_state<commands::tool_executor::ToolState>();
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->calls->size(), 0u);
  EXPECT_TRUE(tools->extensions->by_chat.empty());
  auto power = handle.try_state<commands::power::PowerState>();
  ASSERT_TRUE(power);
  EXPECT_FALSE(power->keep_awake);
  EXPECT_TRUE(handle.try_state<commands::live_tier::LiveTierState>());
  EXPECT_TRUE(handle.try_state<commands::pending_queue::PendingMessageQueue>());
  auto connectivity = handle.try_state<commands::connectivity::ConnectivityState>();
  ASSERT_TRUE(connectivity);
  auto skills = handle.try_state<commands::skills::registry::SkillRegistry>();
  ASSERT_TRUE(skills);
  // The set is reached through a callback given to the registry, and the callback's result is
  // handed back. The test therefore takes out only a bool and no reference to the set.
  EXPECT_TRUE(skills->locked([](auto& set) { return set.empty(); }));
  auto mcp = handle.try_state<commands::mcp_client::McpClientState>();
  ASSERT_TRUE(mcp);
  EXPECT_TRUE(mcp->manager);
  auto confirmations = handle.try_state<shell::PendingQuestions>();
  ASSERT_TRUE(confirmations);
  EXPECT_TRUE(confirmations->pending.empty());
  auto panel_items = handle.try_state<commands::window_manager::PanelMenuItems>();
  ASSERT_TRUE(panel_items);
  // Twelve entries here, and each of the twelve View ids found in the loop below, leave no room
  // for an item that the menu does not show.
  EXPECT_EQ(panel_items->size(), 12u);

  // The menu bar: File, Edit, View, Window, Help; the interface's actions with their shortcuts, the zoom, and the
  // View menu's twelve panel check items unchecked and enabled.
  auto bar = handle.menu_bar();
  ASSERT_TRUE(bar);
  // Must stop the test when it fails, since the menus are indexed from 0 to 4 from here on.
  ASSERT_EQ(bar->menus.size(), 5u);
  EXPECT_EQ(bar->menus[0].title, "File");
  EXPECT_EQ(bar->menus[1].title, "Edit");
  EXPECT_EQ(bar->menus[2].title, "View");
  EXPECT_EQ(bar->menus[3].title, "Window");
  EXPECT_EQ(bar->menus[4].title, "Help");
  using shell::ActionItem;
  using shell::Separator;
  using shell::StandardItem;
  // Comparing whole lists checks the order, the separators and the shortcuts along with the ids
  // and titles.
  EXPECT_EQ(bar->menus[0].items,
            (std::vector<shell::MenuEntry>{ActionItem{"menu_newChat", "New Chat", "<Control>n"},
                                           ActionItem{"menu_settings", "Settings…", "<Control>comma"}, Separator{},
                                           StandardItem::quit}));
  EXPECT_EQ(bar->menus[1].items,
            (std::vector<shell::MenuEntry>{StandardItem::undo, StandardItem::redo, Separator{}, StandardItem::cut,
                                           StandardItem::copy, StandardItem::paste, StandardItem::select_all}));
  EXPECT_EQ(bar->menus[3].items,
            (std::vector<shell::MenuEntry>{StandardItem::minimize, Separator{}, StandardItem::close_window}));
  EXPECT_EQ(bar->menus[4].items,
            (std::vector<shell::MenuEntry>{ActionItem{"menu_shortcuts", "Keyboard Shortcuts", "<Control>slash"},
                                           Separator{}, StandardItem::about}));
  // The View menu is checked in two parts: these seven fixed entries by value, then the panel
  // items one by one.
  const std::vector<shell::MenuEntry> view_head{ActionItem{"menu_toggleSidebar", "Show or Hide Sidebar", "<Control>b"},
                                                ActionItem{"menu_search", "Search Chats", "<Control>k"},
                                                Separator{},
                                                StandardItem::zoom_in,
                                                StandardItem::zoom_out,
                                                StandardItem::zoom_reset,
                                                Separator{}};
  // Checked before the list is cut in two: 7 head entries and 12 panel items make 19. In a shorter
  // menu the iterators below could run past the end.
  ASSERT_EQ(bar->menus[2].items.size(), view_head.size() + kViewItems.size());
  EXPECT_EQ(std::vector<shell::MenuEntry>(bar->menus[2].items.begin(), bar->menus[2].items.begin() + view_head.size()),
            view_head);
  // Begins after the head, so view[0] is entry 7 of the menu and belongs to kViewItems[0],
  // panel_tasks.
  const std::vector<shell::MenuEntry> view(bar->menus[2].items.begin() + view_head.size(), bar->menus[2].items.end());
  for (std::size_t i = 0; i < view.size(); ++i) {
    // Gives null when the entry is of another kind, such as a separator, so the assertion has to
    // come before the item is used.
    const auto* item = std::get_if<shell::CheckItem>(&view[i]);
    ASSERT_TRUE(item) << "View item " << i << " is not a check item";
    EXPECT_EQ(item->id(), kViewItems[i].first);
    EXPECT_EQ(item->title(), kViewItems[i].second);
    EXPECT_FALSE(item->checked()) << item->id();
    EXPECT_TRUE(item->enabled()) << item->id();
    // PanelMenuItems holds the very items of the menu: a mark set there shows in the menu.
    auto shared = panel_items->find(item->id());
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, *item);
  }

  auto main = app.shell->window("main");
  ASSERT_TRUE(main);
  // The background is optional, and an empty one is unequal to any colour. This therefore also
  // fails when the background was never set.
  EXPECT_EQ(main->background, (shell::Rgba{15, 23, 42, 255}));
  EXPECT_EQ(main->config.size, (shell::Size{1280, 800}));
  EXPECT_EQ(main->config.min_size, (shell::Size{800, 600}));
  EXPECT_EQ(main->config.title, "Morvane");
  // Written out as a literal, so a change of the program's version has to be made here as well.
  EXPECT_EQ(handle.info().version, "0.3.0-beta");
  EXPECT_TRUE(std::filesystem::exists(data_folder() / "app.db"));
}

TEST_F(SetupTest, AnUnusableSettingsFolderIsLoggedAndStartUpGoesOn) {
  // A file where the folder should be: it cannot be watched.
  write_text(settings_folder(), "not a folder");
  AppHarness app;
  app.start();
  auto steps = app.steps();
  // The step is reported only when the watch could be started, so its absence is the sign of the
  // failure. The last step is still reached.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "settings watcher"), 0);
  EXPECT_EQ(steps.back(), "menu bar installed");
  // The state object is registered even without a watch; only the watcher inside it is empty. Code
  // that fetches this state has to allow for that.
  EXPECT_FALSE(app.handle().state<watcher::UserSettingsWatcher>().watcher);
  EXPECT_TRUE(eventually([&] { return logged_containing(app, "[setup] Failed to start user_settings watcher: "); }));
}

TEST_F(SetupTest, ADatabaseThatCannotBeOpenedFailsSetUpBeforeTheMenuBar) {
  // Makes app.db a folder with another folder inside it, so the database's path exists but cannot
  // be opened as a file.
  std::filesystem::create_directories(data_folder() / "app.db" / "in-the-way");
  AppHarness app;
  app.start();
  auto ended = app.join();
  ASSERT_FALSE(ended) << "set-up should have failed";
  EXPECT_FALSE(ended.error().message.empty());
  auto steps = app.steps();
  // The database step comes right after the logger and is missing here, so a step is reported once
  // it has succeeded, not when it begins.
  EXPECT_EQ(steps.back(), "logger");
  EXPECT_FALSE(app.handle().menu_bar());
  EXPECT_TRUE(app.run_events().empty()) << "a failed start-up reports no run events";
}

TEST_F(SetupTest, WithoutAMainWindowSetUpSkipsOnlyTheBackground) {
  // This test builds its own program instead of using the harness, because it needs one whose only
  // window is not called main. It therefore collects the steps itself.
  std::vector<std::string> steps;
  std::mutex mutex;
  Options options;
  options.console = stderr;
  options.on_step = [&](std::string_view step) {
    std::lock_guard lock(mutex);
    // Stores a copy of the text, since the view passed in may not outlive the call.
    steps.emplace_back(step);
  };
  auto shell = std::make_shared<shell::headless::HeadlessShell>();
  std::promise<bool> done;
  shell::App built = shell::Builder()
                         .info(app_info())
                         .window(shell::WindowConfig{"other", "Other"})
                         .restart_by_exec(false)
                         .setup([&](const shell::AppHandle& handle) {
                           auto result = setup(handle, options);
                           // The menu bar is looked at here, while the program is still running.
                           // The promise carries the result out of the handler, and it can be set
                           // only once.
                           done.set_value(result.has_value() && handle.menu_bar().has_value());
                           // Asks the program to end, so that the run call below returns.
                           handle.exit(0);
                           return result;
                         })
                         .build(shell);
  auto ended = built.run();
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(done.get_future().get());
  auto expected = kStepsInOrder;
  // Taking one name out of a copy of the full list shows that the other steps still run, and in
  // the same order.
  std::erase(expected, "background");
  EXPECT_EQ(steps, expected);
  // Holds when the window is no longer there after the run as well as when it has no background.
  // The first test keeps the second from reaching into an empty optional.
  EXPECT_FALSE(shell->window("other").has_value() && shell->window("other")->background.has_value());
}

// One preferences text and the port it should lead to. GoogleTest finds PrintTo through the type
// and names a failing case by its preferences text.
struct AutoStartCase {
  std::string preferences; // the text of preferences.json, empty for no file
  int port;                // the port a start is tried on; 0: none is tried
  friend void PrintTo(const AutoStartCase& c, std::ostream* out) { *out << c.preferences; }
};

class RemoteAutoStartTest : public AppTest, public ::testing::WithParamInterface<AutoStartCase> {};

TEST_P(RemoteAutoStartTest, StartsTheServerOnlyWhenThePreferenceIsTrue) {
  // Written before the start, because start-up reads it. An empty text leaves the file out
  // altogether, which is a case of its own.
  if (!GetParam().preferences.empty())
    write_text(settings_folder() / "preferences.json", GetParam().preferences);
  AppHarness app;
  app.start();
  if (GetParam().port != 0) {
    // Another program may hold the port: then the attempt is the failure naming it.
    auto port = GetParam().port;
    // Looks at the events anew on every poll, and tests for an empty list before it touches the
    // first one. The event must carry the expected port and a PIN of six characters.
    auto started = [&] {
      auto events = app.events("remote-server-auto-started");
      return !events.empty() && events[0]["port"] == port && events[0]["pin"].get<std::string>().size() == 6;
    };
    auto refused = [&] {
      return logged_containing(app, fmt::format("[RemoteServer] Auto-start failed: Port {} is already in use", port));
    };
    EXPECT_TRUE(eventually([&] { return started() || refused(); }));
    // The server is stopped and queried through free functions, not through the app. One left
    // running could be seen by a later case that expects none.
    commands::remote_server::stop_server();
  } else {
    // The auto-start task is the last start-up task; a line of it would have come by the time another call answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(logged_containing(app, "[RemoteServer] Auto-start failed: "));
    EXPECT_TRUE(app.events("remote-server-auto-started").empty());
    EXPECT_FALSE(commands::remote_server::get_remote_server_status().running);
  }
}

// Only the JSON value true starts the server: no file, false and the string "true" do not. Without
// a port setting 7878 is expected, and the text "+9000" must be read as port 9000.
INSTANTIATE_TEST_SUITE_P(
    Preferences, RemoteAutoStartTest,
    ::testing::Values(AutoStartCase{"", 0}, AutoStartCase{R"({"remote_server_auto_start": false})", 0},
                      AutoStartCase{R"({"remote_server_auto_start": "true"})", 0},
                      AutoStartCase{R"({"remote_server_auto_start": true})", 7878},
                      AutoStartCase{R"({"remote_server_auto_start": true, "remote_server_port": "+9000"})", 9000}));

TEST_F(SetupTest, McpStartUpRegistersTheEnabledServersOrWarnsAboutAnUnreadableList) {
  write_text(settings_folder() / "mcp_servers.json", R"([
    {"config": {"id": "on", "name": "On", "transport": {"type": "stdio", "command": "true", "args": []}, "enabled": true}},
    {"config": {"id": "off", "name": "Off", "transport": {"type": "http", "url": "http://127.0.0.1:9/mcp"}, "enabled": false}}
  ])");
  {
    // The inner block ends this program before the list is overwritten, so the second start below
    // reads only the broken file.
    AppHarness app;
    app.start();
    auto manager = app.handle().state<commands::mcp_client::McpClientState>().manager;
    // Servers are registered by a start-up task, so the list may still be empty when start
    // returns.
    ASSERT_TRUE(eventually([&] { return !manager->list_servers().empty(); }));
    auto registered = manager->list_servers();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].id, "on");
  }
  // JSON that breaks off after its first two characters, so the list cannot be parsed at all.
  write_text(settings_folder() / "mcp_servers.json", "[{");
  AppHarness app;
  app.start();
  EXPECT_TRUE(eventually([&] {
    return logged_containing(app, "[MCP] Failed to read mcp_servers.json on startup: Failed to parse mcp_servers.json");
  }));
  // Looked at after the warning has come, when the task has already tried to read the list.
  // Checked earlier, an empty list would prove nothing.
  EXPECT_TRUE(app.handle().state<commands::mcp_client::McpClientState>().manager->list_servers().empty());
}

} // namespace
} // namespace morvane::app::testing
