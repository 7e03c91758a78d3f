#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/headless/headless_shell.hpp"

namespace morvane::shell::testing {

inline constexpr auto kWait = std::chrono::seconds(10);

// A headless application running its loop on a thread of its own, as the main thread.
class Harness {
public:
  Harness() : shell(std::make_shared<headless::HeadlessShell>()) {}

  ~Harness() {
    if (loop_.joinable()) {
      app_->handle().exit(0);
      loop_.join();
    }
  }

  // Adds the run-event recorder (the one run handler), builds and starts; returns once ready was reported.
  void start(Builder builder, bool add_main_window = true) {
    if (add_main_window)
      builder.window(WindowConfig{"main", "Morvane", "index.html", {1280, 800}, Size{800, 600}});
    builder.restart_by_exec(false);
    builder.on_run_event([this](const AppHandle&, const RunEvent& event) {
      std::lock_guard lock(mutex_);
      runs_.push_back(event);
      main_thread_ = std::this_thread::get_id();
      if (event.kind == RunEventKind::ready)
        ready_.set_value();
    });
    app_.emplace(builder.build(shell));
    auto ready = ready_.get_future();
    loop_ = std::thread([this] { result_ = app_->run(); });
    ASSERT_EQ(ready.wait_for(kWait), std::future_status::ready) << "the application never became ready";
  }

  AppHandle handle() const { return app_->handle(); }

  // Waits for the loop to end (after an exit somebody asked for) and gives what run returned.
  Result<int> join() {
    loop_.join();
    return *result_;
  }

  std::vector<RunEvent> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::thread::id main_thread() {
    std::lock_guard lock(mutex_);
    return main_thread_;
  }

  // A command call as the interface of `window` makes it; the future holds the one answer.
  std::future<Answer> call(const std::string& name, const nlohmann::json& args, const std::string& window = "main") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto made = shell->call(window, name, args, [promise, answers](Answer answer) {
      if (answers->fetch_add(1) == 0) {
        promise->set_value(std::move(answer));
      } else {
        ADD_FAILURE() << "a call was answered twice";
      }
    });
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return promise->get_future();
  }

  // The answer of a call, or a failure text when none came in time.
  static Answer wait(std::future<Answer>& answer) {
    if (answer.wait_for(kWait) != std::future_status::ready) {
      return Answer{false, std::make_shared<const std::string>("\"no answer in time\"")};
    }
    return answer.get();
  }

  std::shared_ptr<headless::HeadlessShell> shell;

private:
  std::optional<App> app_;
  std::thread loop_;
  std::optional<Result<int>> result_;
  std::promise<void> ready_;
  std::mutex mutex_;
  std::vector<RunEvent> runs_;
  std::thread::id main_thread_;
};

// Polls `condition` until it holds or the wait runs out.
template <class Condition> bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

} // namespace morvane::shell::testing
