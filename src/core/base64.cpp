/*
 * Converts bytes to standard base64 text and back. Encoding takes three bytes at a time as four
 * 6-bit digits and pads the tail; decoding settles how many characters are digits first, then
 * shifts them through a bit buffer that gives up a byte whenever it holds eight bits.
 */
#include "core/base64.hpp"

#include <cstdint>

namespace morvane {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2)
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

template <class Bytes>
std::optional<Bytes> base64_decode(std::string_view text, LeftoverBits leftover, Padding padding) {
  std::size_t digits = text.size();
  if (padding == Padding::required) {
    if (text.size() % 4 != 0)
      return std::nullopt;
    for (int i = 0; i < 2 && digits > 0 && text[digits - 1] == '='; ++i)
      --digits;
  } else {
    while (digits > 0 && text[digits - 1] == '=')
      --digits;
    // A lone last digit carries 6 bits, too few for a byte. The required branch cannot end up
    // here, as it strips at most two from a multiple of four.
    if (digits % 4 == 1)
      return std::nullopt;
  }
  Bytes out;
  out.reserve(digits / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int value = base64_digit(text[k]);
    if (value < 0)
      return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Bytes::value_type>((buffer >> bits) & 0xFFu));
    }
  }
  // "TQ==" yields 'M' and leaves four zero bits; "TR==" yields the same byte but leaves 0001, so
  // it is refused here.
  if (leftover == LeftoverBits::must_be_zero && (buffer & ((1u << bits) - 1)) != 0)
    return std::nullopt;
  return out;
}

// The template body is visible only in this source file, so each usable Bytes type needs an
// instantiation here.
template std::optional<std::string> base64_decode(std::string_view, LeftoverBits, Padding);
template std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view, LeftoverBits, Padding);

} // namespace morvane
