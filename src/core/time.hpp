#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace morvane::time {

// Local wall-clock time as "%Y-%m-%dT%H:%M:%S.mmmZ". The trailing Z is a fixed letter, not a UTC marker:
// log and panic files written so far carry local time with it, and readers of those files rely on it.
std::string local_timestamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Milliseconds since the Unix epoch.
std::int64_t unix_millis(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

} // namespace morvane::time
