#pragma once

#include <string>
#include <string_view>

#include "http/client.hpp"

namespace morvane::http {

// A response body as UTF-8 text: decoded from the charset its Content-Type names, as UTF-8 when it names none or
// one this system cannot convert; malformed sequences become U+FFFD.
std::string body_text(const Headers& headers, std::string_view body);

} // namespace morvane::http
