#pragma once

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace morvane {

// The system's text for an errno value, as the user sees it: "No such file or directory (os error 2)".
inline std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

} // namespace morvane
