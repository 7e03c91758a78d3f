/*
 * Helps provider tests control state that outlives a single statement: the process's log, its
 * environment and a data folder on disk. The log sink is installed once and then stays, so its
 * lines add up across tests until one clears them. The environment guard and the temporary
 * application instead undo their effect in their destructors, so they must live as long as the
 * code that depends on them.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"
#include "settings/settings_dir.hpp"

namespace morvane::providers_test {

// Keeps every log line of the process; registered once, on first use.
class CapturedLog : public logger::Sink {
public:
  // The logger owns the sink and this keeps only a raw pointer, which holds as long as the logger
  // keeps that sink. The level is lowered to Debug so that debug lines arrive too.
  static CapturedLog& instance() {
    static CapturedLog* log = [] {
      auto owned = std::make_unique<CapturedLog>();
      auto* raw = owned.get();
      logger::set_sink(std::move(owned));
      logger::set_max_level(logger::Level::Debug);
      return raw;
    }();
    return *log;
  }
  bool enabled(logger::Level, std::string_view) const override { return true; }
  void log(const logger::Record& record) override {
    std::lock_guard guard(mutex_);
    lines_.push_back(std::string(logger::level_name(record.level)) + " " + std::string(record.target) + " " +
                     std::string(record.message));
  }
  void flush() override {}
  void clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }
  // The lines that contain `text`.
  std::vector<std::string> matching(std::string_view text) {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos)
        out.push_back(line);
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sets (or, with null, removes) an environment variable for the lifetime of the guard.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name))
      old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

// An application whose data folder is a fresh temporary folder, removed with everything in it at the end.
class TempApp {
public:
  TempApp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-providers-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place, so the pattern must be a writable
    // string.
    root_ = ::mkdtemp(pattern.data());
    app.data_folder = root_ / "data";
  }
  ~TempApp() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempApp(const TempApp&) = delete;
  TempApp& operator=(const TempApp&) = delete;
  std::filesystem::path settings() const { return root_ / "data" / "user_settings"; }

  user_settings::AppData app;

private:
  std::filesystem::path root_;
};

} // namespace morvane::providers_test
