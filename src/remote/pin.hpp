#pragma once

#include <string>
#include <string_view>

namespace morvane::commands::remote_server {

// Six decimal digits drawn uniformly from 000000 to 999999 with the kernel's random source.
std::string generate_pin();

// Whether `offered` equals `expected`, taking the same time whatever the offered digits are, so that the
// answer's timing tells nothing about how many leading digits were right.
bool pins_equal(std::string_view offered, std::string_view expected);

} // namespace morvane::commands::remote_server
