#pragma once

// The application core shared by both shell implementations: registries, handlers, the window list, event
// routing, dispatch of command calls and the exit path. Used by AppHandle and by the implementations only.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "core/runtime.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace morvane::shell::detail {

// JSON text of a value; invalid UTF-8 in strings becomes U+FFFD rather than failing.
std::string dump_json(const nlohmann::json& value);

// The core's event listeners and the one thread that calls them, in emission order. Shared with that thread
// so it can outlive the core when the last handle is dropped inside a listener.
class ListenerHub : public std::enable_shared_from_this<ListenerHub> {
public:
  ListenerId listen(std::string event, EventCallback callback);
  void unlisten(ListenerId id);
  // Queues the event when anyone listens to its name; never blocks on a listener.
  void queue(std::string_view event, const nlohmann::json& payload);
  // As `queue`, with the payload as JSON text; it is read on the listener thread, not the emitter's.
  void queue_text(std::string_view event, std::shared_ptr<const std::string> payload);
  void stop();

private:
  static void loop(std::shared_ptr<ListenerHub> hub);

  struct Pending {
    std::string name;
    // One of the two is set.
    std::shared_ptr<const nlohmann::json> payload;
    std::shared_ptr<const std::string> text;
  };
  bool listened(std::string_view event);
  void push(Pending pending);
  std::mutex listeners_mutex_;
  std::map<ListenerId, std::pair<std::string, EventCallback>> listeners_;
  std::unordered_map<std::string, int> listened_names_;
  // Whether any name is listened to, set under listeners_mutex_: an event nobody listens to (every event while no
  // listener is installed) is passed over without the lock that every emitting thread would otherwise take.
  std::atomic<bool> any_listened_ = false;
  ListenerId next_ = 1;
  // Never held together with listeners_mutex_.
  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<Pending> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
  struct Config {
    AppInfo info;
    std::vector<WindowConfig> windows;
    std::vector<WindowEventHandler> window_handlers;
    MenuEventHandler menu_handler;
    RunEventHandler run_handler;
    SetupStep setup;
    CommandHook hook;
    bool restart_by_exec = true;
  };

  AppCore(Config config, std::shared_ptr<Backend> backend);
  ~AppCore();

  AppHandle handle() { return AppHandle(shared_from_this()); }
  const AppInfo& info() const { return info_; }
  Backend& backend() { return *backend_; }

  bool put_state(std::type_index type, std::shared_ptr<void> object);
  std::shared_ptr<void> get_state(std::type_index type) const;

  bool on_main_thread() const;
  // At once on the main thread, else queued to it.
  void run_on_main(std::function<void()> work);

  Result<int> run();

  std::vector<std::string> windows() const;
  bool window_exists(std::string_view label) const;
  Result<void> create_window(WindowConfig config);
  Result<void> close_window(std::string_view label);
  Result<void> destroy_window(std::string_view label);
  Result<void> set_title(std::string_view label, std::string title);
  Result<void> set_background_color(std::string_view label, Rgba color);
  Result<void> set_theme(std::string_view label, WindowTheme theme);
  Result<void> focus_window(std::string_view label, std::string startup_id = {});
  Result<void> set_menu_bar(MenuBar bar);
  std::optional<MenuBar> menu_bar() const;

  void emit(std::string_view event, const nlohmann::json& payload);
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);
  void emit_text(std::string_view event, std::shared_ptr<const std::string> json_text);
  void emit_to_text(std::string_view label, std::string_view event, std::shared_ptr<const std::string> json_text);
  // An event the interface of `window` emitted: for every other window's interface and the core's listeners.
  void interface_emit(const std::string& window, const std::string& event, const nlohmann::json& payload);
  bool send_channel(const std::string& window, std::uint32_t id, const nlohmann::json& message);
  ListenerId listen(std::string event, EventCallback callback);
  void unlisten(ListenerId id);

  // Hands a call to a worker at once; the hook runs there.
  void dispatch(Invocation invocation);
  // As dispatch, with the call made on the worker (reading a large payload there); `prepare` answers the
  // call itself and returns nullopt when the call cannot be made. `name` is the command's.
  void dispatch_prepared(std::string name, std::function<std::optional<Invocation>()> prepare);

  // The data-reset gate (AppHandle::set_reset_commands).
  void set_reset_commands(std::vector<std::string> names);
  bool is_reset_command(std::string_view name) const;
  // True from the dispatch of a reset call until its end is known, and for good once one brought the program down.
  bool data_reset_pending() const;
  // Waits until no reset call is pending; true when a reset is bringing the program down.
  bool wait_data_reset();
  // True once a reset call has begun removing the data and has not failed since.
  bool data_reset_started() const;
  // Called by a reset command before it removes anything: waits (a few seconds at most) for the calls dispatched
  // before it to end; from then on their answers say the program is restarting.
  void begin_data_reset();

  // Reports of the implementation, on the main thread.
  void report_window_event(const std::string& label, WindowEventKind kind);
  void report_menu_event(const std::string& id);

  void exit(std::optional<int> code);
  void request_restart();
  bool restart_requested() const { return restart_.load(); }

  // Stops the listener thread and drops the handlers (they may hold handles to this core).
  void shutdown();

  // The application's own tasks (see shell/app_tasks.hpp).
  TaskHandle spawn_task(TaskBody body, SpawnOptions options, bool dedicated);

private:
  void begin_exit(std::optional<int> code);
  void run_event(RunEvent event);
  // Cancels the application's tasks and waits for them, up to a limit shared by all.
  void end_tasks();

  const AppInfo info_;
  const std::shared_ptr<Backend> backend_;
  const bool restart_by_exec_;
  std::vector<WindowConfig> initial_windows_;

  // Handlers are set before the loop starts and dropped at shutdown; only the main thread reads them,
  // except the hook, which workers read under hook_mutex_.
  std::vector<WindowEventHandler> window_handlers_;
  MenuEventHandler menu_handler_;
  RunEventHandler run_handler_;
  SetupStep setup_;
  mutable std::mutex hook_mutex_;
  std::shared_ptr<const CommandHook> hook_;

  mutable std::shared_mutex registry_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> registry_;

  std::atomic<std::thread::id> main_thread_{};

  // Labels in creation order; never held while calling the implementation.
  mutable std::mutex windows_mutex_;
  std::vector<std::string> windows_;

  mutable std::mutex menu_mutex_;
  std::optional<MenuBar> menu_bar_;

  // Main thread only.
  bool exiting_ = false;
  bool tearing_down_ = false;
  int exit_code_ = 0;
  std::atomic<bool> restart_{false};
  // Set by `exit` (and so by `request_restart`) from any thread: the program is on its way down.
  std::atomic<bool> exit_requested_{false};

  // The data-reset gate. Calls counted as running were dispatched while no reset was pending.
  struct ResetGate {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> names;
    int pending = 0;         // reset calls dispatched and not yet ended
    std::size_t running = 0; // other calls dispatched outside a reset, not yet ended
    bool going_down = false; // a reset ended with the restart or exit asked for
    std::atomic<bool> started{false};
  };
  ResetGate reset_;

  std::shared_ptr<ListenerHub> listeners_;
  std::atomic<bool> loop_running_{false};

  // Cancelled when the exit begins; every task of the application runs under a child of it.
  const CancellationToken tasks_token_;
  std::mutex tasks_mutex_;
  std::vector<TaskHandle> tasks_; // pruned of finished tasks as new ones come
};

} // namespace morvane::shell::detail
