#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// Standard base64 ("+" and "/"), padded with "=" to a multiple of four characters.
std::string base64_encode(std::string_view bytes);

// The value 0..63 of one standard base64 digit, or -1 for any other character ("=" included).
int base64_digit(char c);

// The bytes of standard base64 with canonical padding: the length is a multiple of four, "=" stands only at the end
// (at most two), and the bits the padding leaves over are zero; anything else is nothing.
std::optional<std::string> base64_decode(std::string_view text);

} // namespace morvane
