#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/core.h>

// The process-wide logging facade. Code anywhere logs with
//   logger::info("app_lib::setup", "[setup] opened {} chats", count);
// naming a level, a target (the module path of the writing code) and a message. The level limit is
// checked before the message is formatted, so a dropped line costs one atomic load.

namespace morvane::logger {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
const char* level_name(Level level) noexcept;

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// Where records go. One sink per process, registered once and kept until the process ends.
class Sink {
public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Called from any thread, possibly several at once.
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Registers the sink; false (and the sink is dropped) when one is registered already.
bool set_sink(std::unique_ptr<Sink> sink);

// The least severe level that still passes. Until it is set, nothing passes.
void set_max_level(Level limit) noexcept;

namespace detail {
// 0 lets nothing through: the state before the logger starts.
inline std::atomic<int> max_level{0};
} // namespace detail

inline bool level_enabled(Level level) noexcept {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Hands the record to the sink when the level passes and a sink is registered.
void log(Level level, std::string_view target, std::string_view message);

namespace detail {
void dispatch(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log_formatted(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!level_enabled(level))
    return;
  dispatch(level, target, fmt::format(format, std::forward<Args>(args)...));
}
} // namespace detail

template <typename... Args> void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  detail::log_formatted(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args> void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  detail::log_formatted(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args> void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  detail::log_formatted(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args> void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  detail::log_formatted(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args> void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  detail::log_formatted(Level::Trace, target, format, std::forward<Args>(args)...);
}

} // namespace morvane::logger
