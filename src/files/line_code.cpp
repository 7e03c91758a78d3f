#include "files/line_code.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace morvane::commands::filesystem {

namespace {

// The text as UTF-16 code units; a malformed or truncated UTF-8 sequence gives one U+FFFD per offending byte.
std::vector<std::uint16_t> utf16_units(std::string_view text) {
  std::vector<std::uint16_t> units;
  units.reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    std::uint32_t code = 0xFFFD;
    std::size_t length = 1;
    std::size_t extra = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      code = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1, code = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2, code = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, code = lead & 0x07u, minimum = 0x10000;
    }
    if (extra > 0) {
      bool valid = i + extra < text.size();
      for (std::size_t k = 1; valid && k <= extra; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u)
          valid = false;
        else
          code = (code << 6) | (byte(i + k) & 0x3Fu);
      }
      if (valid && code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF))
        length = extra + 1;
      else
        code = 0xFFFD;
    }
    i += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FFu)));
    } else {
      units.push_back(static_cast<std::uint16_t>(code));
    }
  }
  return units;
}

} // namespace

// A SuperFastHash over the UTF-16 code units taken as 16-bit words, started from the number of units.
std::string persistent_hex_code(std::string_view text) {
  if (text.empty())
    return "0";
  const auto units = utf16_units(text);
  const std::size_t n = units.size();
  std::uint32_t h = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < n / 2; ++i) {
    h += units[2 * i];
    h ^= (h << 16) ^ (static_cast<std::uint32_t>(units[2 * i + 1]) << 11);
    h += h >> 11;
  }
  if (n % 2 == 1) {
    h += units[n - 1];
    h ^= h << 11;
    h += h >> 17;
  }
  h ^= h << 3;
  h += h >> 5;
  h ^= h << 4;
  h += h >> 17;
  h ^= h << 25;
  h += h >> 6;
  return fmt::format("{:x}", h);
}

} // namespace morvane::commands::filesystem
