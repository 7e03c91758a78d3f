/*
 * Checks and repairs UTF-8 with one shared decoder step, so both public functions agree on what is
 * well-formed. The check stops at the first bad sequence, while the repair steps over it and goes
 * on. Text that passes the check is copied unchanged.
 */
#include "files/utf8_text.hpp"

#include <cstdint>
#include <cstring>

namespace morvane::commands::filesystem {

namespace {

// Length of the well-formed sequence at `i`, or 0; `bad` receives the length of its maximal invalid subpart.
std::size_t sequence_length(std::string_view text, std::size_t i, std::size_t& bad) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  std::size_t extra = 0;
  // Only the second byte has a narrower range, set by the lead: E0 and F0 raise the low end
  // against overlong forms, ED lowers the high end against surrogates, F4 against values past
  // U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    // Continuation bytes without a lead, C0, C1 and F5 to FF can start no sequence.
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    if (i + k >= text.size()) {
      bad = k;
      return 0;
    }
    const unsigned char c = at(i + k);
    const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) {
      // The offending byte is not counted, as it may start the next character: in E2 41 only E2 is
      // bad and the "A" survives.
      bad = k;
      return 0;
    }
  }
  return extra + 1;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Most file text is ASCII: skip it eight bytes at a time.
    while (i + 8 <= size) {
      // Copying into a word avoids an unaligned read; the mask then finds any byte with its top
      // bit set.
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (word & 0x8080808080808080ull)
        break;
      i += 8;
    }
    if (i >= size)
      break;
    if (static_cast<unsigned char>(data[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = sequence_length(text, i, bad);
    if (length == 0)
      return false;
    i += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text))
    return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = sequence_length(text, i, bad);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // `bad` is at least 1 whenever the length is 0, so the loop always advances.
      i += bad;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

} // namespace morvane::commands::filesystem
