#pragma once

// A summarizer clock for tests: waits are recorded and pass at once, and time moves only by those waits, so the
// durations a request reports are the sum of its waits.

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "llm/summarizer_request.hpp"

namespace morvane::llm_test {

class RecordingClock final : public commands::agent::context_window::SummarizerClock {
public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep_for(std::chrono::milliseconds duration, const CancellationToken& token) override {
    token.check();
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration.count());
      now_ += duration;
      hook = on_sleep_;
    }
    if (hook)
      hook();
    token.check();
  }

  // Runs after every recorded wait, before the next attempt.
  void on_sleep(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }

  // The waits so far, in milliseconds.
  std::vector<long long> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::vector<long long> sleeps_;
  std::function<void()> on_sleep_;
};

} // namespace morvane::llm_test
