#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "shell/invocation.hpp"
#include "shell/types.hpp"

namespace morvane::shell {

class Backend;

// Called on a worker thread (never the main thread) for every command call. Returns true when it takes the
// call and will answer it; false leaves it to the shell, which answers "Command <name> not found".
using CommandHook = std::function<bool(Invocation)>;
// Handlers of window, menu and run events run on the main thread and must return quickly.
using WindowEventHandler = std::function<void(const AppHandle&, const WindowEvent&)>;
using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;
// Runs once on the main thread after the configured windows exist; a failure ends start-up.
using SetupStep = std::function<Result<void>(const AppHandle&)>;

class App;

class Builder {
public:
  Builder& info(AppInfo info);
  // A window created at start, before the set-up step; in the order given.
  Builder& window(WindowConfig config);
  // Several; every event of every window goes to each, in the order registered.
  Builder& on_window_event(WindowEventHandler handler);
  // One; a later call replaces the earlier handler.
  Builder& on_menu_event(MenuEventHandler handler);
  Builder& on_run_event(RunEventHandler handler);
  Builder& setup(SetupStep step);
  Builder& command_hook(CommandHook hook);
  // When false, a requested restart only ends the loop (the flag stays readable); for tests.
  Builder& restart_by_exec(bool enabled);

  App build(std::shared_ptr<Backend> backend);

private:
  friend class App;
  AppInfo info_;
  std::vector<WindowConfig> windows_;
  std::vector<WindowEventHandler> window_handlers_;
  MenuEventHandler menu_handler_;
  RunEventHandler run_handler_;
  SetupStep setup_;
  CommandHook hook_;
  bool restart_by_exec_ = true;
};

// The application: owns the shell until it ends.
class App {
public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle handle() const;

  // Runs the event loop on the calling thread, which becomes the main thread: creates the configured
  // windows, runs the set-up step, reports ready, and returns the exit code once the loop has ended.
  // A set-up failure ends start-up and comes back as the error (no exit events are raised). When a restart
  // was requested (and restarting by exec is on), the process starts itself again instead of returning.
  Result<int> run();

private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppCore> core);
  std::shared_ptr<detail::AppCore> core_;
};

// Replaces the process with a new run of the same program and arguments (/proc/self/exe, the arguments of
// /proc/self/cmdline). Every descriptor above standard error is closed for the new run except `keep_fd`. Returns
// only on failure, with its text.
Error restart_process(std::optional<int> keep_fd = std::nullopt);

} // namespace morvane::shell
