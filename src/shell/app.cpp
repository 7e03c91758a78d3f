/*
 * Holds the running state of a windowed application and carries work between its threads. A
 * Builder gathers settings and moves them into one shared core, which App shuts down at its end
 * and handles forward to. `run` fixes the main thread, starts the backend, creates windows, runs
 * set-up and the loop, then ends the tasks; work on windows from other threads is posted to that
 * main thread. Command calls pass a gate that orders them around data resets, then run the hook on
 * a worker. Events go to windows through the backend and to in-process callbacks through a single
 * listener thread.
 */
#include "shell/app.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "shell/app_core.hpp"
#include "shell/app_tasks.hpp"
#include "shell/data_reset.hpp"

namespace morvane::shell {

namespace detail {

// Turns the mangled name into a readable one, so `int` gives "int" rather than "i". When
// demangling fails, the raw name is returned. The demangler allocates its result with malloc, so
// it must be copied into `name` before `free`; freeing null after a failure does nothing.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

// The indent of -1 gives compact text on one line. With the `replace` handler, invalid UTF-8 in a
// string becomes the U+FFFD replacement character; the default handler would throw out of
// whichever emit call is serializing.
std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// How long the end of `run` waits for the application's tasks, all together.
constexpr std::chrono::seconds kTasksEndLimit{5};
// How long a data reset waits for the calls made before it to end before it removes the data under them.
constexpr std::chrono::seconds kResetWaitLimit{10};

Error window_not_found(std::string_view label) {
  return Error(fmt::format("window `{}` not found", label));
}

} // namespace

AppCore::AppCore(Config config, std::shared_ptr<Backend> backend)
    : info_(std::move(config.info)), backend_(std::move(backend)), restart_by_exec_(config.restart_by_exec),
      initial_windows_(std::move(config.windows)), window_handlers_(std::move(config.window_handlers)),
      menu_handler_(std::move(config.menu_handler)), run_handler_(std::move(config.run_handler)),
      setup_(std::move(config.setup)), listeners_(std::make_shared<ListenerHub>()) {
  // An empty function must not be wrapped: the pointer would be non-null, and the worker, which
  // tests just the pointer, would call an empty function and throw. A null `hook_` makes commands
  // answer "not found".
  if (config.hook)
    hook_ = std::make_shared<const CommandHook>(std::move(config.hook));
}

AppCore::~AppCore() {
  shutdown();
}

// Runs from App's destructor or move assignment and again from the core's own destructor, so a
// repeated call has to be harmless. Calls already dispatched keep their own reference to the hook
// and can still finish after the reset here.
void AppCore::shutdown() {
  listeners_->stop();
  {
    std::lock_guard lock(hook_mutex_);
    hook_.reset();
  }
  // The main-thread handlers may be dropped only when the loop no longer runs them.
  if (!loop_running_.load() || on_main_thread()) {
    window_handlers_.clear();
    menu_handler_ = nullptr;
    run_handler_ = nullptr;
    setup_ = nullptr;
  }
}

// The first object stored for a type wins: `emplace` does not replace an existing entry, and false
// tells the caller that its object was not stored.
bool AppCore::put_state(std::type_index type, std::shared_ptr<void> object) {
  std::unique_lock lock(registry_mutex_);
  return registry_.emplace(type, std::move(object)).second;
}

// Returns null when nothing was stored for the type. The returned pointer shares ownership, so the
// object stays valid after the lock is released.
std::shared_ptr<void> AppCore::get_state(std::type_index type) const {
  std::shared_lock lock(registry_mutex_);
  auto found = registry_.find(type);
  return found == registry_.end() ? nullptr : found->second;
}

bool AppCore::on_main_thread() const {
  return main_thread_.load() == std::this_thread::get_id();
}

// On the main thread the work has finished when this returns; from another thread it has merely
// been posted. Work run inline can therefore overtake work posted earlier that the loop has not
// reached yet.
void AppCore::run_on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
  } else {
    backend_->post_main(std::move(work));
  }
}

Result<int> AppCore::run() {
  // Stored before the backend starts, so that the windows created below run inline through
  // `run_on_main` instead of being posted to a loop that is not running yet.
  main_thread_.store(std::this_thread::get_id());
  loop_running_.store(true);
  // Clears the flag on every return path, early errors included. `shutdown` reads it to decide
  // whether the main-thread handlers may be dropped from another thread.
  struct Ended {
    std::atomic<bool>& running;
    ~Ended() { running.store(false); }
  } ended{loop_running_};
  MORVANE_TRY(backend_->start(*this));
  for (auto& config : initial_windows_) {
    MORVANE_TRY(create_window(config));
  }
  if (setup_) {
    auto done = setup_(handle());
    if (!done) {
      // Set before the windows are dropped, so their destroyed events are ignored by
      // `report_window_event`: no handler runs and the last window going away does not start a
      // normal exit.
      tearing_down_ = true;
      backend_->drop_all_windows();
      {
        std::lock_guard lock(windows_mutex_);
        windows_.clear();
      }
      end_tasks();
      return tl::unexpected(done.error());
    }
  }
  run_event(RunEvent{RunEventKind::ready, std::nullopt});
  // Exit can already have happened here: if the last window is destroyed during set-up,
  // `report_window_event` calls `begin_exit` directly. `quit_loop` has then been called before the
  // loop was entered, so the loop is skipped.
  if (!exiting_)
    backend_->run_loop();
  end_tasks();
  // Tasks have been ended by now, because a successful restart replaces the whole process. If the
  // restart fails, the error is printed and `run` returns the exit code as usual.
  if (restart_.load() && restart_by_exec_) {
    Error failed = restart_process();
    std::fprintf(stderr, "morvane: restart failed: %s\n", failed.message.c_str());
  }
  return exit_code_;
}

// Returns a copy, so the emit functions can walk the labels and call the backend without holding
// `windows_mutex_`.
std::vector<std::string> AppCore::windows() const {
  std::lock_guard lock(windows_mutex_);
  return windows_;
}

bool AppCore::window_exists(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  return std::find(windows_.begin(), windows_.end(), label) != windows_.end();
}

// The label is reserved under the lock before the window is built, so two threads asking for the
// same label cannot both succeed. Success means that the label was reserved; off the main thread
// the creation itself is still queued, and `window_exists` is already true.
Result<void> AppCore::create_window(WindowConfig config) {
  {
    std::lock_guard lock(windows_mutex_);
    if (std::find(windows_.begin(), windows_.end(), config.label) != windows_.end()) {
      return fail("a window labelled `{}` already exists", config.label);
    }
    windows_.push_back(config.label);
  }
  run_on_main([self = shared_from_this(), config = std::move(config)] {
    // Checked when the work runs, not when it was queued. Exit may have dropped all windows in
    // between, and a window created after that would be left over.
    if (!self->tearing_down_)
      self->backend_->create_window(config);
  });
  return {};
}

// The existence check is a snapshot; the window may be gone by the time queued work runs. The
// lambda owns a string copy of the label because the caller's view may no longer be valid then,
// and `self` keeps the core alive. The other window setters below follow the same pattern.
Result<void> AppCore::close_window(std::string_view label) {
  if (!window_exists(label))
    return tl::unexpected(window_not_found(label));
  run_on_main([self = shared_from_this(), label = std::string(label)] { self->backend_->close_window(label); });
  return {};
}

// Neither this nor `close_window` edits `windows_`. The label stays listed, and cannot be used
// again, until the backend reports the window as destroyed.
Result<void> AppCore::destroy_window(std::string_view label) {
  if (!window_exists(label))
    return tl::unexpected(window_not_found(label));
  run_on_main([self = shared_from_this(), label = std::string(label)] { self->backend_->destroy_window(label); });
  return {};
}

Result<void> AppCore::set_title(std::string_view label, std::string title) {
  if (!window_exists(label))
    return tl::unexpected(window_not_found(label));
  run_on_main([self = shared_from_this(), label = std::string(label), title = std::move(title)] {
    self->backend_->set_title(label, title);
  });
  return {};
}

Result<void> AppCore::set_background_color(std::string_view label, Rgba color) {
  if (!window_exists(label))
    return tl::unexpected(window_not_found(label));
  run_on_main([self = shared_from_this(), label = std::string(label), color] {
    self->backend_->set_background_color(label, color);
  });
  return {};
}

Result<void> AppCore::set_theme(std::string_view label, WindowTheme theme) {
  if (!window_exists(label))
    return tl::unexpected(window_not_found(label));
  run_on_main(
      [self = shared_from_this(), label = std::string(label), theme] { self->backend_->set_theme(label, theme); });
  return {};
}

Result<void> AppCore::focus_window(std::string_view label, std::string startup_id) {
  if (!window_exists(label))
    return tl::unexpected(window_not_found(label));
  run_on_main([self = shared_from_this(), label = std::string(label), startup_id = std::move(startup_id)] {
    self->backend_->focus_window(label, startup_id);
  });
  return {};
}

Result<void> AppCore::set_menu_bar(MenuBar bar) {
  {
    std::lock_guard lock(menu_mutex_);
    // Stored before the backend is asked, so `menu_bar` returns the new bar at once, even while
    // applying it is still queued for the main thread.
    menu_bar_ = bar;
  }
  run_on_main([self = shared_from_this(), bar = std::move(bar)] { self->backend_->set_menu_bar(bar); });
  return {};
}

std::optional<MenuBar> AppCore::menu_bar() const {
  std::lock_guard lock(menu_mutex_);
  return menu_bar_;
}

// The payload is serialized once and the text shared by all deliveries, while in-process listeners
// receive the JSON value and need no parsing. The 0 fills the channel id, which `send_channel`
// sets for channel messages.
void AppCore::emit(std::string_view event, const nlohmann::json& payload) {
  auto text = std::make_shared<const std::string>(dump_json(payload));
  for (const auto& label : windows()) {
    backend_->deliver(label, Delivery{Delivery::Kind::event, std::string(event), 0, text});
  }
  listeners_->queue(event, payload);
}

// An unknown label is not an error: the window delivery is skipped, but in-process listeners still
// hear the event.
void AppCore::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  if (window_exists(label)) {
    auto text = std::make_shared<const std::string>(dump_json(payload));
    backend_->deliver(std::string(label), Delivery{Delivery::Kind::event, std::string(event), 0, std::move(text)});
  }
  listeners_->queue(event, payload);
}

// Windows receive the text as given, without a check that it is valid JSON. It is parsed later on
// the listener thread, and just when somebody listens. `text` may be moved only after the loop,
// since each delivery shares it.
void AppCore::emit_text(std::string_view event, std::shared_ptr<const std::string> text) {
  for (const auto& label : windows()) {
    backend_->deliver(label, Delivery{Delivery::Kind::event, std::string(event), 0, text});
  }
  listeners_->queue_text(event, std::move(text));
}

void AppCore::emit_to_text(std::string_view label, std::string_view event, std::shared_ptr<const std::string> text) {
  if (window_exists(label))
    backend_->deliver(std::string(label), Delivery{Delivery::Kind::event, std::string(event), 0, text});
  listeners_->queue_text(event, std::move(text));
}

void AppCore::interface_emit(const std::string& window, const std::string& event, const nlohmann::json& payload) {
  // The emitting page has already told its own listeners; every other window hears it as it would a core event.
  auto text = std::make_shared<const std::string>(dump_json(payload));
  for (const auto& label : windows()) {
    if (label != window)
      backend_->deliver(label, Delivery{Delivery::Kind::event, event, 0, text});
  }
  listeners_->queue(event, payload);
}

// False means that no such window is listed. True means that the message was handed to the
// backend, not that the page received it.
bool AppCore::send_channel(const std::string& window, std::uint32_t id, const nlohmann::json& message) {
  if (!window_exists(window))
    return false;
  auto text = std::make_shared<const std::string>(dump_json(message));
  backend_->deliver(window, Delivery{Delivery::Kind::channel, {}, id, std::move(text)});
  return true;
}

ListenerId AppCore::listen(std::string event, EventCallback callback) {
  return listeners_->listen(std::move(event), std::move(callback));
}

void AppCore::unlisten(ListenerId id) {
  listeners_->unlisten(id);
}

// The thread starts with the first listener, so an application without any never has one. It is
// given shared ownership of the hub. The two mutexes are taken one after the other, not nested,
// and `stopped_` keeps a late call from starting a thread after `stop` has taken the old one away.
ListenerId ListenerHub::listen(std::string event, EventCallback callback) {
  ListenerId id;
  {
    std::lock_guard lock(listeners_mutex_);
    id = next_++;
    // Counts listeners per name, so `listened` needs one lookup. Two listeners for "saved" give 2;
    // removing one leaves 1, and removing the other erases the name. This must come before `event`
    // is moved into the map below.
    ++listened_names_[event];
    any_listened_.store(true, std::memory_order_release);
    listeners_.emplace(id, std::make_pair(std::move(event), std::move(callback)));
  }
  std::lock_guard lock(queue_mutex_);
  if (!thread_.joinable() && !stopped_)
    thread_ = std::thread(&ListenerHub::loop, shared_from_this());
  return id;
}

// An unknown id is ignored. The listener thread copies callbacks before running them, so one may
// still run once after this returns; what it captured must allow for that.
void ListenerHub::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  auto found = listeners_.find(id);
  if (found == listeners_.end())
    return;
  // The count is updated before the entry is erased, because the name is read from that entry.
  if (--listened_names_[found->second.first] == 0)
    listened_names_.erase(found->second.first);
  any_listened_.store(!listened_names_.empty(), std::memory_order_release);
  listeners_.erase(found);
}

// The atomic flag spares emitters the lock when nobody listens at all. The answer may be out of
// date a moment later, which does no harm: an event queued for a listener that has left finds no
// callbacks.
bool ListenerHub::listened(std::string_view event) {
  if (!any_listened_.load(std::memory_order_acquire))
    return false;
  std::lock_guard lock(listeners_mutex_);
  return listened_names_.find(std::string(event)) != listened_names_.end();
}

// Events pushed after `stop` are dropped. The notify comes after the unlock, so the woken thread
// does not have to wait for this one to release the mutex.
void ListenerHub::push(Pending pending) {
  {
    std::lock_guard lock(queue_mutex_);
    if (stopped_)
      return;
    queue_.push_back(std::move(pending));
  }
  queue_ready_.notify_one();
}

// The payload is copied only when someone listens to the name. A copy is needed because the
// callbacks run later, when the caller's object may be gone.
void ListenerHub::queue(std::string_view event, const nlohmann::json& payload) {
  if (listened(event))
    push(Pending{std::string(event), std::make_shared<const nlohmann::json>(payload), nullptr});
}

void ListenerHub::queue_text(std::string_view event, std::shared_ptr<const std::string> payload) {
  if (listened(event))
    push(Pending{std::string(event), nullptr, std::move(payload)});
}

void ListenerHub::stop() {
  std::thread thread;
  {
    std::lock_guard lock(queue_mutex_);
    stopped_ = true;
    // Moving the thread out under the lock leaves `thread_` empty, so a second `stop` finds
    // nothing to join. The join itself must happen without `queue_mutex_`, which the loop needs in
    // order to wake and see `stopped_`.
    thread = std::move(thread_);
  }
  queue_ready_.notify_all();
  {
    std::lock_guard lock(listeners_mutex_);
    listeners_.clear();
    listened_names_.clear();
    any_listened_.store(false, std::memory_order_release);
  }
  if (!thread.joinable())
    return;
  // Stopped from inside a listener (the last handle went away there): the loop ends on its own and keeps
  // the hub alive until then.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    // Waits for the callback in progress. A callback that in turn waits for the thread calling
    // `stop` would block both.
    thread.join();
  }
}

// Handles one event at a time in the order queued, so a slow callback delays the events behind it.
// The by-value `hub` keeps the object alive even when the thread was detached by a `stop` from
// inside a callback.
void ListenerHub::loop(std::shared_ptr<ListenerHub> hub) {
  // Linux allows 15 characters plus the terminator for a thread name. This one has exactly 15; a
  // longer name would be refused and not set.
  pthread_setname_np(pthread_self(), "shell-listeners");
  for (;;) {
    Pending next;
    {
      std::unique_lock lock(hub->queue_mutex_);
      hub->queue_ready_.wait(lock, [&] { return hub->stopped_ || !hub->queue_.empty(); });
      // Tested before the queue is read, so events still waiting at `stop` are dropped, not
      // delivered.
      if (hub->stopped_)
        return;
      next = std::move(hub->queue_.front());
      hub->queue_.pop_front();
    }
    // Text events are parsed once here and the result is shared by all callbacks. With exceptions
    // turned off, malformed text yields a discarded JSON value, which the callbacks receive; an
    // event with neither form gives JSON null.
    if (!next.payload) {
      next.payload = std::make_shared<const nlohmann::json>(
          next.text ? nlohmann::json::parse(*next.text, nullptr, false) : nlohmann::json());
    }
    // Callbacks are copied out and run without the lock, so they may call `listen` or `unlisten`
    // themselves. The set is taken when the event is handled, not when it was emitted: a listener
    // added in between hears it too.
    std::vector<EventCallback> callbacks;
    {
      std::lock_guard lock(hub->listeners_mutex_);
      for (auto& [id, entry] : hub->listeners_) {
        if (entry.first == next.name)
          callbacks.push_back(entry.second);
      }
    }
    for (auto& callback : callbacks) {
      // An exception leaving a thread's function would end the process through `std::terminate`,
      // so it is caught here and passed on with a description.
      try {
        callback(*next.payload);
      } catch (...) {
        report_fatal(describe_escape(std::current_exception(), std::source_location::current()));
      }
    }
  }
}

// The name is read before the invocation is moved into the lambda. This `prepare` cannot come back
// empty; it returns a copy of the invocation it holds.
void AppCore::dispatch(Invocation invocation) {
  std::string name = invocation.name();
  dispatch_prepared(std::move(name),
                    [invocation = std::move(invocation)]() -> std::optional<Invocation> { return invocation; });
}

// `name` alone decides the call's place in the gate, so the gate is settled on the calling thread
// while `prepare` is left to the worker. If `prepare` returns nothing, the call ends there and the
// hook is not asked.
void AppCore::dispatch_prepared(std::string name, std::function<std::optional<Invocation>()> prepare) {
  std::shared_ptr<const CommandHook> hook;
  {
    // Takes a reference for this call, so `shutdown` can reset `hook_` meanwhile without
    // destroying a function that is still in use.
    std::lock_guard lock(hook_mutex_);
    hook = hook_;
  }
  // Where the call stands to a data reset is decided here, in the order the calls came, not when a worker starts.
  enum class Gate { none, reset, after_reset };
  Gate gate = Gate::none;
  {
    // Take calls A, R and B, where R is a reset command. A makes `running` 1, R makes `pending` 1,
    // and B is marked `after_reset`. Inside R, `begin_data_reset` waits for A to finish, and B
    // waits until `pending` is 0 again. R is not counted in `running`, or it would wait for itself
    // until the time limit.
    std::lock_guard lock(reset_.mutex);
    if (std::find(reset_.names.begin(), reset_.names.end(), name) != reset_.names.end()) {
      gate = Gate::reset;
      ++reset_.pending;
    } else if (reset_.pending > 0 || reset_.going_down) {
      gate = Gate::after_reset;
    } else {
      ++reset_.running;
    }
  }
  // Every call gets a worker of the elastic pool, so a slow synchronous command never delays another call.
  spawn_task(
      [weak = weak_from_this(), hook = std::move(hook), prepare = std::move(prepare),
       gate](const CancellationToken&) mutable {
        // Held for the call only: the task's body keeps no owner of the core once it has run.
        auto self = weak.lock();
        if (!self)
          return;
        auto& reset = self->reset_;
        // Tells the guard below whether this call is in `running`. A call behind a reset starts
        // uncounted and sets it later, so one that is rejected does not lower a count it never
        // raised; the guard holds it by reference to see the change.
        bool counted = gate == Gate::none;
        // However the call ends, the gate hears of it.
        struct Ended {
          AppCore& core;
          Gate gate;
          bool& counted;
          // Locals are destroyed in reverse order, so this runs while `self` still holds the core.
          ~Ended() {
            std::lock_guard lock(core.reset_.mutex);
            if (gate == Gate::reset) {
              --core.reset_.pending;
              // A reset that asked for a restart or exit leaves the gate closed for good: waiting
              // calls are rejected, because the process is about to end. Otherwise `started` falls
              // back to false and they go on.
              if (core.restart_.load() || core.exit_requested_.load())
                core.reset_.going_down = true;
              core.reset_.started.store(core.reset_.going_down);
            } else if (counted) {
              --core.reset_.running;
            }
            // Waiters with different conditions share this variable, one for `running` and others
            // for `pending`, so waking a single one could pick a thread that cannot proceed.
            core.reset_.changed.notify_all();
          }
        } ended{*self, gate, counted};

        std::optional<Invocation> invocation = prepare();
        // Frees what the closure captured now, rather than holding it through the wait and the
        // command.
        prepare = nullptr;
        if (!invocation)
          return;
        if (gate == Gate::after_reset) {
          std::unique_lock lock(reset.mutex);
          // This wait occupies the worker until the resets ahead have ended or the application is
          // going down.
          reset.changed.wait(lock, [&] { return reset.pending == 0 || reset.going_down; });
          if (reset.going_down) {
            // Released first, so that the answer is not sent while other calls are blocked on the
            // reset mutex.
            lock.unlock();
            invocation->reject(std::string(kRestartingAfterResetText));
            return;
          }
          // From here on the call counts as running, so a reset that arrives later waits for it in
          // turn.
          ++reset.running;
          counted = true;
        }
        // The hook gets a copy, since the original is needed for the rejection below. The call
        // counts as running until the hook returns; work that the command leaves to finish later
        // is not waited for by a reset.
        bool taken = hook && (*hook)(*invocation);
        if (!taken)
          invocation->reject(fmt::format("Command {} not found", invocation->name()));
      },
      {}, false);
}

// Replaces the whole list. Calls already dispatched keep the place they were given under the old
// one.
void AppCore::set_reset_commands(std::vector<std::string> names) {
  std::lock_guard lock(reset_.mutex);
  reset_.names = std::move(names);
}

bool AppCore::is_reset_command(std::string_view name) const {
  std::lock_guard lock(reset_.mutex);
  return std::find(reset_.names.begin(), reset_.names.end(), name) != reset_.names.end();
}

bool AppCore::data_reset_pending() const {
  std::lock_guard lock(reset_.mutex);
  return reset_.pending > 0 || reset_.going_down;
}

// Returns true when the application is going down and the caller should not carry on. A reset
// command must not call this, because its own call stays in `pending` until it ends.
bool AppCore::wait_data_reset() {
  std::unique_lock lock(reset_.mutex);
  reset_.changed.wait(lock, [&] { return reset_.pending == 0 || reset_.going_down; });
  return reset_.going_down;
}

bool AppCore::data_reset_started() const {
  return reset_.started.load();
}

// Meant for use inside a reset command, since the end of such a call is what updates `started`
// again. The wait's result is not looked at: after the limit the reset goes ahead even if earlier
// calls are still running.
void AppCore::begin_data_reset() {
  std::unique_lock lock(reset_.mutex);
  reset_.changed.wait_for(lock, kResetWaitLimit, [&] { return reset_.running == 0; });
  reset_.started.store(true);
}

TaskHandle AppCore::spawn_task(TaskBody body, SpawnOptions options, bool dedicated) {
  // Without a token of its own, a task gets a child of the core's token and is cancelled at exit.
  // A task given its own token is not cancelled that way, though `end_tasks` still waits for it.
  if (!options.token)
    options.token = tasks_token_.child();
  TaskHandle task = dedicated ? Runtime::global().spawn_dedicated(std::move(body), std::move(options))
                              : Runtime::global().spawn(std::move(body), std::move(options));
  std::lock_guard lock(tasks_mutex_);
  // Finished tasks are cleared out at each spawn, so the list does not grow with every command
  // call.
  std::erase_if(tasks_, [](const TaskHandle& kept) { return kept.finished(); });
  tasks_.push_back(task);
  return task;
}

void AppCore::end_tasks() {
  tasks_token_.cancel();
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    // The list is swapped out so that the waiting below does not hold `tasks_mutex_`, which
    // `spawn_task` needs. Tasks added after this point are not waited for.
    tasks.swap(tasks_);
  }
  // A task that ignores its token (a call blocked on a peer) cannot hold the exit for long; past the limit it is
  // left running, as before.
  const auto deadline = std::chrono::steady_clock::now() + kTasksEndLimit;
  // All tasks share one deadline: if the first takes 3 of the 5 seconds, the rest have 2 between
  // them. A wait that times out has used up the limit, so the remaining tasks are not tried.
  for (const auto& task : tasks) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || !task.wait_for(deadline - now))
      return;
  }
}

// For a destroyed window the label is removed before the handlers run, so they already see the
// list without it. During teardown nothing is reported, which keeps the dropped windows from
// reaching the handlers.
void AppCore::report_window_event(const std::string& label, WindowEventKind kind) {
  if (tearing_down_)
    return;
  if (kind == WindowEventKind::destroyed) {
    std::lock_guard lock(windows_mutex_);
    std::erase(windows_, label);
  }
  AppHandle app = handle();
  WindowEvent event{label, kind};
  for (auto& handler : window_handlers_) {
    if (handler)
      handler(app, event);
  }
  // Tested after the handlers, so a handler that creates a new window in response keeps the
  // application alive: its label is listed at once. No code is passed, which the exit events show
  // as an empty value.
  if (kind == WindowEventKind::destroyed && windows().empty())
    begin_exit(std::nullopt);
}

void AppCore::report_menu_event(const std::string& id) {
  if (menu_handler_)
    menu_handler_(handle(), MenuEvent{id});
}

void AppCore::exit(std::optional<int> code) {
  // Set right away, before the queued exit runs, so that a reset command ending in between is seen
  // as taking the application down.
  exit_requested_.store(true);
  // Always queued, also on the main thread: an exit asked for during set-up or inside a handler starts
  // once that code has returned.
  backend_->post_main([self = shared_from_this(), code] { self->begin_exit(code); });
}

void AppCore::request_restart() {
  // Set before the exit is queued, because `run` reads it after the loop has ended.
  restart_.store(true);
  exit(0);
}

// Takes effect once, and the first code wins: after exit(3), a later exit(0) changes nothing.
// Setting `exiting_` before the handlers also stops re-entry if one of them destroys the last
// window. `exit_requested` is raised while the windows still exist, `exit` after they are gone,
// and the loop is told to quit last.
void AppCore::begin_exit(std::optional<int> code) {
  if (exiting_)
    return;
  exiting_ = true;
  exit_code_ = code.value_or(0);
  // The monitors and start-up tasks stop first, so none starts work on what the exit handlers are closing.
  tasks_token_.cancel();
  run_event(RunEvent{RunEventKind::exit_requested, code});
  tearing_down_ = true;
  backend_->drop_all_windows();
  {
    std::lock_guard lock(windows_mutex_);
    windows_.clear();
  }
  run_event(RunEvent{RunEventKind::exit, code});
  backend_->quit_loop();
}

void AppCore::run_event(RunEvent event) {
  if (run_handler_)
    run_handler_(handle(), event);
}

} // namespace detail

// AppHandle: every member forwards to the core.

const AppInfo& AppHandle::info() const {
  // The forwarding members do not test `core_`, so a handle that may be empty has to be checked
  // before it is used.
  return core_->info();
}
bool AppHandle::put_state(std::type_index type, std::shared_ptr<void> object) const {
  return core_->put_state(type, std::move(object));
}
std::shared_ptr<void> AppHandle::get_state(std::type_index type) const {
  return core_->get_state(type);
}
std::vector<std::string> AppHandle::windows() const {
  return core_->windows();
}
bool AppHandle::window_exists(std::string_view label) const {
  return core_->window_exists(label);
}
Result<void> AppHandle::create_window(WindowConfig config) const {
  return core_->create_window(std::move(config));
}
Result<void> AppHandle::close_window(std::string_view label) const {
  return core_->close_window(label);
}
Result<void> AppHandle::destroy_window(std::string_view label) const {
  return core_->destroy_window(label);
}
Result<void> AppHandle::set_title(std::string_view label, std::string title) const {
  return core_->set_title(label, std::move(title));
}
Result<void> AppHandle::set_background_color(std::string_view label, Rgba color) const {
  return core_->set_background_color(label, color);
}
Result<void> AppHandle::set_theme(std::string_view label, WindowTheme theme) const {
  return core_->set_theme(label, theme);
}
Result<void> AppHandle::focus_window(std::string_view label, std::string startup_id) const {
  return core_->focus_window(label, std::move(startup_id));
}
void AppHandle::run_on_main(std::function<void()> work) const {
  core_->run_on_main(std::move(work));
}
Result<void> AppHandle::set_menu_bar(MenuBar bar) const {
  return core_->set_menu_bar(std::move(bar));
}
std::optional<MenuBar> AppHandle::menu_bar() const {
  return core_->menu_bar();
}
void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  core_->emit(event, payload);
}
void AppHandle::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const {
  core_->emit_to(label, event, payload);
}
// Moves the text into shared storage, so windows and the listener thread use one buffer.
// `emit_shared_text` takes a buffer that is already shared and saves even this step.
void AppHandle::emit_text(std::string_view event, std::string json_text) const {
  core_->emit_text(event, std::make_shared<const std::string>(std::move(json_text)));
}
void AppHandle::emit_to_text(std::string_view label, std::string_view event, std::string json_text) const {
  core_->emit_to_text(label, event, std::make_shared<const std::string>(std::move(json_text)));
}
void AppHandle::emit_shared_text(std::string_view event, std::shared_ptr<const std::string> json_text) const {
  core_->emit_text(event, std::move(json_text));
}
void AppHandle::emit_to_shared_text(std::string_view label, std::string_view event,
                                    std::shared_ptr<const std::string> json_text) const {
  core_->emit_to_text(label, event, std::move(json_text));
}
ListenerId AppHandle::listen(std::string event, EventCallback callback) const {
  return core_->listen(std::move(event), std::move(callback));
}
void AppHandle::unlisten(ListenerId id) const {
  core_->unlisten(id);
}
// Dialogs, notifications and `open` go straight to the backend on the calling thread, without
// passing through `run_on_main`.
std::optional<std::filesystem::path> AppHandle::save_dialog(const SaveDialogOptions& options) const {
  return core_->backend().save_dialog(options);
}
Result<std::optional<std::filesystem::path>> AppHandle::folder_dialog(const FolderDialogOptions& options) const {
  return core_->backend().folder_dialog(options);
}
Result<void> AppHandle::notify(std::string_view title, std::string_view body) const {
  return core_->backend().notify(std::string(title), std::string(body));
}
Result<void> AppHandle::open(std::string_view target) const {
  return core_->backend().open(std::string(target));
}
void AppHandle::exit(int code) const {
  core_->exit(code);
}
void AppHandle::request_restart() const {
  core_->request_restart();
}
bool AppHandle::restart_requested() const {
  return core_->restart_requested();
}
void set_reset_commands(const AppHandle& app, std::vector<std::string> names) {
  app.core()->set_reset_commands(std::move(names));
}
// Does nothing for an empty handle, unlike `set_reset_commands`, which requires a real one.
void begin_data_reset(const AppHandle& app) {
  if (app)
    app.core()->begin_data_reset();
}
// The folders come from the process-wide paths, not from the core, so these two also work on an
// empty handle.
std::optional<std::filesystem::path> AppHandle::data_folder() const {
  return paths::data_folder();
}
std::optional<std::filesystem::path> AppHandle::log_folder() const {
  return paths::log_folder();
}

// Builder and App.

Builder& Builder::info(AppInfo info) {
  info_ = std::move(info);
  return *this;
}
Builder& Builder::window(WindowConfig config) {
  windows_.push_back(std::move(config));
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_handlers_.push_back(std::move(handler));
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
  menu_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::on_run_event(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}
Builder& Builder::command_hook(CommandHook hook) {
  hook_ = std::move(hook);
  return *this;
}
Builder& Builder::restart_by_exec(bool enabled) {
  restart_by_exec_ = enabled;
  return *this;
}

App Builder::build(std::shared_ptr<Backend> backend) {
  // The values are positional and must follow the field order of `Config`. They are moved out, so
  // a Builder should not be used for a second `build` without being filled again.
  detail::AppCore::Config config{std::move(info_),         std::move(windows_),     std::move(window_handlers_),
                                 std::move(menu_handler_), std::move(run_handler_), std::move(setup_),
                                 std::move(hook_),         restart_by_exec_};
  return App(std::make_shared<detail::AppCore>(std::move(config), std::move(backend)));
}

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
// The old core is shut down explicitly, because queued main-thread work may still own it and delay
// its destructor. Without the self-check, assigning an App to itself would shut down the core it
// goes on using.
App& App::operator=(App&& other) noexcept {
  if (this != &other) {
    if (core_)
      core_->shutdown();
    core_ = std::move(other.core_);
  }
  return *this;
}
// An App that was moved from has no core and nothing to shut down.
App::~App() {
  if (core_)
    core_->shutdown();
}

AppHandle App::handle() const {
  return core_->handle();
}
Result<int> App::run() {
  return core_->run();
}

// Without an application, the task goes to the global runtime and is unknown to any core: it is
// neither cancelled at exit nor waited for in `end_tasks`. The same holds for
// `spawn_dedicated_task`.
TaskHandle spawn_task(const AppHandle& app, TaskBody body, SpawnOptions options) {
  if (!app)
    return Runtime::global().spawn(std::move(body), std::move(options));
  return app.core()->spawn_task(std::move(body), std::move(options), false);
}

TaskHandle spawn_dedicated_task(const AppHandle& app, TaskBody body, SpawnOptions options) {
  if (!app)
    return Runtime::global().spawn_dedicated(std::move(body), std::move(options));
  return app.core()->spawn_task(std::move(body), std::move(options), true);
}

} // namespace morvane::shell
