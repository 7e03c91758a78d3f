#include "storage/storage_log.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/time.hpp"

namespace morvane::database::detail {

void log_warning(std::string_view target, std::string_view message) {
  // The line has the logger's shape, so that output read before and after the switch looks the same.
  std::string line = fmt::format("[{}] [WARN] [{}] {}\n", time::local_timestamp(), target, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace morvane::database::detail
