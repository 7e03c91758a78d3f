#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/error.hpp"

namespace morvane::watcher {

// A file-system watcher (inotify) that gathers changes into batches: the first change after a quiet spell opens
// a batch, which is delivered `debounce` later with every distinct path changed meanwhile, in the order they first
// changed. The kind of change is not reported. Batches are delivered on the watcher's own thread; dropping the
// watcher stops it (a batch being delivered finishes first).
class DebouncedWatcher {
public:
  using Batch = std::vector<std::filesystem::path>;
  // Receives each batch, or an error when the watcher lost events (its kernel queue overflowed).
  using Handler = std::function<void(Result<Batch>)>;

  // Fails with the system's reason when the watcher cannot be made.
  static Result<std::unique_ptr<DebouncedWatcher>> create(std::chrono::milliseconds debounce, Handler handler);

  ~DebouncedWatcher();
  DebouncedWatcher(const DebouncedWatcher&) = delete;
  DebouncedWatcher& operator=(const DebouncedWatcher&) = delete;

  // Watches `folder`; recursively also every folder below it, including folders made later.
  Result<void> watch(const std::filesystem::path& folder, bool recursive);

  struct Impl;

private:
  explicit DebouncedWatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

} // namespace morvane::watcher
