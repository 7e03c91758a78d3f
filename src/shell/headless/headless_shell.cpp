/*
 * Runs the application without a display: windows are kept as records, and messages, notifications
 * and opened targets are collected for a caller to read back. Calls go through one helper that
 * checks the application and the window, then hands the core an invocation with an answer slot.
 * Posted work waits in a queue that the loop drains in posting order until it is told to quit. The
 * queue has its own mutex, apart from the one over the records, and neither is held while the
 * core, a sink or posted work runs. `start` has to come first, since calls fail until the core is
 * known.
 */
#include "shell/headless/headless_shell.hpp"

#include <nlohmann/json.hpp>

#include "shell/app_core.hpp"

namespace morvane::shell::headless {

// The shell holds the core weakly, so the result is null before `start` and after the core is
// gone. Callers keep the returned pointer while they use it, which keeps the core alive for that
// long.
std::shared_ptr<detail::AppCore> HeadlessShell::core() const {
  return core_.lock();
}

namespace {

// A call from the interface of `window`, its invocation made by `make` from the handle, the name and the slot.
template <class Make>
Result<void> dispatch_call(const std::shared_ptr<detail::AppCore>& app, const std::string& window, std::string name,
                           std::function<void(Answer)> on_answer, Make make) {
  if (!app)
    return fail_text("the application has ended");
  if (!app->window_exists(window))
    return fail("window `{}` not found", window);
  // Made only after both checks: a slot dropped unanswered reports a failure to `on_answer`, so
  // making it earlier would give the caller an error result and an answer for the same call.
  // `name` is copied here because the next line moves it away.
  AnswerSlot slot(name, std::move(on_answer));
  app->dispatch(make(app->handle(), std::move(name), std::move(slot)));
  return {};
}

} // namespace

Result<void> HeadlessShell::call(const std::string& window, std::string name, nlohmann::json payload,
                                 std::function<void(Answer)> on_answer) {
  // The lambda may capture by reference because `dispatch_call` runs it before returning. The
  // payload is moved only there, once both checks have passed.
  return dispatch_call(
      core(), window, std::move(name), std::move(on_answer), [&](AppHandle app, std::string command, AnswerSlot slot) {
        return Invocation::make(std::move(app), std::move(command), window, std::move(payload), std::move(slot));
      });
}

Result<void> HeadlessShell::call_text(const std::string& window, std::string name, PayloadText payload,
                                      std::function<void(Answer)> on_answer) {
  return dispatch_call(
      core(), window, std::move(name), std::move(on_answer), [&](AppHandle app, std::string command, AnswerSlot slot) {
        return Invocation::make_text(std::move(app), std::move(command), window, std::move(payload), std::move(slot));
      });
}

Result<void> HeadlessShell::call_bytes(const std::string& window, std::string name, Bytes payload,
                                       std::function<void(Answer)> on_answer) {
  return dispatch_call(
      core(), window, std::move(name), std::move(on_answer), [&](AppHandle app, std::string command, AnswerSlot slot) {
        return Invocation::make_bytes(std::move(app), std::move(command), window, std::move(payload), std::move(slot));
      });
}

void HeadlessShell::emit_from_interface(const std::string& window, const std::string& event,
                                        const nlohmann::json& payload) {
  if (auto app = core())
    app->interface_emit(window, event, payload);
}

Result<void> HeadlessShell::click_check_item(const std::string& id) {
  auto app = core();
  if (!app)
    return fail_text("the application has ended");
  auto bar = app->menu_bar();
  if (bar) {
    // Only the main bar is searched, not `panel_menus`. The first check item with the id wins.
    for (auto& menu : bar->menus) {
      for (auto& entry : menu.items) {
        if (auto* item = std::get_if<CheckItem>(&entry); item && item->id() == id) {
          // The copied item shares its state with the one in the bar, so the flip shows there too.
          // The mark is read when the work runs, not when it is posted: two quick clicks on an
          // unchecked item go on, then off. It flips before the event is raised, so a listener
          // sees the new mark. Success means the click was queued; after `quit_loop` it is
          // dropped.
          post_main([app, item = *item] {
            item.set_checked(!item.checked());
            app->report_menu_event(item.id());
          });
          return {};
        }
      }
    }
  }
  return fail("no check item `{}` in the menu bar", id);
}

std::optional<WindowRecord> HeadlessShell::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end())
    return std::nullopt;
  return found->second;
}

std::vector<RecordedDelivery> HeadlessShell::take_deliveries() {
  std::lock_guard lock(mutex_);
  // Taking the list and emptying it happen under one lock, so no delivery is lost between the two
  // or returned twice.
  return std::exchange(deliveries_, {});
}

std::vector<Notification> HeadlessShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::string> HeadlessShell::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::string> HeadlessShell::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

void HeadlessShell::script_save_dialog(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  dialog_script_.push_back(std::move(answer));
}

void HeadlessShell::set_delivery_sink(Sink sink) {
  std::lock_guard lock(mutex_);
  // An empty function becomes a null pointer, which `deliver` takes as the sign to record. The
  // sink is shared so that a `deliver` already under way can finish with the old one after it is
  // replaced here.
  sink_ = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

Result<void> HeadlessShell::start(detail::AppCore& core) {
  core_ = core.shared_from_this();
  return {};
}

void HeadlessShell::run_loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(loop_mutex_);
      // The predicate covers work posted or a quit requested before the wait began, and wakeups
      // without cause.
      loop_wake_.wait(lock, [&] { return quit_ || !work_.empty(); });
      // Quitting is tested before the queue, so work still waiting at that point is never run.
      if (quit_)
        return;
      work = std::move(work_.front());
      work_.pop_front();
    }
    // Runs with the mutex released, so the work may itself call `post_main` or `quit_loop`; both
    // take `loop_mutex_` and would otherwise deadlock.
    work();
  }
}

void HeadlessShell::quit_loop() {
  {
    std::lock_guard lock(loop_mutex_);
    // Nothing sets this back to false: a later `run_loop` returns at once and `post_main` drops
    // what it is given.
    quit_ = true;
  }
  loop_wake_.notify_all();
}

void HeadlessShell::post_main(std::function<void()> work) {
  {
    std::lock_guard lock(loop_mutex_);
    if (quit_)
      return;
    work_.push_back(std::move(work));
  }
  loop_wake_.notify_one();
}

void HeadlessShell::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  // A label already in use gets a fresh record, which also clears its background and theme.
  windows_[config.label] = WindowRecord{config, std::nullopt, std::nullopt};
}

void HeadlessShell::close_window(const std::string& label) {
  auto app = core();
  if (!app || !window(label))
    return;
  // Reported while the record still exists. The window is then destroyed whatever the report led
  // to; if it was already destroyed meanwhile, `destroy_window` finds no record and reports
  // nothing more.
  app->report_window_event(label, WindowEventKind::close_requested);
  destroy_window(label);
}

void HeadlessShell::destroy_window(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    // The erase decides who reports: when two threads destroy the same window, one of them removes
    // the record and the other returns here.
    if (windows_.erase(label) == 0)
      return;
  }
  if (auto app = core())
    app->report_window_event(label, WindowEventKind::destroyed);
}

void HeadlessShell::drop_all_windows() {
  std::lock_guard lock(mutex_);
  // Unlike `destroy_window`, this raises no `destroyed` events.
  windows_.clear();
}

void HeadlessShell::set_title(const std::string& label, const std::string& title) {
  std::lock_guard lock(mutex_);
  // A label without a record is ignored, here and in the two setters below.
  if (auto found = windows_.find(label); found != windows_.end())
    found->second.config.title = title;
}

void HeadlessShell::set_background_color(const std::string& label, Rgba color) {
  std::lock_guard lock(mutex_);
  if (auto found = windows_.find(label); found != windows_.end())
    found->second.background = color;
}

void HeadlessShell::set_theme(const std::string& label, WindowTheme theme) {
  std::lock_guard lock(mutex_);
  if (auto found = windows_.find(label); found != windows_.end())
    found->second.theme = theme;
}

void HeadlessShell::focus_window(const std::string& label, const std::string&) {
  std::lock_guard lock(mutex_);
  // Repeated requests are each recorded, so a label can appear more than once.
  if (windows_.count(label) != 0)
    focused_.push_back(label);
}

void HeadlessShell::set_menu_bar(const MenuBar&) {
  // The core keeps the bar and its check items hold their own state; there is nothing to draw.
}

void HeadlessShell::deliver(const std::string& label, Delivery delivery) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
    if (!sink) {
      // Recorded under the same lock that found no sink, so a sink set meanwhile cannot split the
      // decision from the record. The label is not checked against the window records, and a
      // missing payload is stored as the JSON text `null`.
      deliveries_.push_back(RecordedDelivery{label, delivery.kind, delivery.event, delivery.channel,
                                             delivery.payload ? *delivery.payload : "null"});
      return;
    }
  }
  (*sink)(label, delivery);
}

std::optional<std::filesystem::path> HeadlessShell::save_dialog(const SaveDialogOptions&) {
  std::lock_guard lock(mutex_);
  // Each scripted answer serves one dialog, in the order scripted. A scripted nullopt and an empty
  // script look the same to the caller.
  if (dialog_script_.empty())
    return std::nullopt;
  auto answer = std::move(dialog_script_.front());
  dialog_script_.pop_front();
  return answer;
}

Result<std::optional<std::filesystem::path>> HeadlessShell::folder_dialog(const FolderDialogOptions&) {
  return fail_text("No folder dialog: the program runs without a window (--headless). Type the folder's path.");
}

Result<void> HeadlessShell::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back(Notification{title, body});
  return {};
}

Result<void> HeadlessShell::open(const std::string& target) {
  std::lock_guard lock(mutex_);
  opened_.push_back(target);
  return {};
}

} // namespace morvane::shell::headless
