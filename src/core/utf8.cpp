#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace morvane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
    if (std::size_t length = detail::utf8_sequence(bytes, at, &invalid); length != 0) {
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
    const std::size_t length = utf8_char_length(bytes, at);
    if (length == 0)
      return false;
    at += length;
  }
  return true;
}

std::size_t utf8_count(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text)
    count += utf8_continuation(byte) ? 0 : 1;
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (utf8_continuation(text[at]))
      continue;
    if (seen == count)
      return text.substr(0, at);
    ++seen;
  }
  return text;
}

std::size_t utf8_floor(std::string_view text, std::size_t limit) {
  if (limit >= text.size())
    return text.size();
  while (limit > 0 && utf8_continuation(text[limit]))
    --limit;
  return limit;
}

std::size_t utf8_ceil(std::string_view text, std::size_t limit) {
  while (limit < text.size() && utf8_continuation(text[limit]))
    ++limit;
  return limit < text.size() ? limit : text.size();
}

std::size_t utf8_cut_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const std::size_t at = bytes.size() - back;
    if (utf8_continuation(bytes[at]))
      continue;
    // The character that starts here is cut short when it has a lead byte and its bytes fit until the end.
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t invalid = 0;
    const bool cut = lead >= 0xC2 && lead <= 0xF4 && detail::utf8_sequence(bytes, at, &invalid) == 0 && invalid == back;
    return cut ? back : 0;
  }
  return 0;
}

Utf8Char utf8_decode(std::string_view text, std::size_t at) {
  const std::size_t length = utf8_char_length(text, at);
  if (length == 0)
    return {0xFFFD, 1};
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + i])); };
  if (length == 1)
    return {byte(0), 1};
  std::uint32_t point = byte(0) & (0x7FU >> length);
  for (std::size_t i = 1; i < length; ++i)
    point = (point << 6) | (byte(i) & 0x3FU);
  return {point, length};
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
