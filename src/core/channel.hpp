#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/cancellation.hpp"

namespace morvane {

namespace detail {

template <class T> struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

} // namespace detail

template <class T> class Receiver;

// The sending side of a multi-producer channel. Copies are further producers; when the last one is
// dropped the receiver sees the end of the channel once the queue is drained.
template <class T> class Sender {
public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { close(); }

  // Queues a value; never blocks. False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!state_)
      return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive)
        return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  bool receiver_alive() const {
    if (!state_)
      return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  // Drops this producer before the object goes out of scope.
  void close() {
    if (!state_)
      return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last)
      state_->ready.notify_all();
    state_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

private:
  template <class U> friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  void attach() {
    if (!state_)
      return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving side: one consumer.
template <class T> class Receiver {
public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { detach(); }

  // The next value; nullopt once every sender is gone and the queue is empty. Throws Cancelled.
  std::optional<T> recv(const CancellationToken& token = never_cancelled()) {
    return recv_until(std::chrono::steady_clock::time_point::max(), token);
  }

  // As recv, but nullopt also when `deadline` passes first; `closed()` tells the two apart.
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline,
                              const CancellationToken& token = never_cancelled()) {
    auto wake = token.on_cancel([state = state_] {
      { std::lock_guard lock(state->mutex); }
      state->ready.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return !state_->queue.empty() || state_->senders == 0 || token.cancelled(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      state_->ready.wait(lock, ready);
    } else {
      state_->ready.wait_until(lock, deadline, ready);
    }
    if (token.cancelled())
      throw Cancelled();
    return pop_locked();
  }

  std::optional<T> recv_for(std::chrono::steady_clock::duration timeout,
                            const CancellationToken& token = never_cancelled()) {
    return recv_until(std::chrono::steady_clock::now() + timeout, token);
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // True when every sender is gone and nothing is left to receive.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }

private:
  template <class U> friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> pop_locked() {
    if (state_->queue.empty())
      return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }
  void detach() {
    if (!state_)
      return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// An unbounded multi-producer, single-consumer channel.
template <class T> std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// A one-shot channel: one value, sent at most once. A sender dropped unsent ends the wait with nullopt.
template <class T> class OneShotSender {
public:
  OneShotSender() = default;
  explicit OneShotSender(Sender<T> inner) : inner_(std::move(inner)) {}
  // False when already sent or the receiver is gone.
  bool send(T value) {
    if (!inner_)
      return false;
    bool sent = inner_.send(std::move(value));
    inner_.close();
    return sent;
  }
  bool sent_or_dropped() const { return !inner_; }

private:
  Sender<T> inner_;
};

template <class T> class OneShotReceiver {
public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(Receiver<T> inner) : inner_(std::move(inner)) {}
  std::optional<T> wait(const CancellationToken& token = never_cancelled()) { return inner_.recv(token); }
  std::optional<T> wait_for(std::chrono::steady_clock::duration timeout,
                            const CancellationToken& token = never_cancelled()) {
    return inner_.recv_for(timeout, token);
  }
  std::optional<T> try_get() { return inner_.try_recv(); }

private:
  Receiver<T> inner_;
};

template <class T> std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto [sender, receiver] = make_channel<T>();
  return {OneShotSender<T>(std::move(sender)), OneShotReceiver<T>(std::move(receiver))};
}

} // namespace morvane
