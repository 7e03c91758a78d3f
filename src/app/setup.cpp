#include "app/setup.hpp"

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <unistd.h>

#include "agent/command_rows.hpp"
#include "app/command_table.hpp"
#include "app/exit_signals.hpp"
#include "app/folder_hold.hpp"
#include "app/handlers.hpp"
#include "app/log_events.hpp"
#include "app/second_start.hpp"
#include "core/fatal.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "files/command_rows.hpp"
#include "files/tool_rows.hpp"
#include "git/command_rows.hpp"
#include "git/tool_rows.hpp"
#include "http/client.hpp"
#include "llm/command_rows.hpp"
#include "logging/log.hpp"
#include "mcp/client_state.hpp"
#include "mcp/command_rows.hpp"
#include "mcp/startup.hpp"
#include "mcp/tool_rows.hpp"
#include "providers/app_client.hpp"
#include "providers/command_rows.hpp"
#include "remote/auto_start.hpp"
#include "remote/command_rows.hpp"
#include "semantic/command_rows.hpp"
#include "semantic/settings_watcher.hpp"
#include "semantic/tool_rows.hpp"
#include "semantic/watcher_state.hpp"
#include "settings/command_rows.hpp"
#include "settings/settings_dir.hpp"
#include "settings/skills.hpp"
#include "settings/store.hpp"
#include "shell/app_tasks.hpp"
#include "shell/data_reset.hpp"
#include "shell/event_text.hpp"
#include "shell/headless/driver.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/questions.hpp"
#include "skills/tool_rows.hpp"
#include "storage/command_rows.hpp"
#include "storage/database.hpp"
#include "storage/message_save.hpp"
#include "storage/sqlite.hpp"
#include "subagents/command_rows.hpp"
#include "subagents/tool_rows.hpp"
#include "system/command_rows.hpp"
#include "system/connectivity.hpp"
#include "system/live_tier.hpp"
#include "system/power.hpp"
#include "system/tool_rows.hpp"
#include "system/window_manager.hpp"
#include "tasks/command_rows.hpp"
#include "tasks/pending_queue.hpp"
#include "tasks/tool_rows.hpp"
#include "tools/command_rows.hpp"
#include "tools/tool_state.hpp"
#include "tools/tool_table.hpp"
#include "tree/command_rows.hpp"
#include "workspace/command_rows.hpp"
#include "workspace/pool.hpp"
#include "json/write.hpp"

namespace morvane::app {

namespace {

constexpr const char* kTarget = "app_lib::setup";

void step(const Options& options, std::string_view name) {
  if (options.on_step)
    options.on_step(name);
}

template <class T>
void register_state(const shell::AppHandle& app, const Options& options, std::string_view name,
                    std::shared_ptr<T> object) {
  app.manage_shared<T>(std::move(object));
  step(options, name);
}

// Builds the watcher and puts it into UserSettingsWatcher; any failure is the caller's warning.
Result<void> start_settings_watcher(const shell::AppHandle& app) {
  auto folder = MORVANE_TRY(user_settings::get_settings_dir(user_settings::AppData{app.data_folder()}));
  // What settings writes of a program killed before their rename left behind goes before anyone watches.
  (void)user_settings::store::remove_stale_temporaries(folder);
  std::string prefix = watcher::path_text(folder);
  auto created = MORVANE_TRY(watcher::DebouncedWatcher::create(
      watcher::kSettingsDebounce, [app, prefix](Result<watcher::DebouncedWatcher::Batch> batch) {
        watcher::handle_user_settings_events(app, prefix, std::move(batch));
      }));
  MORVANE_TRY(created->watch(folder, true));
  auto& slot = app.state<watcher::UserSettingsWatcher>();
  std::unique_ptr<watcher::DebouncedWatcher> replaced; // stopped after the lock is released
  std::lock_guard lock(slot.mutex);
  replaced = std::exchange(slot.watcher, std::move(created));
  return {};
}

// Sends a warning (a record of one `message`) to the interface at most every 30 seconds, so that a window opened after
// the first failure still learns of it (the interface shows it once); the first call also logs it.
template <class Warning>
std::function<void()> repeated_warning(const shell::AppHandle& app, std::string text, bool log_first) {
  struct Seen {
    std::mutex mutex;
    bool logged = false;
    std::optional<std::chrono::steady_clock::time_point> emitted;
  };
  auto seen = std::make_shared<Seen>();
  return [app, seen, text = std::move(text), log_first] {
    constexpr auto kEmitGap = std::chrono::seconds(30);
    auto now = std::chrono::steady_clock::now();
    bool log = false;
    bool emit = false;
    {
      std::lock_guard lock(seen->mutex);
      log = log_first && !std::exchange(seen->logged, true);
      emit = !seen->emitted || now - *seen->emitted >= kEmitGap;
      if (emit)
        seen->emitted = now;
    }
    if (log)
      logger::warn(kTarget, "[DB] {}", text);
    if (emit)
      app.emit(Warning{text});
  };
}

// A write that found the disk full: the log keeps one line for the process, and the interface hears "disk-full".
// Stored data stays readable meanwhile.
void watch_for_a_full_disk(const shell::AppHandle& app) {
  database::set_disk_full_listener(repeated_warning<DiskFull>(app, kDiskFullWarning, true));
}

// Answers left "processing" by a program that ended without finishing them (killed, crashed, the machine off) are
// marked aborted here, once, before any call is taken: this program holds the data folder, so none of them can still
// be written by anyone, and every answer "processing" after this point is one of this program's own runs, which a
// page loading meanwhile (between a send and its run) must not end under it.
void recover_stuck_answers(const shell::AppHandle& app) {
  auto recovered = commands::database::recover_stuck_messages(app, nullptr);
  if (!recovered)
    logger::warn(kTarget, "[setup] Could not mark the answers a previous run left unfinished as stopped: {}",
                 recovered.error().message);
  else if (*recovered > 0)
    logger::info(kTarget, "[setup] Marked {} answer(s) a previous run left unfinished as stopped", *recovered);
}

// A data folder that cannot be written (or read): said once in the log at start, and to the interface
// ("data-folder-problem") whenever a use of the database fails for it.
void watch_an_unusable_data_folder(const shell::AppHandle& app) {
  auto problem = database::data_folder_problem();
  if (!problem)
    return;
  logger::error(kTarget, "[DB] {}", *problem);
  database::set_data_folder_listener(repeated_warning<DataFolderProblem>(app, *problem, false));
}

shell::MenuBar build_menu_bar(std::map<std::string, shell::CheckItem>& panel_items) {
  using shell::ActionItem;
  using shell::Separator;
  using shell::StandardItem;
  // The items of the interface's own carry its shortcuts as accelerators; choosing one hands the action to the main
  // window's page (see `on_menu_event`).
  shell::Menu view{"View",
                   {ActionItem{"menu_toggleSidebar", "Show or Hide Sidebar", "<Control>b"},
                    ActionItem{"menu_search", "Search Chats", "<Control>k"}, Separator{}, StandardItem::zoom_in,
                    StandardItem::zoom_out, StandardItem::zoom_reset, Separator{}}};
  for (const auto& panel : commands::window_manager::panels()) {
    shell::CheckItem item(std::string(panel.menu_id), std::string(panel.title), false, true);
    panel_items.emplace(item.id(), item);
    view.items.push_back(item);
  }
  const shell::Menu edit{"Edit",
                         {StandardItem::undo, StandardItem::redo, Separator{}, StandardItem::cut, StandardItem::copy,
                          StandardItem::paste, StandardItem::select_all}};
  // A panel window keeps what acts on itself (closing, editing, zoom) and the program's Quit and About; the new chat,
  // Settings, the sidebar, search, the panels and the shortcut sheet belong to the main window's page.
  std::vector<shell::Menu> panel{
      shell::Menu{"File", {StandardItem::close_window, Separator{}, StandardItem::quit}},
      edit,
      shell::Menu{"View", {StandardItem::zoom_in, StandardItem::zoom_out, StandardItem::zoom_reset}},
      shell::Menu{"Window", {StandardItem::minimize}},
      shell::Menu{"Help", {StandardItem::about}},
  };
  return shell::MenuBar{
      {
          shell::Menu{"File",
                      {ActionItem{"menu_newChat", "New Chat", "<Control>n"},
                       ActionItem{"menu_settings", "Settings…", "<Control>comma"}, Separator{}, StandardItem::quit}},
          edit,
          std::move(view),
          shell::Menu{"Window", {StandardItem::minimize, Separator{}, StandardItem::close_window}},
          shell::Menu{
              "Help",
              {ActionItem{"menu_shortcuts", "Keyboard Shortcuts", "<Control>slash"}, Separator{}, StandardItem::about}},
      },
      std::move(panel)};
}

} // namespace

void add_folder_commands(std::vector<rows::CommandEntry>& table) {
  storage::add_commands(table);
  tree::add_commands(table);
  settings::add_commands(table);
  providers::add_commands(table);
  llm::add_commands(table);
  tools::add_commands(table);
  workspace::add_commands(table);
  git::add_commands(table);
  files::add_commands(table);
  system::add_commands(table);
  tasks::add_commands(table);
  mcp::add_commands(table);
  semantic::add_commands(table);
  agent::add_commands(table);
  subagents::add_commands(table);
  remote::add_commands(table);
}

void add_folder_tools(commands::tool_executor::ToolTable& table) {
  skills::add_tools(table);
  files::add_tools(table);
  git::add_tools(table);
  system::add_tools(table);
  tasks::add_tools(table);
  mcp::add_tools(table);
  semantic::add_tools(table);
  subagents::add_tools(table);
}

shell::AppInfo app_info() {
  return shell::AppInfo{"Morvane", MORVANE_VERSION, "com.calderwyn.morvane"};
}

shell::WindowConfig main_window() {
  return shell::WindowConfig{"main", "Morvane", "index.html", shell::Size{1280, 800}, shell::Size{800, 600}};
}

Result<void> setup(const shell::AppHandle& app, const Options& options) {
  // The command table is built on a worker while set-up runs: the first call would otherwise wait for it, about a
  // millisecond.
  Runtime::global().post([] { (void)command_table(); });

  // 1. The one HTTP client: idle pooled connections live 600 seconds, at most 32 are kept.
  auto client = std::make_shared<providers::AppClient>();
  client->http = http::shared_client();
  step(options, "http client");

  // 2. State objects, before anything logs.
  register_state(app, options, "AppClient", std::move(client));
  register_state(app, options, "WatcherState", std::make_shared<watcher::WatcherState>());
  register_state(app, options, "UserSettingsWatcher", std::make_shared<watcher::UserSettingsWatcher>());
  register_state(app, options, "ExecutorPool", std::make_shared<workspace_executor::ExecutorPool>());
  register_state(app, options, "ToolState", std::make_shared<commands::tool_executor::ToolState>());
  register_state(app, options, "PowerState", std::make_shared<commands::power::PowerState>());
  register_state(app, options, "LiveTierState", std::make_shared<commands::live_tier::LiveTierState>());
  auto pending = std::make_shared<commands::pending_queue::PendingMessageQueue>(true);
  register_state(app, options, "PendingMessageQueue", pending);
  register_state(app, options, "ConnectivityState", std::make_shared<commands::connectivity::ConnectivityState>());
  register_state(app, options, "SkillRegistry", std::make_shared<commands::skills::registry::SkillRegistry>());
  // The calls that remove the data and restart: a call made after one of them must not work on data being removed.
  shell::set_reset_commands(app, {"clear_selected_data", "nuke_all_data"});
  commands::tool_executor::set_tool_families(&add_folder_tools);

  // 3. The logger.
  start_logger(app, options.console);
  step(options, "logger");

  // 4. The database.
  watch_for_a_full_disk(app);
  MORVANE_TRY(database::initialize_database());
  watch_an_unusable_data_folder(app);
  recover_stuck_answers(app);
  step(options, "database");
  // What the last process left queued waits for its chat again; without it the queue starts empty.
  if (auto restored = pending->restore(); !restored)
    logger::warn(kTarget, "[setup] Failed to read the queued messages: {}", restored.error().message);

  // 5. The settings-folder watcher; start-up goes on without it.
  if (auto started = start_settings_watcher(app); !started) {
    logger::warn(kTarget, "[setup] Failed to start user_settings watcher: {}", started.error().message);
  } else {
    step(options, "settings watcher");
  }

  // 6. The MCP client manager: one share in the state, one for the start-up.
  auto manager = std::make_shared<commands::mcp_client::manager::McpClientManager>();
  register_state(app, options, "McpClientState",
                 std::make_shared<commands::mcp_client::McpClientState>(commands::mcp_client::McpClientState{manager}));
  register_state(app, options, "PendingQuestions", std::make_shared<shell::PendingQuestions>());

  // 7. The start-up tasks; nothing waits for them now. They are the application's: the exit stops them. They are
  // spawned, in this order, from the runtime's worker: each spawn makes a thread, and made on the main thread they lay
  // between the program's start and its first answer. The remote server's start is decided here, before any call
  // is handled: the task may run after the first calls, one of which may change the preferences.
  auto remote_port = commands::remote_server::launch_port(app);
  Runtime::global().post([app, manager, remote_port] {
    shell::spawn_task(app, [app, manager](const CancellationToken& token) {
      commands::mcp_client::init_mcp_servers(app, manager, token);
    });
    shell::spawn_dedicated_task(
        app, [app](const CancellationToken& token) { commands::connectivity::run_monitor(app, token); },
        SpawnOptions{.name = "connectivity"});
    shell::spawn_task(
        app, [app, remote_port](const CancellationToken&) { commands::remote_server::auto_start(app, remote_port); });
    // The first command call then finds a thread instead of making one between its line and its answer.
    Runtime::global().keep_blocking_thread_ready();
  });
  step(options, "task mcp start-up");
  step(options, "task connectivity monitor");
  step(options, "task remote auto-start");

  // 8. The main window's background; a missing window or a failure changes nothing.
  if (app.window_exists("main") && app.set_background_color("main", kBackground))
    step(options, "background");

  // 9-11. The menu bar, the shared View items, and the bar installed.
  std::map<std::string, shell::CheckItem> panel_items;
  shell::MenuBar bar = build_menu_bar(panel_items);
  step(options, "menu bar built");
  register_state(app, options, "PanelMenuItems",
                 std::make_shared<commands::window_manager::PanelMenuItems>(std::move(panel_items)));
  MORVANE_TRY(app.set_menu_bar(std::move(bar)));
  step(options, "menu bar installed");
  return {};
}

namespace {

// The description of the application: what the shell shows of it and its first window.
struct Description {
  shell::AppInfo info;
  shell::WindowConfig window;
};

struct DescriptionThread {
  Description built;
  bool failed = false;
};

void* build_description(void* argument) {
  auto* thread = static_cast<DescriptionThread*>(argument);
  auto failure = run_guarded(
      [&](const CancellationToken&) {
        thread->built = Description{app_info(), main_window()};
      },
      never_cancelled(), std::nullopt, std::source_location::current());
  thread->failed = failure.has_value();
  return nullptr;
}

// The description is made on a thread of its own with an 8 MiB stack, whatever stack the main thread was given;
// the main thread waits for it. A fatal error there ends the process with code 101.
Description make_description() {
  DescriptionThread thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t id;
  int started = pthread_create(&id, &attributes, &build_description, &thread);
  pthread_attr_destroy(&attributes);
  if (started != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_setname_np(id, "app-description");
  pthread_join(id, nullptr);
  if (thread.failed) {
    std::fputs("morvane: creating the application description failed\n", stderr);
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return thread.built;
}

} // namespace

shell::Builder make_builder(const Options& options, std::shared_ptr<bool> setup_failed) {
  Description description = make_description();
  shell::Builder builder;
  builder.info(description.info)
      .window(description.window)
      .on_window_event(on_window_close_cleanup)
      .setup([options, setup_failed](const shell::AppHandle& app) {
        auto done = setup(app, options);
        if (setup_failed)
          *setup_failed = !done;
        return done;
      })
      .on_window_event(on_window_event)
      .on_menu_event(on_menu_event)
      .command_hook(invoke_handler)
      .on_run_event(on_run_event);
  return builder;
}

int run(const Options& options, const WindowShell* window) {
  if (!options.headless && !window) {
    std::fputs("morvane: this program has no window: use --headless\n", stderr);
    return 1;
  }
  if (!options.headless && !window->display_available()) {
    std::fputs("morvane: no display found: set DISPLAY or use --headless\n", stderr);
    return 1;
  }
  // One program per data folder: a second start touches nothing of the first one's. A second window start brings
  // the running program's window to the front instead, when that program has one and answers.
  std::unique_ptr<PresentListener> listener;
  if (const auto folder = paths::data_folder()) {
    if (auto holder = hold_data_folder(*folder)) {
      if (!options.headless && ask_holder_to_present(*folder, window->startup_id))
        return 0;
      std::fputs((folder_in_use_text(*holder) + "\n").c_str(), stderr);
      return 1;
    }
    if (!options.headless)
      listener = PresentListener::open(*folder);
  }
  // Set-up failures are told apart from the shell's own, which end start-up too.
  auto setup_failed = std::make_shared<bool>(false);
  shell::Builder builder = make_builder(options, setup_failed);
  Result<int> ended;
  // The program's application is never destroyed: a task past the exit's limit (an agent run, a call blocked on a
  // peer) may still hold it, and the window toolkit it owns must not be torn down on that thread while the process
  // ends. Everything it started itself has ended when `run` returns.
  // The end signals end it as its Quit does.
  auto keep = [](const shell::App& app) {
    (void)new shell::AppHandle(app.handle());
    exit_on_signals(app.handle());
  };
  if (options.headless) {
    // The driver restarts the program itself, handing on the input it read and has not answered yet.
    builder.restart_by_exec(false);
    auto app = builder.build(std::make_shared<shell::headless::HeadlessShell>());
    keep(app);
    ended = shell::headless::run_headless_driver(app, STDIN_FILENO, std::cout);
  } else {
    auto app = builder.build(window->make());
    keep(app);
    if (listener)
      listener->serve(app.handle());
    ended = app.run();
  }
  // The socket file goes while the folder is still held (until the process ends).
  listener.reset();
  if (!ended) {
    if (*setup_failed)
      fatal("Failed to setup app: " + ended.error().message);
    fatal(ended.error().message);
  }
  return *ended;
}

} // namespace morvane::app
