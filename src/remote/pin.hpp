#pragma once

#include <string>
#include <string_view>

namespace morvane::commands::remote_server {

// Six decimal digits drawn uniformly from 000000 to 999999 with the kernel's random source.
std::string generate_pin();

// 256 bits from the kernel's random source as 64 hexadecimal digits: what a browser keeps once it has entered the
// right PIN, to sign in later without it.
std::string generate_token();

// Four characters that a browser waiting for the desktop's Allow shows, and the desktop lists beside its address,
// so that the user allows the browser in front of them: letters and digits that are not mistaken for each other.
std::string generate_browser_code();

// Whether `offered` equals `expected`, taking the same time whatever the offered digits are, so that the
// answer's timing tells nothing about how many leading digits were right.
bool pins_equal(std::string_view offered, std::string_view expected);

} // namespace morvane::commands::remote_server
