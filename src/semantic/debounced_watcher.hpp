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
  // Told once, after the batch open at that moment, when a folder given to `watch` is itself gone (deleted, moved
  // away, unmounted): the watcher then watches nothing more and reports nothing more.
  using Lost = std::function<void()>;

  // Fails with the system's reason when the watcher cannot be made.
  static Result<std::unique_ptr<DebouncedWatcher>> create(std::chrono::milliseconds debounce, Handler handler,
                                                          Lost lost = {});

  // False once a folder given to `watch` is gone, or the watcher stopped reading events.
  bool alive() const;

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
