#include "core/cancellation.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace morvane {

struct CancellationToken::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  std::atomic<bool> flag{false};
  // Callbacks by registration; a callback that is running is marked so its deregistration can wait.
  struct Entry {
    std::function<void()> callback;
    bool removed = false;
  };
  std::list<std::shared_ptr<Entry>> callbacks;
  std::thread::id cancelling_thread;
  bool running_callbacks = false;
  std::condition_variable callbacks_done;
};

struct CancelRegistration::Impl {
  std::weak_ptr<CancellationToken::State> state;
  std::shared_ptr<CancellationToken::State::Entry> entry;
};

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept : impl_(std::move(other.impl_)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    CancelRegistration dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() {
  if (!impl_)
    return;
  auto state = impl_->state.lock();
  if (!state)
    return;
  std::unique_lock lock(state->mutex);
  impl_->entry->removed = true;
  state->callbacks.remove(impl_->entry);
  // A callback of ours may be running on the cancelling thread: wait for it, unless we are that thread
  // (a callback that drops its own registration).
  if (state->running_callbacks && state->cancelling_thread != std::this_thread::get_id()) {
    state->callbacks_done.wait(lock, [&] { return !state->running_callbacks; });
  }
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::list<std::shared_ptr<State::Entry>> to_run;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled)
      return;
    state_->cancelled = true;
    state_->flag.store(true, std::memory_order_release);
    to_run.swap(state_->callbacks);
    state_->running_callbacks = true;
    state_->cancelling_thread = std::this_thread::get_id();
  }
  state_->changed.notify_all();
  for (auto& entry : to_run) {
    {
      std::lock_guard lock(state_->mutex);
      if (entry->removed)
        continue;
    }
    entry->callback();
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->running_callbacks = false;
  }
  state_->callbacks_done.notify_all();
}

bool CancellationToken::cancelled() const noexcept {
  return state_->flag.load(std::memory_order_acquire);
}

void CancellationToken::check() const {
  if (cancelled())
    throw Cancelled();
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  CancelRegistration registration;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      auto entry = std::make_shared<State::Entry>();
      entry->callback = std::move(callback);
      state_->callbacks.push_back(entry);
      registration.impl_ = std::make_shared<CancelRegistration::Impl>();
      registration.impl_->state = state_;
      registration.impl_->entry = std::move(entry);
      return registration;
    }
  }
  callback();
  return registration;
}

CancellationToken CancellationToken::child() const {
  CancellationToken result;
  // The parent keeps only a weak link to the child's state, so a finished child is not kept alive.
  std::weak_ptr<State> weak_child = result.state_;
  auto registration = on_cancel([weak_child] {
    if (auto state = weak_child.lock())
      CancellationToken(state).cancel();
  });
  // The registration lives as long as the child's state; a parent never outlives its registrations' need. The
  // child keeps its parent's state too: a parent dropped by everyone else (a task that has ended) still passes a
  // cancellation from further up on to the child.
  auto holder = std::make_shared<CancelRegistration>(std::move(registration));
  auto entry = std::make_shared<State::Entry>();
  entry->callback = [holder, parent = state_] {};
  std::lock_guard lock(result.state_->mutex);
  // Kept as an inert callback of the child so the parent's registration dies with the child.
  result.state_->callbacks.push_back(entry);
  return result;
}

void CancellationToken::sleep_for(std::chrono::steady_clock::duration duration) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, duration, [&] { return state_->cancelled; });
  if (state_->cancelled)
    throw Cancelled();
}

const CancellationToken& never_cancelled() {
  static const CancellationToken token;
  return token;
}

} // namespace morvane
