#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/cancellation.hpp"
#include "semantic/debounced_watcher.hpp"
#include "semantic/index_queue.hpp"

namespace morvane::watcher {

// The workspaces' file watchers, by workspace path, behind their own mutex, and the queue through which every file of
// every workspace is (re)indexed, which guards its own state (the two are never locked together). Application-wide
// state object, both empty at start.
struct WatcherState {
  struct Watchers {
    std::mutex mutex;
    // Dropping a watcher stops it.
    std::map<std::string, std::unique_ptr<DebouncedWatcher>> by_path;
    // Workspaces whose folder went while watched, by path: the pending look for the folder's return (cancelling it
    // stops the looking). Such a workspace is watched again, and scanned, once its folder is back.
    std::map<std::string, CancellationToken> missing;
  };
  std::shared_ptr<Watchers> watchers = std::make_shared<Watchers>();
  std::shared_ptr<IndexQueue> indexing_tasks = std::make_shared<IndexQueue>();
};

// The settings-folder watcher, or nothing. Application-wide state object, empty at start; set-up puts the watcher
// in, the main window's close request takes it out and drops it, which stops it.
struct UserSettingsWatcher {
  std::mutex mutex;
  std::unique_ptr<DebouncedWatcher> watcher;
};

} // namespace morvane::watcher
