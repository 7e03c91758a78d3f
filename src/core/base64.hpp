#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// Standard base64 ("+" and "/"), padded with "=" to a multiple of four characters.
std::string base64_encode(std::string_view bytes);

// The value 0..63 of one standard base64 digit, or -1 for any other character ("=" included).
int base64_digit(char c);

// Whether the bits that padded base64 leaves over after its last whole byte must be zero, as in canonical base64.
enum class LeftoverBits { must_be_zero, ignored };

// The bytes of padded standard base64: the length is a multiple of four and "=" stands only at the end (at most
// two); anything else is nothing.
std::optional<std::string> base64_decode(std::string_view text, LeftoverBits leftover = LeftoverBits::must_be_zero);

} // namespace morvane
