#include "remote/pin.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "core/fatal.hpp"

namespace morvane::commands::remote_server {

namespace {

void random_bytes(unsigned char* bytes, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      fatal("the kernel's random source failed");
    }
    filled += static_cast<std::size_t>(got);
  }
}

std::uint32_t random_u32() {
  std::uint32_t value = 0;
  random_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  return value;
}

} // namespace

std::string generate_pin() {
  constexpr std::uint32_t kValues = 1'000'000;
  // Draws at or above the largest multiple of a million would make the low values likelier; draw again.
  constexpr std::uint64_t kLimit = (std::uint64_t{1} << 32) / kValues * kValues;
  std::uint32_t draw = random_u32();
  while (draw >= kLimit)
    draw = random_u32();
  return fmt::format("{:06}", draw % kValues);
}

std::string generate_token() {
  std::array<unsigned char, 32> bytes{};
  random_bytes(bytes.data(), bytes.size());
  std::string text;
  text.reserve(2 * bytes.size());
  for (unsigned char byte : bytes)
    text += fmt::format("{:02x}", byte);
  return text;
}

std::string generate_browser_code() {
  // 32 symbols: a byte's low five bits pick one without bias.
  constexpr std::string_view kSymbols = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::array<unsigned char, 4> bytes{};
  random_bytes(bytes.data(), bytes.size());
  std::string code;
  for (unsigned char byte : bytes)
    code += kSymbols[byte % kSymbols.size()];
  return code;
}

bool pins_equal(std::string_view offered, std::string_view expected) {
  // Every byte of the expected PIN is visited whatever was offered; only the length, which every user knows, may
  // end the comparison early.
  unsigned char difference = offered.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char got = i < offered.size() ? static_cast<unsigned char>(offered[i]) : 0;
    difference |= static_cast<unsigned char>(got ^ static_cast<unsigned char>(expected[i]));
  }
  return difference == 0;
}

} // namespace morvane::commands::remote_server
