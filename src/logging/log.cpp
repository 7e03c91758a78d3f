#include "logging/log.hpp"

#include <atomic>

namespace morvane::logger {

namespace {
// Set once and never cleared, so a reader may use the sink without holding anything.
std::atomic<Sink*> g_sink{nullptr};
} // namespace

const char* level_name(Level level) noexcept {
  switch (level) {
  case Level::Error:
    return "ERROR";
  case Level::Warn:
    return "WARN";
  case Level::Info:
    return "INFO";
  case Level::Debug:
    return "DEBUG";
  case Level::Trace:
    return "TRACE";
  }
  return "TRACE";
}

bool set_sink(std::unique_ptr<Sink> sink) {
  Sink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, sink.get(), std::memory_order_acq_rel))
    return false;
  sink.release(); // lives until the process ends
  return true;
}

void set_max_level(Level limit) noexcept {
  detail::max_level.store(static_cast<int>(limit), std::memory_order_relaxed);
}

void log(Level level, std::string_view target, std::string_view message) {
  if (!level_enabled(level))
    return;
  detail::dispatch(level, target, message);
}

void detail::dispatch(Level level, std::string_view target, std::string_view message) {
  if (Sink* sink = g_sink.load(std::memory_order_acquire))
    sink->log(Record{level, target, message});
}

} // namespace morvane::logger
