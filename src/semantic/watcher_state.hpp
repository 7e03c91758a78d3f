#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/runtime.hpp"
#include "semantic/debounced_watcher.hpp"

namespace morvane::watcher {

// The workspaces' file watchers and their indexing tasks, by workspace path, each map in its own shared cell
// behind its own mutex (never both held). Application-wide state object, both maps empty at start.
struct WatcherState {
  struct Watchers {
    std::mutex mutex;
    // Dropping a watcher stops it.
    std::map<std::string, std::unique_ptr<DebouncedWatcher>> by_path;
  };
  struct Tasks {
    std::mutex mutex;
    std::map<std::string, TaskHandle> by_path;
  };
  std::shared_ptr<Watchers> watchers = std::make_shared<Watchers>();
  std::shared_ptr<Tasks> indexing_tasks = std::make_shared<Tasks>();
};

// The settings-folder watcher, or nothing. Application-wide state object, empty at start; set-up puts the watcher
// in, the main window's close request takes it out and drops it, which stops it.
struct UserSettingsWatcher {
  std::mutex mutex;
  std::unique_ptr<DebouncedWatcher> watcher;
};

} // namespace morvane::watcher
