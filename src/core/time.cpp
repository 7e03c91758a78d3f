/*
 * Formats a clock reading as local time text, or reduces it to whole milliseconds since the epoch.
 */
#include "core/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace morvane::time {

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  int fraction = static_cast<int>(millis % 1000);
  // Division rounds toward zero, so a time before the epoch needs a borrow: -1 ms gives 0 s and
  // -1, which becomes -1 s and 999.
  if (fraction < 0) {
    fraction += 1000;
    seconds -= 1;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction);
}

std::int64_t unix_millis(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

} // namespace morvane::time
