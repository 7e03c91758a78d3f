#pragma once

// The end of one run's events. Once a run's end has gone out ("complete", "error" or "aborted"), nothing more of that
// run goes out: what it sends while it winds down (pieces of an answer already read, a snapshot of its ticker) is
// dropped. Sending and ending take the same lock, so an event either goes out before the end or not at all.
//
// That lock is also what an abort takes to send the run's end, and what the HTTP client's I/O thread takes when it
// hands a run's pieces on: so a send never waits for room in the output under it. The wait comes first, outside the
// lock (cut short when the run is cancelled), and the send under the lock queues without waiting.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/cancellation.hpp"
#include "core/output_backlog.hpp"

namespace morvane {

class EventGate {
public:
  // How long a stopped run may take to wind down before its end is sent all the same: a cancelled run leaves at its
  // next blocking point, which every wait checks.
  static constexpr std::chrono::milliseconds kWindDown{5000};

  enum class Ending { finished, failed };

  EventGate() = default;
  // `run` is the run's cancellation: a cancelled run's senders no longer wait for room in the output.
  explicit EventGate(CancellationToken run) : run_(std::move(run)) {}

  // Runs `send` (one event of the run) unless the run's end went out; false when it was dropped.
  template <class Send> bool pass(Send&& send) {
    OutputBacklog::wait_for_room(run_);
    std::lock_guard lock(mutex_);
    if (ended_)
      return false;
    const OutputBacklog::NoWait no_wait;
    send();
    return true;
  }

  // Runs `send` (the run's end event) and closes the gate, unless an end went out before. After a failure only a
  // further report of it (the task's own "Workflow failed" after the loop's error) still goes out.
  template <class Send> bool end(Ending ending, Send&& send) {
    OutputBacklog::wait_for_room(run_);
    std::lock_guard lock(mutex_);
    if (ended_ && !(failed_ && ending == Ending::failed))
      return false;
    const OutputBacklog::NoWait no_wait;
    send();
    ended_ = true;
    failed_ = ending == Ending::failed;
    return true;
  }

  // The end of a run stopped from outside: its task is left to wind down first, for at most `limit`, so that what it
  // sends on its way out (the diagnostics of its request) goes before the end and nothing of it after.
  template <class Send> bool end_when_finished(std::chrono::milliseconds limit, Ending ending, Send&& send) {
    (void)wait_finished(limit);
    return end(ending, std::forward<Send>(send));
  }

  // Whether the run's end has gone out. The end is sent under the same lock, so whoever heard it finds this true.
  // The record of running chats asks under its own lock (providers::RunningChats: its lock, then the gate's); a gate
  // never takes another lock while it holds its own.
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // The run's task is over: whatever it sent on its way out has gone through the gate.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    finished_changed_.notify_all();
  }

  // Waits for `finish`, at most `limit`; false when the task was still going.
  bool wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return finished_changed_.wait_for(lock, limit, [this] { return finished_; });
  }

private:
  CancellationToken run_ = never_cancelled();
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  bool ended_ = false;
  bool failed_ = false;
  bool finished_ = false;
};

} // namespace morvane
