#pragma once

// UTF-8 checks for file contents and path texts.

#include <string>
#include <string_view>

namespace morvane::commands::filesystem {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view text);

} // namespace morvane::commands::filesystem
