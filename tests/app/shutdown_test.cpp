// The window, menu and run-loop handlers as the running application calls them: what a close request, a View-menu
// choice, an exit request and a restart stop, close and report.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>

#include "app/handlers.hpp"
#include "app_harness.hpp"
#include "counting_executor.hpp"
#include "remote/server.hpp"
#include "semantic/watcher_state.hpp"
#include "system/window_manager.hpp"
#include "workspace/pool.hpp"

namespace morvane::app::testing {
namespace {

using nlohmann::json;
using workspace_executor::ExecutorPool;

// A workspace watcher and a file being indexed, as the semantic index keeps them. `wait_for` is true once that run
// has been cancelled and has ended.
struct WorkspaceWatch {
  struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool ended = false;
  };
  std::shared_ptr<Ended> state = std::make_shared<Ended>();
  bool wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state->mutex);
    return state->changed.wait_for(lock, limit, [&] { return state->ended; });
  }
};

WorkspaceWatch add_workspace_watch(const shell::AppHandle& app, const std::filesystem::path& folder) {
  auto& state = app.state<watcher::WatcherState>();
  auto created = watcher::DebouncedWatcher::create(std::chrono::milliseconds(50), [](auto) {});
  EXPECT_TRUE(created);
  EXPECT_TRUE((*created)->watch(folder, true));
  {
    std::lock_guard lock(state.watchers->mutex);
    state.watchers->by_path[folder.string()] = std::move(*created);
  }
  WorkspaceWatch watch;
  state.indexing_tasks->enqueue(folder.string(), "a.txt", [ended = watch.state](const CancellationToken& token, auto&) {
    {
      std::lock_guard lock(ended->mutex);
      ended->started = true;
      ended->changed.notify_all();
    }
    try {
      token.sleep_for(std::chrono::hours(1));
    } catch (const Cancelled&) {
      std::lock_guard lock(ended->mutex);
      ended->ended = true;
      ended->changed.notify_all();
      throw;
    }
    return watcher::RunEnd{};
  });
  // Running, not only queued: a stop drops a queued file without running it.
  std::unique_lock lock(watch.state->mutex);
  EXPECT_TRUE(watch.state->changed.wait_for(lock, kWait, [&] { return watch.state->started; }));
  return watch;
}

std::size_t workspace_watchers(const shell::AppHandle& app) {
  auto& state = app.state<watcher::WatcherState>();
  std::lock_guard lock(state.watchers->mutex);
  return state.watchers->by_path.size();
}

// The threads of this process that carry `name` (the runtime names a dedicated task's thread after the task).
int threads_named(const std::string& name) {
  int found = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name)
      ++found;
  }
  return found;
}

bool view_item_checked(const shell::AppHandle& app, const std::string& id) {
  return app.state<commands::window_manager::PanelMenuItems>().find(id)->checked();
}

class ShutdownTest : public AppTest {
protected:
  std::shared_ptr<CountingExecutor> cache_executor(const shell::AppHandle& app, std::int32_t id, bool hang = false) {
    auto executor = std::make_shared<CountingExecutor>(hang);
    app.state<ExecutorPool>().insert(id, executor);
    workspace_executor::remote_executors().insert(id, executor);
    return executor;
  }
};

TEST_F(ShutdownTest, ClosingTheMainWindowStopsWatchersClosesExecutorsAndTellsTheInterface) {
  AppHarness app;
  app.start();
  auto handle = app.handle();
  auto executor = cache_executor(handle, 1);
  TempFolder workspace;
  auto watch = add_workspace_watch(handle, workspace.path());
  ASSERT_TRUE(commands::window_manager::open_panel_window(handle, "git-window"));

  // While the main window is open, a change in the settings folder reaches the interface.
  write_text(settings_folder() / "preferences.json", "{}");
  ASSERT_TRUE(eventually([&] { return !app.events("user-settings-changed").empty(); }));
  EXPECT_EQ(app.events("user-settings-changed").front(), (json{{"file", "preferences.json"}}));

  ASSERT_TRUE(handle.close_window("main"));
  ASSERT_TRUE(eventually([&] { return !handle.window_exists("main"); }));
  EXPECT_EQ(app.events("main-window-closing", "main"), std::vector<json>{json(nullptr)});
  EXPECT_EQ(app.events("main-window-closing", "git-window"), std::vector<json>{json(nullptr)});
  EXPECT_TRUE(eventually([&] { return executor->closed == 1; }));
  EXPECT_EQ(workspace_executor::remote_executors().size(), 0u);
  EXPECT_FALSE(handle.state<ExecutorPool>().get_cached(1));
  EXPECT_EQ(workspace_watchers(handle), 0u);
  EXPECT_TRUE(watch.wait_for(kWait)) << "the indexing task was not aborted";
  EXPECT_FALSE(handle.state<watcher::UserSettingsWatcher>().watcher);
  EXPECT_TRUE(handle.window_exists("git-window")) << "panel windows stay open";
  EXPECT_TRUE(app.run_events().size() == 1) << "no exit while a panel window is open";

  // The settings folder is no longer watched.
  auto before = app.events("user-settings-changed", "git-window").size();
  write_text(settings_folder() / "mcp_servers.json", "[]");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(app.events("user-settings-changed", "git-window").size(), before);
}

TEST_F(ShutdownTest, TheViewMenuTogglesAPanelAndItsMarkFollowsWhileWorkspaceWatchersKeepRunning) {
  AppHarness app;
  app.start();
  auto handle = app.handle();
  TempFolder workspace;
  add_workspace_watch(handle, workspace.path());
  auto executor = cache_executor(handle, 7);

  ASSERT_TRUE(app.shell->click_check_item("panel_git"));
  // The handle knows the window before the shell's main loop has made it, and the main loop paints its background
  // after making it: the window is ready once it has both.
  ASSERT_TRUE(eventually([&] {
    auto made = app.shell->window("git-window");
    return handle.window_exists("git-window") && made && made->background;
  }));
  EXPECT_TRUE(eventually([&] { return view_item_checked(handle, "panel_git"); }));
  auto window = app.shell->window("git-window");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->config.url, "index.html#/git-window");
  EXPECT_EQ(window->config.title, "Git");
  EXPECT_EQ(window->background, (shell::Rgba{15, 23, 42, 255}));

  ASSERT_TRUE(app.shell->click_check_item("panel_git"));
  ASSERT_TRUE(eventually([&] { return !handle.window_exists("git-window"); }));
  EXPECT_TRUE(eventually([&] { return !view_item_checked(handle, "panel_git"); }));
  // Closing a panel window closes every pooled executor but leaves the workspace watchers alone.
  EXPECT_TRUE(eventually([&] { return executor->closed == 1; }));
  EXPECT_EQ(workspace_watchers(handle), 1u);
  EXPECT_TRUE(handle.window_exists("main"));
}

TEST_F(ShutdownTest, TheInterfacesMenuItemsReachTheMainWindowsPage) {
  AppHarness app;
  app.start();
  auto handle = app.handle();
  for (std::string id : {"menu_newChat", "menu_settings", "menu_shortcuts"})
    on_menu_event(handle, shell::MenuEvent{id});
  ASSERT_TRUE(eventually([&] { return app.events("menu-command").size() == 3; }));
  EXPECT_EQ(app.events("menu-command"),
            (std::vector<json>{{{"command", "newChat"}}, {{"command", "settings"}}, {{"command", "shortcuts"}}}));
}

TEST_F(ShutdownTest, MenuIdsOfNoPanelChangeNothing) {
  AppHarness app;
  app.start();
  auto handle = app.handle();
  for (std::string id : {"panel_", "panel_nothing", "panel_GIT", "about", "git"})
    on_menu_event(handle, shell::MenuEvent{id});
  // A toggle that did anything would have queued its window by the time this task runs after theirs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(handle.windows(), std::vector<std::string>{"main"});
}

TEST_F(ShutdownTest, ClosingAPanelWindowClearsAMarkSetThroughThePanelItems) {
  AppHarness app;
  app.start();
  auto handle = app.handle();
  ASSERT_TRUE(commands::window_manager::open_panel_window(handle, "task-window"));
  EXPECT_TRUE(view_item_checked(handle, "panel_tasks"));
  // The menu bar shows the same mark.
  auto bar = handle.menu_bar();
  const auto& view = bar->menus[2].items;
  auto tasks = std::find_if(view.begin(), view.end(), [](const shell::MenuEntry& entry) {
    const auto* item = std::get_if<shell::CheckItem>(&entry);
    return item && item->id() == "panel_tasks";
  });
  ASSERT_NE(tasks, view.end());
  EXPECT_TRUE(std::get<shell::CheckItem>(*tasks).checked());
  ASSERT_TRUE(handle.close_window("task-window"));
  EXPECT_TRUE(eventually([&] { return !view_item_checked(handle, "panel_tasks"); }));
}

TEST_F(ShutdownTest, OpeningAnOpenPanelBringsItToTheFrontAndMarksItAgain) {
  AppHarness app;
  app.start();
  auto handle = app.handle();
  ASSERT_TRUE(commands::window_manager::open_panel_window(handle, "git-window"));
  handle.state<commands::window_manager::PanelMenuItems>().find("panel_git")->set_checked(false);
  ASSERT_TRUE(commands::window_manager::open_panel_window(handle, "git-window"));
  EXPECT_EQ(handle.windows(), (std::vector<std::string>{"main", "git-window"}));
  EXPECT_TRUE(view_item_checked(handle, "panel_git"));
  EXPECT_TRUE(eventually([&] { return app.shell->focused() == std::vector<std::string>{"git-window"}; }));
}

TEST_F(ShutdownTest, AnExitRequestStopsWatchersAndDoesNotWaitForeverOnAnExecutor) {
  AppHarness app;
  app.start();
  auto handle = app.handle();
  TempFolder workspace;
  auto watch = add_workspace_watch(handle, workspace.path());
  auto stuck = cache_executor(handle, 1, /*hang=*/true);
  (void)cache_executor(handle, 2);

  handle.exit(0);
  auto ended = std::async(std::launch::async, [&] { return app.join(); });
  ASSERT_EQ(ended.wait_for(kExitCleanupLimit + kWait), std::future_status::ready) << "the exit hung on a close";
  auto result = ended.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(app.run_events(),
            (std::vector<shell::RunEventKind>{shell::RunEventKind::ready, shell::RunEventKind::exit_requested,
                                              shell::RunEventKind::exit}));
  EXPECT_TRUE(watch.wait_for(kWait));
  EXPECT_EQ(workspace_watchers(handle), 0u);
  EXPECT_EQ(stuck->closed, 0) << "the hanging close was cancelled, not finished";
  EXPECT_EQ(workspace_executor::remote_executors().size(), 0u);
}

// The process ends right after the loop: nothing the application started may still run then, nor keep the
// application, or it works on while the program's static objects are torn down.
TEST_F(ShutdownTest, WhenTheLoopEndsTheApplicationsOwnTasksHaveEndedAndNothingKeepsIt) {
  const int before = threads_named("connectivity") + threads_named("mcp-health");
  std::weak_ptr<shell::detail::AppCore> core;
  {
    AppHarness app;
    app.start();
    core = app.handle().core();
    ASSERT_TRUE(eventually([&] { return threads_named("connectivity") + threads_named("mcp-health") == before + 2; }))
        << "the connectivity monitor and the MCP health check run";
    auto started = app.answer("start_remote_server", {{"port", 0}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    app.handle().exit(0);
    auto ended = std::async(std::launch::async, [&] { return app.join(); });
    ASSERT_EQ(ended.wait_for(kExitCleanupLimit + kWait), std::future_status::ready) << "the exit hung";
    ASSERT_TRUE(ended.get());
    EXPECT_FALSE(commands::remote_server::get_remote_server_status().running) << "the remote-access server serves on";
  }
  // A task's thread leaves a moment after its body has returned.
  EXPECT_TRUE(eventually([&] { return threads_named("connectivity") + threads_named("mcp-health") == before; }));
  EXPECT_TRUE(core.expired()) << "something the application started still holds it";
}

TEST_F(ShutdownTest, ARestartRequestRunsTheExitPathAndLeavesTheRestartFlag) {
  AppHarness app;
  app.start();
  auto handle = app.handle();
  auto executor = cache_executor(handle, 3);
  handle.request_restart();
  auto result = app.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(handle.restart_requested());
  EXPECT_EQ(executor->closed, 1) << "executors are closed before the program ends";
  EXPECT_EQ(app.run_events().back(), shell::RunEventKind::exit);
}

} // namespace
} // namespace morvane::app::testing
