#pragma once

// The queue through which every (re)indexing of a workspace file runs, whoever asks for it (a workspace watcher, the
// indexing of a whole workspace):
// - one run per file at a time: a file is queued once however often it changes while it waits, and a change that
//   comes while the file is being indexed cancels that run (it stores nothing) and queues the file again;
// - a bounded pool of workers, about one per core, takes the files in the order they were queued;
// - a run that fails for a reason that may pass (the embedding server does not answer, the database is busy) keeps
//   its file in the queue for another try after a growing pause, logged, and counted in the workspace's status; a
//   failure of the embedding server also holds every other file back until that pause is over, so that a server
//   that is down is asked once per pause, not once per file.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cancellation.hpp"

namespace morvane::watcher {

// How a run ended, as the queue needs to know it.
struct RunEnd {
  enum class Kind {
    done,       // indexed, removed, unchanged, or failed in a way another try would not mend
    superseded, // the file changed while it was read or indexed: it runs again
    retry,      // failed for a reason that may pass: it runs again after a pause
  };
  Kind kind = Kind::done;
  // For `retry`: why, as the status says it ("the embedding server does not answer").
  std::string reason;
  // For `retry`: the embedding server failed, so every file waits.
  bool embedder = false;
};

// The files of one workspace kept for another try, and why the last of them failed.
struct WaitingFiles {
  std::string workspace;
  std::size_t waiting = 0;
  std::string reason;
  friend bool operator==(const WaitingFiles&, const WaitingFiles&) = default;
};

class IndexQueue : public std::enable_shared_from_this<IndexQueue> {
public:
  // One run of a file: brings the file's rows in step with the disk. `superseded` tells it that a newer change has
  // come, so what it read is not to be stored.
  using Run = std::function<RunEnd(const CancellationToken& token, const std::function<bool()>& superseded)>;

  // At most `workers` runs at once (0: one per usable core, at least 2).
  explicit IndexQueue(unsigned workers = 0);

  // Tells `listener` each time a workspace's count of files waiting for another try changes (called without the
  // queue's lock held, on the thread that changed it).
  void listen(std::function<void(const WaitingFiles&)> listener);

  // Queues the file `relative` of `workspace` (its key) for `run`, unless it waits already; a run of it going on now
  // is cancelled and the file runs again after it.
  void enqueue(const std::string& workspace, const std::string& relative, Run run);

  // Runs `run` for the file now, on the calling thread, once no other run of it goes on; a queued run of it is
  // taken off the queue, since this one reads the file as it is now. A run that ends `superseded` or `retry` leaves
  // the file queued (with `again` as its run); the end is answered all the same.
  RunEnd run_now(const std::string& workspace, const std::string& relative, const Run& run, const Run& again,
                 const CancellationToken& token);

  // The workspaces with files waiting for another try.
  std::vector<WaitingFiles> waiting() const;

  // Files queued or running now (for tests and benchmarks).
  std::size_t pending() const;
  // The most runs that went on at once so far.
  std::size_t peak_runs() const;

  // Cancels every run and drops every queued file; nothing is taken afterwards.
  void stop();
  // Waits until no worker runs (after `stop`, or once the queue is empty); false when `limit` passes first.
  bool wait_idle(std::chrono::steady_clock::duration limit);

private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string workspace;
    std::string relative;
    Run run;
    bool queued = false;
    bool running = false;
    bool again = false;
    CancellationToken token;
    unsigned failures = 0;
    Clock::time_point not_before{};
  };

  void work();
  // Starts workers for the files that may run now, or a timer for the first that may run later. Lock held.
  void wake(std::unique_lock<std::mutex>& lock);
  // Books the end of a run of `key`. Lock held.
  void finish(const std::string& key, const RunEnd& end);
  // Erases an entry, keeping `waiting_` in step. Lock held.
  void drop(std::map<std::string, Entry>::iterator entry);
  // The waiting counts that changed since they were last told; lock held.
  std::vector<WaitingFiles> changed_counts();
  void tell(const std::vector<WaitingFiles>& changed);

  unsigned workers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;
  std::deque<std::string> order_;
  unsigned running_workers_ = 0;
  std::size_t runs_ = 0;
  std::size_t peak_runs_ = 0;
  bool stopped_ = false;
  // The embedding server failed: nothing is taken before this time. The pause grows with each failure in a row.
  Clock::time_point hold_until_{};
  unsigned embedder_failures_ = 0;
  CancellationToken timer_;
  Clock::time_point timer_at_ = Clock::time_point::max();
  // The files kept for another try, by workspace, with the reason of the latest failure: kept as entries fail and
  // go, since recounting every entry after each run made a mass change cost the square of its files.
  struct Waiting {
    std::size_t waiting = 0;
    std::string reason;
  };
  std::map<std::string, Waiting> waiting_;
  std::map<std::string, WaitingFiles> told_;
  std::function<void(const WaitingFiles&)> listener_;
  // Held while the listener is told (before `mutex_`, never after it): tellings take turns. `sent_`: what the
  // listener was last told of each workspace with files waiting.
  std::mutex telling_;
  std::map<std::string, WaitingFiles> sent_;
};

} // namespace morvane::watcher
