#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/cancellation.hpp"

namespace morvane {

// The program's output to its reader, as seen by threads that must never wait for that reader: the HTTP client's
// I/O thread reads streamed answers for their runs, and one run whose output is not read may not hold up every
// other transfer. Such a thread leaves the work to the run's own thread while the output is backed up, and does not
// wait itself when its work fills it (the output then holds at most that work beyond its bound).
//
// The rule for every other sender: a wait for room happens before any lock is taken (`wait_for_room`), and what is
// sent under a lock is sent with `NoWait`. A sender that waited while holding a lock would stop whoever else takes
// that lock (the I/O thread, an abort) until the reader reads again.
class OutputBacklog {
public:
  // Whether an emitter would now wait for the output's reader. Set and cleared by the output's writer.
  static bool full() { return full_.load(std::memory_order_relaxed); }
  static void set_full(bool full) {
    if (full) {
      full_.store(true, std::memory_order_relaxed);
      return;
    }
    if (!full_.exchange(false, std::memory_order_relaxed))
      return;
    // Taken so that a waiter that saw the output full is already waiting when it is woken.
    { const std::lock_guard lock(room_mutex_); }
    room_.notify_all();
  }

  // While one lives on a thread, that thread's emitters do not wait for room in the output.
  class NoWait {
  public:
    NoWait() : saved_(no_wait_) { no_wait_ = true; }
    ~NoWait() { no_wait_ = saved_; }
    NoWait(const NoWait&) = delete;
    NoWait& operator=(const NoWait&) = delete;

  private:
    bool saved_;
  };
  static bool may_wait() { return !no_wait_; }

  // Waits until the output has room again, or `token` is cancelled (a stopped run sends its last events past the
  // bound instead of waiting for a reader that may never come). Returns at once on a thread that may not wait.
  static void wait_for_room(const CancellationToken& token) {
    if (!may_wait() || !full() || token.cancelled())
      return;
    auto wake = token.on_cancel([] {
      { const std::lock_guard lock(room_mutex_); }
      room_.notify_all();
    });
    std::unique_lock lock(room_mutex_);
    room_.wait(lock, [&] { return !full() || token.cancelled(); });
  }

private:
  static inline std::atomic<bool> full_{false};
  static inline thread_local bool no_wait_ = false;
  static inline std::mutex room_mutex_;
  static inline std::condition_variable room_;
};

} // namespace morvane
