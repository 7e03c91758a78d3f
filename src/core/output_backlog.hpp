#pragma once

#include <atomic>

namespace morvane {

// The program's output to its reader, as seen by threads that must never wait for that reader: the HTTP client's
// I/O thread reads streamed answers for their runs, and one run whose output is not read may not hold up every
// other transfer. Such a thread leaves the work to the run's own thread while the output is backed up, and does not
// wait itself when its work fills it (the output then holds at most that work beyond its bound).
class OutputBacklog {
public:
  // Whether an emitter would now wait for the output's reader. Set and cleared by the output's writer.
  static bool full() { return full_.load(std::memory_order_relaxed); }
  static void set_full(bool full) { full_.store(full, std::memory_order_relaxed); }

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

private:
  static inline std::atomic<bool> full_{false};
  static inline thread_local bool no_wait_ = false;
};

} // namespace morvane
