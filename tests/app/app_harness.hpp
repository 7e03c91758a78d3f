#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/setup.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_shell.hpp"

namespace morvane::app::testing {

inline constexpr auto kWait = std::chrono::seconds(20);

// A private temporary folder, removed with the object.
class TempFolder {
public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Points HOME, XDG_STATE_HOME and the probe targets at a folder of the test process (once per process), and
// XDG_DATA_HOME at a fresh folder per test, so each test starts with no database and no settings.
class AppTest : public ::testing::Test {
protected:
  void SetUp() override;
  std::filesystem::path data_folder() const; // $XDG_DATA_HOME/com.calderwyn.morvane
  std::filesystem::path settings_folder() const { return data_folder() / "user_settings"; }

private:
  std::optional<TempFolder> data_home_;
};

// The application as the program builds it, on the headless shell, its loop on a thread of its own.
class AppHarness {
public:
  explicit AppHarness(Options options = {});
  ~AppHarness();

  // Builds and runs; returns once ready was reported, or once start-up has failed (then `result()` holds it).
  void start();
  shell::AppHandle handle() const { return app_->handle(); }

  std::future<shell::Answer> call(const std::string& name, const nlohmann::json& args,
                                  const std::string& window = "main");
  // The answer of a call as {"ok": value} or {"err": text}; {"err": "no answer in time"} when none came.
  nlohmann::json answer(const std::string& name, const nlohmann::json& args, const std::string& window = "main");

  // Waits for the loop to end and gives what it returned.
  Result<int> join();
  std::vector<shell::RunEventKind> run_events();

  // Events recorded by the shell so far for `window` (oldest first), named `event`.
  std::vector<nlohmann::json> events(const std::string& event, const std::string& window = "main");

  std::shared_ptr<shell::headless::HeadlessShell> shell;
  std::vector<std::string> steps();

private:
  Options options_;
  std::optional<shell::App> app_;
  std::thread loop_;
  std::optional<Result<int>> result_;
  std::promise<void> started_;
  std::mutex mutex_;
  std::vector<shell::RunEventKind> runs_;
  std::vector<std::string> steps_;
  std::vector<shell::headless::RecordedDelivery> deliveries_;
};

nlohmann::json to_json(const shell::Answer& answer);

// Polls `condition` until it holds or the wait runs out.
template <class Condition> bool eventually(Condition condition, std::chrono::milliseconds wait = kWait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

void write_text(const std::filesystem::path& file, const std::string& text);

} // namespace morvane::app::testing
