// The real application in a real window (CTest runs this under xvfb-run): the embedded interface renders (the full
// interface shows its composer and the provider list it read through the bridge), and
// through the bridge a page calls a command and receives log lines as "log://log" events; the View menu holds the
// twelve panel items. A probe script appended to the page reports what the page shows. The window's snapshot is
// kept beside the test binary as morvane_window.png, each panel window's under panels/.
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>

#include "app/command_table.hpp"
#include "app_harness.hpp"
#include "logging/log.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/ui_assets.hpp"
#include "support/build_paths.hpp"
#include "system/window_manager.hpp"

namespace morvane::app::testing {
namespace {

using nlohmann::json;

// Reads until `read` gives something or a minute has passed (by the clock: a busy machine runs fewer rounds); put
// before each script the tests run in a page.
constexpr std::string_view kPoll = R"JS(
const poll = async (read) => {
  const deadline = Date.now() + 60000;
  for (;;) {
    const value = read();
    if (value || Date.now() > deadline) return value || null;
    await new Promise((done) => setTimeout(done, 50));
  }
};
)JS";

constexpr std::string_view kProbe = R"JS(
(async () => {
  const bridge = window.__MORVANE__;
  const report = (what, value) => bridge.invoke("report", {what, value});
  const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const label = (/^#\/([^?]+)/.exec(location.hash) || [])[1];
  if (label && label !== "main") {
    // A panel window: how its page reads at 200% (no sideways scrolling of the page, the title and the text in
    // view), then back at 100% for the snapshot. A page that never shows its title or its view is reported too,
    // with what it shows instead, so the test says what went wrong rather than waiting on.
    const heading = await poll(() => document.querySelector(".panel-page h1"));
    const view = await poll(() => document.querySelector(".panel-body > *"));
    if (!heading || !view) {
      await report("panel:" + label, {missing: heading ? "the panel's view" : "the title",
                                      shown: document.body.innerText.slice(0, 400)});
      return;
    }
    await frames();
    const measure = () => {
      const page = document.scrollingElement;
      const title = heading.getBoundingClientRect();
      const body = document.querySelector(".panel-body").getBoundingClientRect();
      return {title: heading.textContent, sideways: page.scrollWidth - page.clientWidth,
              titleInView: title.right <= innerWidth + 1 && title.width > 0, bodyWidth: Math.round(body.width)};
    };
    document.documentElement.style.zoom = "2";
    await frames();
    const zoomed = measure();
    document.documentElement.style.zoom = "";
    await frames();
    await report("panel:" + label, {zoomed, normal: measure()});
    return;
  }
  await report("loaded", true);
  const rendered = await poll(() => document.querySelector("#root > *"));
  await report("rendered", rendered !== null);
  // The full interface (not the fallback page): the composer, and the provider list read through the bridge.
  const providers = await poll(() => {
    const list = document.querySelector('select[aria-label="Provider"]');
    return list && list.options.length > 0 ? list.options.length : 0;
  });
  const alert = document.querySelector("[role=alert]");
  await report("interface", {composer: document.querySelector('textarea[aria-label="Message"]') !== null,
                             providers, alert: alert ? alert.textContent : ""});
  await report("version", await bridge.invoke("app_version"));
  const seen = [];
  await bridge.listen("log://log", (event) => {
    if (event.payload && typeof event.payload.message === "string") seen.push(event.payload.message);
  });
  await report("listening", true);
  const line = await poll(() => seen.find((text) => text.includes("probe-marker")));
  await report("log", line);
  // The File menu's Settings accelerator, pressed by the test, reaches the page through the core.
  await report("settings", (await poll(() => document.querySelector('[data-testid="settings-window"]'))) !== null);
})();
)JS";

// The embedded files, with the probe added to the page.
const shell::UiAsset* probed_assets(std::string_view path) {
  static const std::string page = [] {
    const shell::UiAsset* index = shell::find_ui_asset("index.html");
    std::string text(reinterpret_cast<const char*>(index->data), index->size);
    auto end = text.rfind("</body>");
    text.insert(end == std::string::npos ? text.size() : end, "<script src=\"probe.js\"></script>\n");
    return text;
  }();
  static const std::string probe = std::string(kPoll) + std::string(kProbe);
  static const shell::UiAsset assets[] = {
      {"index.html", "text/html; charset=utf-8", reinterpret_cast<const unsigned char*>(page.data()), page.size()},
      {"probe.js", "text/javascript; charset=utf-8", reinterpret_cast<const unsigned char*>(probe.data()),
       probe.size()},
  };
  while (path.starts_with('/'))
    path.remove_prefix(1);
  if (path.empty())
    path = "index.html";
  for (const auto& asset : assets) {
    if (asset.path == path)
      return &asset;
  }
  return shell::find_ui_asset(path);
}

class Reports {
public:
  void put(const std::string& what, json value) {
    {
      std::lock_guard lock(mutex_);
      values_[what] = std::move(value);
    }
    changed_.notify_all();
  }
  // The probe reports by its own limits (a minute for each thing it waits for), so the default outlasts two of them.
  std::optional<json> wait(const std::string& what, std::chrono::seconds timeout = std::chrono::seconds(180)) {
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

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

// The window tests share one data folder: the database pool is the process's and stays on the folder it was first
// opened in, so with a folder of its own a later test's pages would read a database its start-up never made ("no
// such table").
class AppWindowTest : public AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    static const TempFolder shared;
    setenv("XDG_DATA_HOME", shared.path().c_str(), 1);
  }
};

// The application as the program builds it, in `shell`, with the probe's reports collected in `reports`.
shell::App probed_app(const std::shared_ptr<shell::gtk::GtkShell>& shell, Reports& reports) {
  Options options;
  options.console = stderr;
  shell::Builder builder = make_builder(options);
  builder.restart_by_exec(false).command_hook([&reports](shell::Invocation call) {
    if (call.name() != "report")
      return invoke_handler(std::move(call));
    reports.put(call.json().at("what").get<std::string>(), call.json().at("value"));
    call.resolve(nullptr);
    return true;
  });
  return builder.build(shell);
}

// The application as the program builds it, in `shell`.
shell::App plain_app(const std::shared_ptr<shell::gtk::GtkShell>& shell) {
  Options options;
  options.console = stderr;
  return make_builder(options).restart_by_exec(false).build(shell);
}

TEST_F(AppWindowTest, ThePageCallsACommandShowsLogLinesAndTheViewMenuHoldsTheTwelvePanels) {
  if (!has_display())
    GTEST_SKIP() << "no display: run under xvfb-run (CTest does)";
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

  Reports reports;
  auto shell = std::make_shared<shell::gtk::GtkShell>(shell::gtk::GtkOptions{probed_assets});
  shell::App app = probed_app(shell, reports);
  shell::AppHandle handle = app.handle();

  std::thread checks([&] {
    struct Exit {
      shell::AppHandle app;
      ~Exit() { app.exit(0); }
    } exit{handle};

    ASSERT_TRUE(reports.wait("loaded")) << "the page never loaded";
    EXPECT_EQ(reports.wait("rendered"), json(true)) << "the interface did not render";
    if (shell::find_ui_asset("icons.svg") != nullptr) {
      auto shown = reports.wait("interface");
      ASSERT_TRUE(shown);
      EXPECT_EQ((*shown)["composer"], json(true)) << shown->dump();
      const json& providers = (*shown)["providers"];
      EXPECT_TRUE(providers.is_number_integer() && providers.get<int>() > 1)
          << "the provider list was not read through the bridge: " << shown->dump();
      EXPECT_EQ((*shown)["alert"], json("")) << "the interface showed a failure on start";
    }
    EXPECT_EQ(reports.wait("version"), json("0.3.0-beta")) << "the page's app_version call was not answered";
    ASSERT_TRUE(reports.wait("listening"));
    logger::info("app_lib::tests", "probe-marker from the core");
    auto line = reports.wait("log");
    ASSERT_TRUE(line);
    ASSERT_TRUE(line->is_string()) << "the page never showed the log line";
    EXPECT_NE(line->get<std::string>().find("probe-marker from the core"), std::string::npos);

    auto menus = shell->menu_view("main");
    ASSERT_TRUE(menus);
    ASSERT_EQ(menus->size(), 5u);
    // Every shortcut of the interface and the zoom is an accelerator of its menu item (GTK names Ctrl "<Primary>").
    std::map<std::string, std::string> accelerators;
    for (const auto& menu : *menus)
      for (const auto& item : menu.items)
        if (!item.accelerator.empty())
          accelerators[menu.title + " > " + item.title] = item.accelerator;
    for (const auto& [item, accelerator] :
         std::map<std::string, std::string>{{"File > New Chat", "<Primary>n"},
                                            {"File > Settings…", "<Primary>comma"},
                                            {"View > Show or Hide Sidebar", "<Primary>b"},
                                            {"View > Search Chats", "<Primary>k"},
                                            {"View > Zoom In", "<Primary>equal"},
                                            {"View > Zoom Out", "<Primary>minus"},
                                            {"View > Actual Size", "<Primary>0"},
                                            {"Help > Keyboard Shortcuts", "<Primary>slash"}})
      EXPECT_EQ(accelerators[item], accelerator) << item;
    const auto& view = (*menus)[2];
    EXPECT_EQ(view.title, "View");
    std::vector<std::string> panels;
    for (const auto& item : view.items) {
      if (item.kind != shell::gtk::MenuItemView::Kind::check)
        continue;
      EXPECT_FALSE(item.checked) << item.title;
      panels.push_back(item.title);
    }
    ASSERT_EQ(panels.size(), 12u);
    EXPECT_EQ(panels.front(), "Tasks");
    EXPECT_EQ(view.items.back().title, "Git");
    EXPECT_EQ((*menus)[4].title, "Help");
    // The About box shows the program's icon, drawn at its size.
    auto about = shell->open_about("main");
    ASSERT_TRUE(about) << "no About item in the menus";
    EXPECT_EQ(about->program_name, "Morvane");
    EXPECT_EQ(about->logo_width, 128);
    EXPECT_EQ(about->logo_height, 128);

    // The zoom steps through the web view's levels and back to normal size.
    EXPECT_EQ(shell->zoom_level("main"), 1.0);
    ASSERT_TRUE(shell->press_accelerator("main", "<Control>equal"));
    ASSERT_TRUE(shell->press_accelerator("main", "<Control>equal"));
    EXPECT_EQ(shell->zoom_level("main"), 1.25);
    ASSERT_TRUE(shell->press_accelerator("main", "<Control>minus"));
    EXPECT_EQ(shell->zoom_level("main"), 1.1);
    ASSERT_TRUE(shell->press_accelerator("main", "<Control>0"));
    EXPECT_EQ(shell->zoom_level("main"), 1.0);
    ASSERT_TRUE(shell->press_accelerator("main", "<Control>comma"));
    EXPECT_EQ(reports.wait("settings"), json(true)) << "Ctrl+, did not open the Settings window";

    auto snapshot = std::filesystem::path(morvane::test_support::kAppGtkArtifacts) / "morvane_window.png";
    auto saved = shell->save_snapshot("main", snapshot);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    EXPECT_GT(std::filesystem::file_size(snapshot), 0u);
  });
  auto ended = app.run();
  checks.join();
  ASSERT_TRUE(ended) << ended.error().message;
}

// Panel windows in real GTK windows: the View-menu task opens and closes them, the menu's check marks follow, a
// second opening focuses, and a theme can be set on a panel window.
TEST_F(AppWindowTest, PanelWindowsOpenFocusCloseAndKeepTheViewMenuChecks) {
  if (!has_display())
    GTEST_SKIP() << "no display: run under xvfb-run (CTest does)";
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  auto shell = std::make_shared<shell::gtk::GtkShell>();
  shell::App app = plain_app(shell);
  shell::AppHandle handle = app.handle();

  std::thread checks([&] {
    struct Exit {
      shell::AppHandle app;
      ~Exit() { app.exit(0); }
    } exit{handle};
    auto git_checked = [&] {
      auto menus = shell->menu_view("main");
      return menus && menus->size() == 5 && (*menus)[2].items.back().checked;
    };
    ASSERT_TRUE(eventually([&] { return shell->menu_view("main").has_value(); }));

    commands::window_manager::toggle_panel(handle, "panel_git");
    ASSERT_TRUE(eventually([&] { return handle.window_exists("git-window"); }));
    EXPECT_TRUE(eventually(git_checked)) << "opening checks the menu item";
    EXPECT_TRUE(commands::window_manager::open_panel_window(handle, "git", "chat-1")) << "an open panel is focused";
    // A panel window's bar: what acts on that window and the program, none of the main window's own items.
    std::optional<std::vector<shell::gtk::MenuView>> panel_menus;
    ASSERT_TRUE(eventually([&] { return (panel_menus = shell->menu_view("git-window")).has_value(); }));
    std::map<std::string, std::vector<std::string>> titles;
    for (const auto& menu : *panel_menus)
      for (const auto& item : menu.items)
        if (item.kind != shell::gtk::MenuItemView::Kind::separator)
          titles[menu.title].push_back(item.title);
    EXPECT_EQ(titles, (std::map<std::string, std::vector<std::string>>{
                          {"File", {"Close Window", "Quit Morvane"}},
                          {"Edit", {"Undo", "Redo", "Cut", "Copy", "Paste", "Select All"}},
                          {"View", {"Zoom In", "Zoom Out", "Actual Size"}},
                          {"Window", {"Minimize"}},
                          {"Help", {"About Morvane"}},
                      }));
    EXPECT_EQ(handle.windows(), (std::vector<std::string>{"main", "git-window"}));
    commands::window_manager::set_theme(handle, "git-window", "parchment");
    commands::window_manager::set_theme(handle, "git-window", "system");
    auto snapshot = std::filesystem::path(morvane::test_support::kAppGtkArtifacts) / "morvane_git_panel.png";
    EXPECT_TRUE(eventually([&] { return shell->save_snapshot("git-window", snapshot).has_value(); }));

    commands::window_manager::toggle_panel(handle, "panel_git");
    EXPECT_TRUE(eventually([&] { return !handle.window_exists("git-window"); }));
    EXPECT_TRUE(eventually([&] { return !git_checked(); })) << "closing clears the menu item";

    ASSERT_TRUE(commands::window_manager::open_panel_window(handle, "cost-analytics-window"));
    ASSERT_TRUE(eventually([&] { return handle.window_exists("cost-analytics-window"); }));
    ASSERT_TRUE(handle.close_window("cost-analytics-window"));
    EXPECT_TRUE(eventually([&] { return !handle.window_exists("cost-analytics-window"); }));
  });
  auto ended = app.run();
  checks.join();
  ASSERT_TRUE(ended) << ended.error().message;
}

// The folder dialog is GTK's chooser in folder mode over the window: the folder chosen in it is the answer, and a
// cancelled dialog answers nothing.
TEST_F(AppWindowTest, TheFolderDialogAnswersTheChosenFolderOrNothing) {
  if (!has_display())
    GTEST_SKIP() << "no display: run under xvfb-run (CTest does)";
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  auto shell = std::make_shared<shell::gtk::GtkShell>();
  shell::App app = plain_app(shell);
  shell::AppHandle handle = app.handle();
  TempFolder folder;

  std::thread checks([&] {
    struct Exit {
      shell::AppHandle app;
      ~Exit() { app.exit(0); }
    } exit{handle};
    ASSERT_TRUE(eventually([&] { return shell->menu_view("main").has_value(); }));
    for (const bool choose : {true, false}) {
      auto asked = std::async(std::launch::async, [&] {
        return handle.folder_dialog({.title = "Workspace folder", .default_folder = std::nullopt, .parent_window = {}});
      });
      std::optional<shell::gtk::GtkShell::OpenChooser> open;
      ASSERT_TRUE(eventually([&] {
        open = shell->answer_chooser(choose ? std::optional(folder.path()) : std::nullopt);
        return open.has_value();
      })) << "no chooser opened";
      EXPECT_EQ(open->title, "Workspace folder");
      EXPECT_TRUE(open->picks_folders);
      auto answer = asked.get();
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(*answer, choose ? std::optional(folder.path()) : std::nullopt);
    }
  });
  auto ended = app.run();
  checks.join();
  ASSERT_TRUE(ended) << ended.error().message;
}

// Two stored chats, a long one and a short one, put through the page's bridge; the page is then loaded again so that
// its list shows them.
constexpr std::string_view kSeedChats = R"JS(
const put = (chat, message) => window.__MORVANE__.invoke("put_message", {chat: {...chat, currentLeafId: message.id}, message});
const long = {id: "window-long", title: "A long stored chat", updatedAt: Date.now(), agentMode: "regular"};
let parentId = null;
for (let k = 0; k < 30; k++) {
  const question = {id: `wq${k}`, role: "user", parentId, timestamp: 1000 + 2 * k, text: `Question ${k}`};
  await put(long, question);
  const text = `Answer ${k}.\n\n` + "A line of the answer, long enough to wrap in a narrow column.\n".repeat(30);
  const answer = {id: `wa${k}`, role: "model", parentId: question.id, timestamp: 1001 + 2 * k, status: "complete", model: "m", text};
  await put(long, answer);
  parentId = answer.id;
}
const short = {id: "window-short", title: "A short stored chat", updatedAt: Date.now() - 1000, agentMode: "regular"};
await put(short, {id: "ws-q", role: "user", parentId: null, timestamp: 1, text: "Only question"});
await put(short, {id: "ws-a", role: "model", parentId: "ws-q", timestamp: 2, status: "complete", model: "m", text: "Only answer."});
setTimeout(() => location.reload(), 0);
return true;
)JS";

// Switches between the two chats as clicks in the list do, each time until the chat's last question shows, with a
// MutationObserver counting every welcome (or set-up card) put in the page meanwhile.
constexpr std::string_view kSwitchChats = R"JS(
const titled = (title) => [...document.querySelectorAll(".chat-list .chat-title")].find((node) => node.textContent === title);
if (!(await poll(() => titled("A long stored chat") && titled("A short stored chat")))) return {error: "the list never showed both chats"};
const welcome = '[data-testid="welcome"], [data-testid="first-run"]';
let welcomes = 0;
const observer = new MutationObserver((records) => {
  for (const record of records)
    for (const node of record.addedNodes)
      if (node.nodeType === 1 && (node.matches(welcome) || node.querySelector(welcome))) welcomes++;
});
observer.observe(document.body, {childList: true, subtree: true});
const opened = [];
for (const [title, last] of [["A long stored chat", "Question 29"], ["A short stored chat", "Only question"],
                             ["A long stored chat", "Question 29"], ["A short stored chat", "Only question"]]) {
  titled(title).click();
  const shown = await poll(() => [...document.querySelectorAll(".conversation-kept:not([inert]) .message.user")].some((node) => node.textContent.includes(last)) &&
                                  !document.querySelector('[data-testid="chat-loading"]'));
  opened.push(shown ? document.querySelector(".chat-header h1").textContent : "never shown: " + title);
}
observer.disconnect();
return {welcomes, opened};
)JS";

// Runs the application in a window, stores what `seed` stores (the script reloads the page), then runs `script` in
// the page and answers what it gave; the window's snapshot is kept as `snapshot` beside the test binary when one is
// named.
std::optional<std::string> after_seeding(std::string_view seed, std::string_view script,
                                         std::string_view snapshot = {}) {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  auto shell = std::make_shared<shell::gtk::GtkShell>();
  shell::App app = plain_app(shell);
  shell::AppHandle handle = app.handle();
  Reports reports;
  std::atomic<int> paints = 0;
  handle.listen("interface-painted", [&](const json&) { reports.put("painted " + std::to_string(++paints), true); });
  std::optional<std::string> seen;
  std::thread checks([&] {
    struct Exit {
      shell::AppHandle app;
      ~Exit() { app.exit(0); }
    } exit{handle};
    ASSERT_TRUE(reports.wait("painted 1")) << "the page never painted";
    ASSERT_EQ(shell->run_script("main", std::string(seed)), "true") << "the chats were not stored";
    ASSERT_TRUE(reports.wait("painted 2")) << "the page never painted again";
    seen = shell->run_script("main", std::string(kPoll) + std::string(script), std::chrono::seconds(300));
    if (!snapshot.empty())
      EXPECT_TRUE(
          shell->save_snapshot("main", std::filesystem::path(morvane::test_support::kAppGtkArtifacts) / snapshot));
  });
  auto ended = app.run();
  checks.join();
  EXPECT_TRUE(ended) << ended.error().message;
  return seen;
}

// A stored chat opens as itself in the window too, where its tree takes longest to come: switching between two
// stored chats never puts the welcome in the page, not even for a frame.
TEST_F(AppWindowTest, SwitchingBetweenStoredChatsNeverShowsTheWelcome) {
  if (!has_display())
    GTEST_SKIP() << "no display: run under xvfb-run (CTest does)";
  if (shell::find_ui_asset("icons.svg") == nullptr)
    GTEST_SKIP() << "the fallback page is embedded: the interface's packages are not installed";
  auto seen = after_seeding(kSeedChats, kSwitchChats);
  ASSERT_TRUE(seen) << "the switching script gave no answer";
  EXPECT_EQ(json::parse(*seen), json::parse(R"({"welcomes": 0, "opened": ["A long stored chat", "A short stored chat",
                                                "A long stored chat", "A short stored chat"]})"));
}

// A long chat whose first answer holds code, for the window to open at its end and be scrolled to its start.
constexpr std::string_view kSeedFarChat = R"JS(
const put = (chat, message) => window.__MORVANE__.invoke("put_message", {chat: {...chat, currentLeafId: message.id}, message});
const chat = {id: "window-far", title: "A chat read from its start", updatedAt: Date.now() + 60000, agentMode: "regular"};
let parentId = null;
for (let k = 0; k < 25; k++) {
  const question = {id: `fq${k}`, role: "user", parentId, timestamp: 5000 + 2 * k, text: `Far question ${k}`};
  await put(chat, question);
  const code = k === 0 ? "```python\ndef first():\n    return 1\n```\n\n" : "";
  const text = `Far answer ${k}.\n\n${code}` + "A line of the answer, long enough to wrap in a narrow column.\n".repeat(20 + (k % 4) * 10);
  await put(chat, {id: `fa${k}`, role: "model", parentId: question.id, timestamp: 5001 + 2 * k, status: "complete", model: "m", text});
  parentId = `fa${k}`;
}
setTimeout(() => location.reload(), 0);
return true;
)JS";

// Opens that chat, then reads the view: the messages drawn out of view as it opened are left out of the rendering at
// their estimated heights until the view comes near them; scrolled to the start, the first answer reads whole with
// its code highlighted; scrolled into the middle, the message read stays where it is as those around it are laid
// out for the first time.
constexpr std::string_view kReadFarChat = R"JS(
const titled = (title) => [...document.querySelectorAll(".chat-list .chat-title")].find((node) => node.textContent === title);
const title = "A chat read from its start";
if (!(await poll(() => titled(title)))) return {error: "the list never showed the chat"};
titled(title).click();
// The open chat's list: the chat left before is kept beside it, hidden.
const shown = ".conversation-kept:not([inert])";
if (!(await poll(() => document.querySelectorAll(`${shown} .messages .message`).length === 50))) return {error: "the chat was never drawn whole"};
const frames = (count) => new Promise((done) => { const next = () => (--count ? requestAnimationFrame(next) : done()); requestAnimationFrame(next); });
await frames(3);
const box = document.querySelector(`${shown} [data-scroll-box]`);
const message = (id) => box.querySelector(`.message[data-id="${id}"]`);
const rendered = (node) => node.getClientRects().length > 0;
// At the end by some frame: the view is put back there before each paint, but a reading in a frame's callbacks can
// come before that, when the messages near the view were laid out whole just before it.
const atEnd = () => poll(() => box.scrollHeight - box.scrollTop - box.clientHeight <= 4).then(Boolean);
const first = message("fa0");
const opened = {
  far: first.hasAttribute("data-far"), rendered: rendered(first.querySelector(".answer")),
  height: Math.round(first.getBoundingClientRect().height) - parseInt(first.style.getPropertyValue("--estimated-height")),
  lastRendered: rendered(message("fa24").querySelector(".answer")) && !message("fa24").hasAttribute("data-far"),
  atEnd: await atEnd(),
};
// A turn of the wheel upwards (the view no longer follows the end), then the scroll bar dragged to the top.
box.dispatchEvent(new WheelEvent("wheel", {deltaY: -600, bubbles: true}));
box.scrollTop = 0;
const keyword = await poll(() => first.querySelector("code .hljs-keyword"));
await frames(3);
const top = box.getBoundingClientRect().top;
const start = {
  far: first.hasAttribute("data-far"), keyword: keyword ? keyword.textContent : null,
  text: first.querySelector(".markdown p").textContent,
  question: Math.round(message("fq0").getBoundingClientRect().top - top) < 40,
};
// The message the view's top edge falls in, and where it stands.
const topMessage = () => {
  const top = box.getBoundingClientRect().top;
  const read = [...box.querySelectorAll(".message")].find((node) => node.getBoundingClientRect().bottom > top);
  return {id: read.dataset.id, at: read.getBoundingClientRect().top - top};
};
const kept = [];
for (const share of [0.6, 0.3]) {
  box.scrollTop = box.scrollHeight * share;
  await frames(1);
  const seen = topMessage();
  await frames(20);
  const now = topMessage();
  kept.push(now.id === seen.id && Math.abs(now.at - seen.at) <= 1 ? "in place" : `${JSON.stringify(seen)} then ${JSON.stringify(now)}`);
}
// Left for a new chat, the chat is kept hidden, skipped by the rendering, and none of its buttons takes the focus;
// opened again, it is shown as it was drawn, at its end.
document.querySelector(".new-chat").click();
const left = await poll(() => !box.checkVisibility() && box.closest("[inert]") !== null);
const focusable = [...box.querySelectorAll("button")].filter((button) => (button.focus(), document.activeElement === button)).length;
titled(title).click();
const back = await poll(() => box.checkVisibility());
const again = {left, focusable, back, sameAnswer: message("fa0") === first, atEnd: await atEnd()};
return {opened, start, kept, again};
)JS";

// The window's engine styles every element in the page, those out of view too: a long chat's messages drawn out of
// view as it opens are left out of the rendering until the view comes near them, and read whole when it does. Left,
// the chat is hidden; opened again, it is the one drawn before, brought to its end.
TEST_F(AppWindowTest, ALongChatsEarlyMessagesAreRenderedAsTheViewComesNear) {
  if (!has_display())
    GTEST_SKIP() << "no display: run under xvfb-run (CTest does)";
  if (shell::find_ui_asset("icons.svg") == nullptr)
    GTEST_SKIP() << "the fallback page is embedded: the interface's packages are not installed";
  auto seen = after_seeding(kSeedFarChat, kReadFarChat, "long_chat_again.png");
  ASSERT_TRUE(seen) << "the reading script gave no answer";
  EXPECT_EQ(json::parse(*seen), json::parse(R"({
    "opened": {"far": true, "rendered": false, "height": 0, "lastRendered": true, "atEnd": true},
    "start": {"far": false, "keyword": "def", "text": "Far answer 0.", "question": true},
    "kept": ["in place", "in place"],
    "again": {"left": true, "focusable": 0, "back": true, "sameAnswer": true, "atEnd": true}})"));
}

// Every panel route in a real window of its own, opened as the View menu opens it: its page renders with the
// panel's title, reads at 200% without sideways scrolling of the page, and its snapshot is kept as
// panels/<label>.png beside the test binary.
TEST_F(AppWindowTest, EveryPanelRouteRendersAndReadsAtTwiceTheSize) {
  if (!has_display())
    GTEST_SKIP() << "no display: run under xvfb-run (CTest does)";
  if (shell::find_ui_asset("icons.svg") == nullptr)
    GTEST_SKIP() << "the fallback page is embedded: the interface's packages are not installed";
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

  Reports reports;
  auto shell = std::make_shared<shell::gtk::GtkShell>(shell::gtk::GtkOptions{probed_assets});
  shell::App app = probed_app(shell, reports);
  shell::AppHandle handle = app.handle();
  const auto folder = std::filesystem::path(morvane::test_support::kAppGtkArtifacts) / "panels";
  std::filesystem::create_directories(folder);

  std::thread checks([&] {
    struct Exit {
      shell::AppHandle app;
      ~Exit() { app.exit(0); }
    } exit{handle};
    ASSERT_TRUE(reports.wait("loaded")) << "the main window never loaded";
    for (const auto& panel : commands::window_manager::panels()) {
      const std::string label(panel.label);
      commands::window_manager::toggle_panel(handle, panel.menu_id);
      auto seen = reports.wait("panel:" + label);
      ASSERT_TRUE(seen) << label << " never reported";
      ASSERT_FALSE(seen->contains("missing")) << label << " never showed " << (*seen)["missing"].get<std::string>()
                                              << "; it shows: " << (*seen)["shown"].get<std::string>();
      EXPECT_EQ((*seen)["normal"]["title"], json(panel.title)) << seen->dump();
      const json& zoomed = (*seen)["zoomed"];
      EXPECT_LE(zoomed["sideways"].get<int>(), 1) << label << " scrolls sideways at 200%: " << seen->dump();
      EXPECT_EQ(zoomed["titleInView"], json(true)) << seen->dump();
      auto png = folder / (label + ".png");
      auto saved = shell->save_snapshot(label, png);
      EXPECT_TRUE(saved) << label << ": " << (saved ? "" : saved.error().message);
      EXPECT_GT(std::filesystem::exists(png) ? std::filesystem::file_size(png) : 0, 0u) << label;
      commands::window_manager::toggle_panel(handle, panel.menu_id);
      EXPECT_TRUE(eventually([&] { return !handle.window_exists(label); })) << label;
    }
  });
  auto ended = app.run();
  checks.join();
  ASSERT_TRUE(ended) << ended.error().message;
}

} // namespace
} // namespace morvane::app::testing
