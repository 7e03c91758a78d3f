#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace morvane::tools_test {

// Keeps the log lines of one target, as "LEVEL message"; registered as the process's sink on first use.
class CapturedLog : public logger::Sink {
public:
  static CapturedLog& instance() {
    static CapturedLog* log = [] {
      auto owned = std::make_unique<CapturedLog>();
      auto* raw = owned.get();
      logger::set_sink(std::move(owned));
      logger::set_max_level(logger::Level::Info);
      return raw;
    }();
    return *log;
  }
  // Starts a fresh capture of the lines of `target`.
  static CapturedLog& of(std::string_view target) {
    CapturedLog& log = instance();
    std::lock_guard guard(log.mutex_);
    log.target_ = target;
    log.lines_.clear();
    return log;
  }
  bool enabled(logger::Level, std::string_view) const override { return true; }
  void log(const logger::Record& record) override {
    std::lock_guard guard(mutex_);
    if (record.target == target_)
      lines_.push_back(std::string(logger::level_name(record.level)) + " " + std::string(record.message));
  }
  void flush() override {}
  std::vector<std::string> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

private:
  std::mutex mutex_;
  std::string target_;
  std::vector<std::string> lines_;
};

} // namespace morvane::tools_test
