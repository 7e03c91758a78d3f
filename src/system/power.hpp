#pragma once

#include <mutex>
#include <optional>
#include <sys/types.h>

namespace morvane::commands::power {

// The keep-awake process, while one runs. Application-wide state object, empty at start.
struct PowerState {
  std::mutex mutex;
  std::optional<pid_t> keep_awake;
};

} // namespace morvane::commands::power
