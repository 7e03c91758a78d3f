#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// Standard base64 ("+" and "/"), padded with "=" to a multiple of four characters.
std::string base64_encode(std::string_view bytes);

// The value 0..63 of one standard base64 digit, or -1 for any other character ("=" included).
int base64_digit(char c);

// Whether the bits that base64 leaves over after its last whole byte must be zero, as in canonical base64.
enum class LeftoverBits { must_be_zero, ignored };

// How much of the "=" padding at the end base64_decode asks for.
enum class Padding {
  required, // the length is a multiple of four and "=" stands only at the end (at most two)
  any,      // every "=" at the end is passed over, however many or few; the digits before them may leave no lone digit
};

// The bytes of standard base64, padded as `padding` says; anything else is nothing. `Bytes` is std::string or
// std::vector<std::uint8_t>.
template <class Bytes = std::string>
std::optional<Bytes> base64_decode(std::string_view text, LeftoverBits leftover = LeftoverBits::must_be_zero,
                                   Padding padding = Padding::required);

} // namespace morvane
