#include "files/line_code.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace morvane::commands::filesystem {

namespace {

// The text as UTF-16 code units; a malformed or truncated UTF-8 sequence gives one U+FFFD per offending byte.
std::vector<std::uint16_t> utf16_units(std::string_view text) {
  std::vector<std::uint16_t> units;
  units.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto [code, length] = utf8_decode(text, i);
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
