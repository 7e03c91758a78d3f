// The desktop shell in a real X server (CTest runs this binary under xvfb-run). Environment for a machine
// without a GPU: WEBKIT_DISABLE_COMPOSITING_MODE=1 keeps WebKit off accelerated compositing. When running
// as root where unprivileged user namespaces are off, WebKit's bubblewrap sandbox cannot start; then
// WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 is needed (never outside tests).
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/build_paths.hpp"
#include "support/captured_log.hpp"

namespace morvane::shell::gtk {
namespace {

using nlohmann::json;

// 5 * 1024 * 1024 is 5242880, and the page's script writes the same product out by hand for its
// text and its byte array. The two must change together, because the expected size and sum are
// computed from this constant.
constexpr std::size_t kFiveMegabytes = 5 * 1024 * 1024;

// The page invokes commands through the bridge and reports what it saw through the "report" command.
constexpr std::string_view kTestPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge test</title></head>
<body style="color: white; font: 20px sans-serif"><h1>Morvane shell test</h1><p id="status">running</p>
<script>
(async () => {
  const bridge = window.__MORVANE__;
  const report = (what, value) => bridge.invoke("report", {what, value});
  try {
    await bridge.listen("ping", (event) => { bridge.invoke("got_event", {payload: event.payload}); });
    await bridge.listen("ordered", (event) => { report("event_keys", Object.keys(event.payload)); });
    await report("answer_keys", Object.keys(await bridge.invoke("record", {})));
    const received = [];
    const channel = new bridge.Channel((message) => {
      received.push(message);
      if (received.length === 3) report("channel", received);
    });

    const text = "m".repeat(5 * 1024 * 1024);
    const echoed = await bridge.invoke("echo", {text});
    await report("json_echo", echoed.text === text);
    const prepared = new TextEncoder().encode(JSON.stringify({text: "prepared ✓"}));
    const preparedEcho = await bridge.invoke("echo", prepared, {headers: {"Content-Type": "application/json"}});
    await report("prepared_echo", preparedEcho.text);

    const bytes = new Uint8Array(5 * 1024 * 1024);
    for (let i = 0; i < bytes.length; i++) bytes[i] = i % 251;
    await report("bytes", await bridge.invoke("bytes_sum", bytes));

    try {
      await bridge.invoke("no_such_command", {});
      await report("unknown", "resolved");
    } catch (failure) {
      await report("unknown", failure);
    }

    await bridge.invoke("stream", {onEvent: channel});
    await report("channel_messages_at_answer", received.length);
    await bridge.emit("interface-painted", {pageMs: 7});
    await bridge.emit("from-page", {hello: 1});
    document.getElementById("status").textContent = "ready";
    await report("ready", true);
  } catch (failure) {
    report("error", String(failure));
  }
})();
</script></body></html>
)HTML";

// The second window's page: one call through its own bridge, and the log lines it receives.
constexpr std::string_view kSecondPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>second window</title></head>
<body style="font: 20px sans-serif"><h1>Second window</h1><ul id="log"></ul>
<script>
(async () => {
  const bridge = window.__MORVANE__;
  await bridge.listen("log://log", (event) => {
    const item = document.createElement("li");
    item.textContent = String(event.payload.message);
    document.getElementById("log").appendChild(item);
  });
  await bridge.invoke("app_version", {});
})();
</script></body></html>
)HTML";

// Looks among the two in-memory pages first and leaves other paths to find_ui_asset. The array is
// static, so the returned pointer stays valid after the call, and its data points into string
// literals that live as long as the program.
const UiAsset* test_assets(std::string_view path) {
  static const UiAsset assets[] = {
      {"test.html", "text/html; charset=utf-8", reinterpret_cast<const unsigned char*>(kTestPage.data()),
       kTestPage.size()},
      {"second.html", "text/html; charset=utf-8", reinterpret_cast<const unsigned char*>(kSecondPage.data()),
       kSecondPage.size()},
  };
  for (const auto& asset : assets) {
    if (asset.path == path)
      return &asset;
  }
  return find_ui_asset(path);
}

// What the page and the core report, waited for by name.
class Reports {
public:
  // The inner scope releases the mutex before the notification, so a woken waiter does not run
  // straight into a held lock. A second report under the same name replaces the first.
  void put(const std::string& what, json value) {
    {
      std::lock_guard lock(mutex_);
      values_[what] = std::move(value);
    }
    changed_.notify_all();
  }
  // The predicate is tested before any sleeping, so a report that came earlier is returned at once
  // and the order of reports and waits does not matter. The value stays in the map and can be read
  // again. A timeout gives nullopt, and a timeout of zero merely looks.
  std::optional<json> wait(const std::string& what, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return values_.count(what) > 0; }))
      return std::nullopt;
    return values_[what];
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, json> values_;
};

// A variable that is set but empty counts as no display.
bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

// Pairs of id and title in menu order. The checks compare titles by index and expect the mark on
// the last entry, index 11, so panel_git has to stay at the end and the count of 12 has to match.
const char* const kPanels[][2] = {{"panel_tasks", "Tasks"},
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
                                  {"panel_git", "Git"}};

// The application loop runs on the test's own thread, while a second thread does the checking. The
// page drives most of the work: it calls commands, the command hook answers them and files what
// the page saw in `reports`, and the checking thread waits for those entries by name. Once the
// page is ready, that thread sends events, reads the menus and saves snapshots, then asks the loop
// to exit.
TEST(GtkShell, BridgeEventsMenusAndSnapshotInARealWindow) {
  if (!has_display())
    GTEST_SKIP() << "no display: run under xvfb-run (CTest does)";
  // The last argument 0 keeps a value the environment already has. The call comes before the shell
  // is created, so the setting is in place when WebKit starts.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

  // Declared before the application because the listener and the command hook hold references to
  // it; locals are destroyed in reverse order, so it outlives them.
  Reports reports;
  auto& painted = test_support::CapturedLog::of("shell::gtk");
  // Copies of the menu's check items, kept so that a mark can be set by id after the menu bars
  // were built.
  std::map<std::string, CheckItem> kept;
  auto shell = std::make_shared<GtkShell>(GtkOptions{test_assets});

  App app = Builder()
                .info(AppInfo{"Morvane", "0.3.0-beta", "com.calderwyn.morvane"})
                .window(WindowConfig{"main", "Morvane", "test.html", {1280, 800}, Size{800, 600}})
                .window(WindowConfig{"git-window", "Git", "second.html", {640, 480}, std::nullopt})
                .restart_by_exec(false)
                .setup([&](const AppHandle& app) -> Result<void> {
                  Menu view{"View", {}};
                  for (auto& [id, title] : kPanels) {
                    CheckItem item(id, title);
                    kept.emplace(id, item);
                    view.items.push_back(item);
                  }
                  app.listen("from-page", [&](const json& payload) { reports.put("listener", payload); });
                  (void)app.set_background_color("main", Rgba{15, 23, 42, 255});
                  // The first list is the main window's bar with four menus, the second the other
                  // window's with two. The same `view` goes into both, at index 2 and at index 0,
                  // which is where the checks look for it.
                  return app.set_menu_bar(
                      MenuBar{{Menu{"Morvane", {StandardItem::about, Separator{}, StandardItem::quit}},
                               Menu{"Edit",
                                    {StandardItem::undo, StandardItem::redo, Separator{}, StandardItem::cut,
                                     StandardItem::copy, StandardItem::paste, StandardItem::select_all}},
                               view, Menu{"Window", {StandardItem::minimize, Separator{}, StandardItem::close_window}}},
                              {view, Menu{"Window", {StandardItem::close_window}}}});
                })
                .command_hook([&](Invocation call) {
                  const std::string& name = call.name();
                  if (name == "echo") {
                    call.resolve(call.json());
                  } else if (name == "bytes_sum") {
                    std::uint64_t sum = 0;
                    for (auto byte : call.bytes())
                      sum += byte;
                    call.resolve(json{{"size", call.bytes().size()}, {"sum", sum}});
                  } else if (name == "record") {
                    // Given as text because a json object sorts its keys: built that way, the
                    // answer would read alpha, mid, zeta and the written order could not be
                    // tested.
                    call.resolve_text(R"({"zeta":1,"alpha":2,"mid":3})");
                  } else if (name == "report") {
                    reports.put(call.json().at("what").get<std::string>(), call.json().at("value"));
                    // The page awaits most of its reports, so without this answer its script would
                    // stop at the first of them and never reach "ready".
                    call.resolve(nullptr);
                  } else if (name == "app_version") {
                    // The calling window's label is part of the name, so the check can tell that
                    // the call came through the second window's bridge.
                    reports.put("app_version from " + call.window(), true);
                    call.resolve("0.3.0-beta");
                  } else if (name == "got_event") {
                    reports.put("got_event", call.json().at("payload"));
                    call.resolve(nullptr);
                  } else if (name == "stream") {
                    auto channel = call.channel(call.json().at("onEvent").get<std::string>());
                    // The comma expression rejects the call and then returns true, since a
                    // rejected call has been answered too.
                    if (!channel)
                      return call.reject(channel.error().message), true;
                    for (int i = 1; i <= 3; ++i)
                      channel->send(json{{"n", i}});
                    call.resolve(nullptr);
                  } else {
                    // False says that the hook does not know the command. The page's call to
                    // no_such_command ends here and is rejected with the "not found" text checked
                    // below.
                    return false;
                  }
                  return true;
                })
                .build(shell);
  AppHandle handle = app.handle();

  // Repeats the page's fill pattern. The bytes 0 to 250 add up to 31375; 5242880 bytes hold 20887
  // full rounds and 243 more bytes (0 to 242, sum 29403), which gives 655359028.
  std::uint64_t expected_sum = 0;
  for (std::size_t i = 0; i < kFiveMegabytes; ++i)
    expected_sum += i % 251;

  std::thread checks([&] {
    // Whatever happens, the loop must end so the test does.
    struct Exit {
      // A failed ASSERT returns only from this lambda. The destructor runs on that path as well,
      // so app.run() returns and the join below can finish.
      AppHandle app;
      ~Exit() { app.exit(0); }
    } exit{handle};

    // The script reports "ready" as its last step, after the awaited echo, byte and
    // unknown-command reports, so those are already present. If the script throws, it reports
    // "error" instead, and that text is read without further waiting once this wait has run out.
    auto ready = reports.wait("ready");
    ASSERT_TRUE(ready) << "the page never finished; error: "
                       << reports.wait("error", std::chrono::seconds(0)).value_or("none");
    EXPECT_EQ(reports.wait("json_echo"), json(true));
    // Arguments the page turned into JSON bytes itself arrive as arguments, not as a raw payload.
    EXPECT_EQ(reports.wait("prepared_echo"), json("prepared ✓"));
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(reports.wait("bytes"), (json{{"size", kFiveMegabytes}, {"sum", expected_sum}}));
    EXPECT_EQ(reports.wait("unknown"), json("Command no_such_command not found"));
    EXPECT_EQ(reports.wait("channel"), (json{{{"n", 1}}, {{"n", 2}}, {{"n", 3}}}));
    // Messages sent on a channel before the answer reach the page before the answer does.
    EXPECT_EQ(reports.wait("channel_messages_at_answer"), json(3));
    EXPECT_EQ(reports.wait("listener", std::chrono::seconds(10)), (json{{"hello", 1}}));
    // The page's word that its first screen is drawn is logged as it arrives, before the page's next event: it is
    // the line start-up is timed to.
    EXPECT_EQ(painted.matching("interface painted"),
              std::vector<std::string>{"INFO [window] main: interface painted, 7 ms after its page began loading"});

    // An event from the core reaches the page, which answers with a call of its own.
    handle.emit("ping", json{{"n", 42}});
    // The page registered its "ping" listener before it reported ready, so the event cannot come
    // too early for it.
    EXPECT_EQ(reports.wait("got_event", std::chrono::seconds(20)), (json{{"n", 42}}));
    // Answers and events given as written text reach the page with their keys in the written order.
    EXPECT_EQ(reports.wait("answer_keys"), (json{"zeta", "alpha", "mid"}));
    // "b" stands before "a" on purpose: sorted keys would come back as a, b.
    handle.emit_text("ordered", R"({"b":1,"a":2})");
    EXPECT_EQ(reports.wait("event_keys", std::chrono::seconds(20)), (json{"b", "a"}));

    // The second page asked for the version through its own bridge; a log line shows in its list.
    EXPECT_TRUE(reports.wait("app_version from git-window", std::chrono::seconds(20)));
    // The second page calls app_version only after its log listener is registered, so the wait
    // above also ensures that this line finds a listener.
    handle.emit("log://log", json{{"message", "a line from the core"}});

    // The main window shows the bar, the other window the panel windows' bar; a mark set from this thread shows in
    // both, on the item they share.
    kept.at("panel_git").set_checked(true);
    for (const char* label : {"main", "git-window"}) {
      SCOPED_TRACE(label);
      const bool main = std::string_view(label) == "main";
      const std::size_t count = main ? 4 : 2;
      std::optional<std::vector<MenuView>> menus;
      // Looks up to 500 times with 10 ms between, about 5 seconds, for the mark to show up in the
      // window's menus. Running out is no failure in itself; the assertions below then tell what
      // is missing.
      for (int attempt = 0; attempt < 500; ++attempt) {
        menus = shell->menu_view(label);
        // The size is compared first because at() throws on a missing index, and an exception
        // leaving this thread would end the whole test program.
        if (menus && menus->size() == count && menus->at(main ? 2 : 0).items.back().checked)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(menus);
      ASSERT_EQ(menus->size(), count);
      if (main) {
        EXPECT_EQ(menus->at(0).title, "Morvane");
        EXPECT_EQ(menus->at(0).items.front().title, "About Morvane");
        EXPECT_EQ(menus->at(1).title, "Edit");
      }
      EXPECT_EQ(menus->back().title, "Window");
      EXPECT_EQ(menus->back().items.back().title, "Close Window");
      const MenuView& view = menus->at(main ? 2 : 0);
      EXPECT_EQ(view.title, "View");
      // Fatal, unlike the title check, because the loop below indexes twelve items.
      ASSERT_EQ(view.items.size(), 12u);
      for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(view.items[i].kind, MenuItemView::Kind::check);
        EXPECT_EQ(view.items[i].title, kPanels[i][1]);
        // Only panel_git, at index 11, was marked.
        EXPECT_EQ(view.items[i].checked, i == 11);
      }
    }

    EXPECT_TRUE(handle.focus_window("main"));
    auto png = std::filesystem::path(morvane::test_support::kShellGtkArtifacts) / "gtk_shell_main.png";
    // A picture left by an earlier run would otherwise satisfy the existence check below.
    std::filesystem::remove(png);
    auto saved = shell->save_snapshot("main", png);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    // Existence is tested first because file_size throws when the file is missing.
    EXPECT_TRUE(std::filesystem::exists(png) && std::filesystem::file_size(png) > 1000) << png;
    std::printf("snapshot: %s\n", png.c_str());
    auto second = std::filesystem::path(morvane::test_support::kShellGtkArtifacts) / "gtk_shell_second_window.png";
    EXPECT_TRUE(shell->save_snapshot("git-window", second));
    std::printf("snapshot: %s\n", second.c_str());
  });

  // Blocks until the checking thread asks for the exit. The join comes before the assertion, since
  // returning early with a joinable thread would terminate the program.
  auto result = app.run();
  checks.join();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, 0);
}

} // namespace
} // namespace morvane::shell::gtk
