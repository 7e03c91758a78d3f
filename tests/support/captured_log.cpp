/*
 * Keeps log records in memory so that a test can read them back. One sink is made on first use and
 * handed to the logger; log calls append formatted lines to it, and the queries give out copies.
 * The target filter and the lines share one mutex.
 */
#include "support/captured_log.hpp"

#include <memory>

namespace morvane::test_support {

CapturedLog& CapturedLog::instance() {
  static CapturedLog* log = [] {
    auto owned = std::make_unique<CapturedLog>();
    // The pointer has to be taken before the move, which leaves `owned` null.
    auto* raw = owned.get();
    logger::set_sink(std::move(owned));
    logger::set_max_level(logger::Level::Debug);
    return raw;
  }();
  return *log;
}

CapturedLog& CapturedLog::of(std::string_view target, logger::Level level) {
  CapturedLog& log = instance();
  logger::set_max_level(level);
  std::lock_guard guard(log.mutex_);
  log.target_ = std::string(target);
  log.lines_.clear();
  return log;
}

void CapturedLog::log(const logger::Record& record) {
  std::lock_guard guard(mutex_);
  if (!target_)
    lines_.push_back(std::string(logger::level_name(record.level)) + " " + std::string(record.target) + " " +
                     std::string(record.message));
  else if (record.target == *target_)
    lines_.push_back(std::string(logger::level_name(record.level)) + " " + std::string(record.message));
}

void CapturedLog::clear() {
  std::lock_guard guard(mutex_);
  lines_.clear();
}

std::vector<std::string> CapturedLog::lines() {
  std::lock_guard guard(mutex_);
  return lines_;
}

std::vector<std::string> CapturedLog::matching(std::string_view text) {
  std::lock_guard guard(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_)
    if (line.find(text) != std::string::npos)
      out.push_back(line);
  return out;
}

bool CapturedLog::contains(std::string_view text) {
  // Takes no lock itself: `matching` locks mutex_, and a std::mutex cannot be locked twice by one
  // thread.
  return !matching(text).empty();
}

} // namespace morvane::test_support
