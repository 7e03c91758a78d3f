#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace morvane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes at `at` that form one valid character, or 0; `*invalid` then holds the length of the maximal invalid
// subpart there (at least one byte).
std::size_t valid_sequence(std::string_view text, std::size_t at, std::size_t* invalid) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  *invalid = 1;
  if (lead < 0x80)
    return 1;
  if (lead < 0xC2 || lead > 0xF4)
    return 0;
  const std::size_t needed = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead == 0xE0)
    low = 0xA0;
  else if (lead == 0xED)
    high = 0x9F;
  else if (lead == 0xF0)
    low = 0x90;
  else if (lead == 0xF4)
    high = 0x8F;
  std::size_t n = 1;
  if (at + n < text.size() && byte(at + n) >= low && byte(at + n) <= high) {
    ++n;
    while (n < needed && at + n < text.size() && (byte(at + n) & 0xC0) == 0x80)
      ++n;
  }
  if (n == needed)
    return n;
  *invalid = n;
  return 0;
}

} // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  std::size_t copied = 0; // bytes before this are already in `out`
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t invalid = 0;
    if (std::size_t length = valid_sequence(bytes, at, &invalid); length != 0) {
      at += length;
      continue;
    }
    if (out.empty())
      out.reserve(bytes.size() + 2);
    out.append(bytes.substr(copied, at - copied));
    out.append(kReplacement);
    at += invalid;
    copied = at;
  }
  if (copied == 0)
    return std::string(bytes);
  out.append(bytes.substr(copied));
  return out;
}

bool utf8_valid(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Plain ASCII, most of most texts, eight bytes at a time.
    while (bytes.size() - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, 8);
      if (word & 0x8080808080808080ULL)
        break;
      at += 8;
    }
    if (at == bytes.size())
      break;
    // The last few ASCII bytes, and short texts such as JSON keys, one at a time without the full check.
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t invalid = 0;
    const std::size_t length = valid_sequence(bytes, at, &invalid);
    if (length == 0)
      return false;
    at += length;
  }
  return true;
}

std::size_t utf8_char_length(std::string_view text, std::size_t at) {
  std::size_t invalid = 0;
  return valid_sequence(text, at, &invalid);
}

std::size_t utf8_floor(std::string_view text, std::size_t limit) {
  if (limit >= text.size())
    return text.size();
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80)
    --limit;
  return limit;
}

void append_utf8(std::string& out, std::uint32_t point) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (point >> 6)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

} // namespace morvane
