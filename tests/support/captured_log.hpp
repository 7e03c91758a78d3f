#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace morvane::test_support {

// The process's log sink in tests, registered on first use with the process's level at Debug.
// By default it keeps every line of every target as "LEVEL target message"; `of` narrows it to one target.
class CapturedLog : public logger::Sink {
public:
  static CapturedLog& instance();

  // Starts a fresh capture of the lines of `target` alone, kept as "LEVEL message", and sets the process's level
  // to `level`: tests that expect no line at all must not see the Debug lines the default level lets through.
  static CapturedLog& of(std::string_view target, logger::Level level = logger::Level::Info);

  bool enabled(logger::Level, std::string_view) const override { return true; }
  void log(const logger::Record& record) override;
  void flush() override {}

  void clear();
  std::vector<std::string> lines();
  // The lines that contain `text`.
  std::vector<std::string> matching(std::string_view text);
  bool contains(std::string_view text);

private:
  std::mutex mutex_;
  std::optional<std::string> target_; // every target when empty
  std::vector<std::string> lines_;
};

} // namespace morvane::test_support
