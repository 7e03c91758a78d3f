#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace morvane {

// Thrown out of a blocking point when its task was cancelled, so destructors (guards that must still
// write their diagnostics) run on the way out. Cancellation is never a fatal error.
class Cancelled : public std::exception {
public:
  const char* what() const noexcept override { return "task cancelled"; }
};

class CancellationToken;

// Keeps a cancellation callback registered; leaving scope removes it. After `~CancelRegistration`
// returns, the callback is neither running nor going to run.
class CancelRegistration {
public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

private:
  friend class CancellationToken;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The abort handle of a task. Copies share one state; cancelling any copy cancels all, and every child
// made with `child()`. A default-made token is live and can be cancelled.
class CancellationToken {
public:
  CancellationToken();

  void cancel() const;
  bool cancelled() const noexcept;
  // Throws Cancelled when cancelled.
  void check() const;

  // Runs `callback` once when the token is cancelled (at once, on this thread, when it already is).
  // Callbacks run on the cancelling thread and must not block.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // A token that is cancelled with this one, and can also be cancelled on its own.
  CancellationToken child() const;

  // Sleeps for `duration`; throws Cancelled as soon as the token is cancelled.
  void sleep_for(std::chrono::steady_clock::duration duration) const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

  struct State;

private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A token nobody cancels, for callers outside any task.
const CancellationToken& never_cancelled();

} // namespace morvane
