#include "app/handlers.hpp"

#include <map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/log_events.hpp"
#include "core/runtime.hpp"
#include "llm/agent_event.hpp"
#include "logging/log.hpp"
#include "mcp/client_state.hpp"
#include "providers/app_client.hpp"
#include "providers/interactions.hpp"
#include "remote/server.hpp"
#include "shell/event_text.hpp"
#include "storage/answer_steps.hpp"
#include "storage/sqlite.hpp"
#include "system/window_manager.hpp"
#include "tasks/pending_queue.hpp"
#include "tools/tool_state.hpp"
#include "workspace/child_process.hpp"
#include "workspace/pool.hpp"
#include "json/write.hpp"

namespace morvane::app {

namespace {

constexpr const char* kHandlersTarget = "app_lib";

void close_executors_in_background(const shell::AppHandle& app) {
  Runtime::global().spawn([app](const CancellationToken& token) {
    if (auto pool = app.try_state<workspace_executor::ExecutorPool>())
      workspace_executor::pool::close_all(*pool, token);
  });
}

void close_executors_before_exit(const shell::AppHandle& app) {
  auto pool = app.try_state<workspace_executor::ExecutorPool>();
  if (!pool)
    return;
  CancellationToken token;
  auto closing = Runtime::global().spawn(
      [pool](const CancellationToken& token) { workspace_executor::pool::close_all(*pool, token); },
      SpawnOptions{.token = token});
  if (!closing.wait_for(kExitCleanupLimit))
    token.cancel();
}

// Ends every MCP connection, so no server child outlives the application; bounded like the executors' close.
void close_mcp_connections_before_exit(const shell::AppHandle& app) {
  if (auto state = app.try_state<commands::mcp_client::McpClientState>(); state && state->manager)
    state->manager->close_all(std::chrono::duration_cast<std::chrono::milliseconds>(kExitCleanupLimit));
}

// Every running answer is stopped as Stop stops it, so that what it had shown is stored before the process ends;
// bounded like the executors' close.
void stop_runs_before_exit(const shell::AppHandle& app) {
  auto client = app.try_state<providers::AppClient>();
  auto tools = app.try_state<commands::tool_executor::ToolState>();
  if (!client || !tools)
    return;
  const std::size_t stopped = commands::interactions::abort_all_runs(
      *client, *tools->calls,
      [app](const std::string& id) {
        app.emit(commands::response_handler::AgentEvent{commands::response_handler::agent_event::Aborted{id}});
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kExitCleanupLimit));
  if (stopped > 0)
    logger::info(kHandlersTarget, "[exit] Stopped {} running answer(s) before ending", stopped);
}

// Answers the full disk held back are tried once more; what is still unsaved is lost with the process, and the log
// says so.
void save_kept_answers_before_exit() {
  auto& kept = database::KeptAnswers::global();
  if (kept.size() == 0)
    return;
  const auto unsaved = kept.save_now();
  if (!unsaved.empty())
    logger::warn(kHandlersTarget, "[exit] The disk is full: {} answer(s) could not be saved and are lost: {}",
                 unsaved.size(), fmt::join(unsaved, ", "));
}

} // namespace

void stop_all_watchers(watcher::WatcherState& state) {
  state.indexing_tasks->stop();
  // Dropped outside the lock: stopping a watcher waits for a batch it may be delivering.
  std::map<std::string, std::unique_ptr<watcher::DebouncedWatcher>> watchers;
  {
    std::lock_guard lock(state.watchers->mutex);
    watchers.swap(state.watchers->by_path);
    for (auto& [path, looking] : state.watchers->missing)
      looking.cancel();
    state.watchers->missing.clear();
  }
}

void on_window_close_cleanup(const shell::AppHandle& app, const shell::WindowEvent& event) {
  if (event.kind == shell::WindowEventKind::close_requested)
    close_executors_in_background(app);
}

namespace {

// The workspace watchers and the settings-folder watcher; the latter is not started again while the process runs.
void stop_watchers(const shell::AppHandle& app) {
  if (auto watchers = app.try_state<watcher::WatcherState>())
    stop_all_watchers(*watchers);
  if (auto settings = app.try_state<watcher::UserSettingsWatcher>()) {
    std::lock_guard lock(settings->mutex);
    settings->watcher.reset();
  }
}

} // namespace

void on_window_event(const shell::AppHandle& app, const shell::WindowEvent& event) {
  if (event.label == "main" && event.kind == shell::WindowEventKind::close_requested) {
    stop_watchers(app);
    app.emit(kMainWindowClosing, nullptr);
  } else if (event.label.ends_with("-window")) {
    commands::window_manager::update_menu_check(app, event.label, false);
  }
}

void on_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event) {
  // The interface's own actions: the main window's page does them, whichever window's menu was used.
  if (event.id.starts_with(kInterfaceMenuPrefix)) {
    app.emit_to("main", MenuCommand{event.id.substr(kInterfaceMenuPrefix.size())});
    return;
  }
  if (!event.id.starts_with("panel_"))
    return;
  Runtime::global().spawn(
      [app, id = event.id](const CancellationToken&) { commands::window_manager::toggle_panel(app, id); });
}

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
  switch (event.kind) {
  case shell::RunEventKind::exit_requested:
    // Before any run is stopped: what runs did not take stays queued for the next start.
    if (auto pending = app.try_state<commands::pending_queue::PendingMessageQueue>())
      pending->keep_for_next_start();
    stop_runs_before_exit(app);
    save_kept_answers_before_exit();
    stop_watchers(app);
    close_executors_before_exit(app);
    close_mcp_connections_before_exit(app);
    workspace_executor::end_all_process_groups();
    // The remote-access server serves this application's windows; its thread must not outlive it.
    commands::remote_server::stop_server();
    break;
  case shell::RunEventKind::exit:
    // Nothing process-wide keeps the application once it has ended.
    stop_log_events(app);
    database::set_disk_full_listener(nullptr);
    break;
  case shell::RunEventKind::ready:
    break;
  }
}

} // namespace morvane::app
