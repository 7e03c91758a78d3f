/*
 * Checks, repairs, measures, decodes and encodes UTF-8, and converts marked UTF-16 and quoted file
 * names to and from it. Validity is decided in one place, detail::utf8_sequence, which the lossy,
 * validating, decoding and quoting functions reach directly or through utf8_char_length. Counting
 * and cutting at a limit look only at continuation bits. Name quoting is a round trip:
 * unquoted_name undoes the escapes and then calls quoted_name again to accept nothing but its
 * exact output. The functions share constant tables and no mutable state.
 */
#include "core/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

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
    // Reserved at the first bad byte, so valid input costs only the final copy. The 2 covers one
    // invalid byte growing into the three bytes of U+FFFD; more of them may make the string grow
    // again.
    if (out.empty())
      out.reserve(bytes.size() + 2);
    out.append(bytes.substr(copied, at - copied));
    out.append(kReplacement);
    at += invalid;
    copied = at;
  }
  // An invalid subpart is at least one byte long, so zero here means that nothing was replaced.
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
      // memcpy reads the word at any alignment. The mask tests the top bit of all eight bytes, so
      // the machine's byte order makes no difference.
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
  // Returning here also keeps text[limit] below in range. For the two bytes of "é", a limit of 1
  // falls on a continuation byte and steps back to 0.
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
  // A cut character has at most three of its four bytes, so its lead byte is among the last three
  // or there is none.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const std::size_t at = bytes.size() - back;
    if (utf8_continuation(bytes[at]))
      continue;
    // The character that starts here is cut short when it has a lead byte and its bytes fit until the end.
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t invalid = 0;
    // The sequence must fail only for want of bytes, so its valid start has to reach the end. A
    // tail of E2 82 gives invalid 2 at back 2, hence 2; E0 80 gives invalid 1, because 80 is too
    // low after E0, hence 0.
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
  // The shift leaves the lead byte's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4. E2
  // 82 AC starts as 2, becomes 0x82, then 0x20AC.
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

std::optional<std::string> utf16_with_bom_as_utf8(std::string_view bytes, bool* big_endian) {
  if (bytes.size() < 2)
    return std::nullopt;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
  const bool big = byte(0) == 0xFE && byte(1) == 0xFF;
  if (!big && !(byte(0) == 0xFF && byte(1) == 0xFE))
    return std::nullopt;
  if (big_endian)
    *big_endian = big;
  const auto unit = [&](std::size_t at) { return big ? byte(at) << 8 | byte(at + 1) : byte(at + 1) << 8 | byte(at); };
  constexpr std::uint32_t kReplacementPoint = 0xFFFD;
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 2;
  // Steps by whole 16-bit units after the mark. With an odd size the loop stops on the last byte,
  // which the check after it replaces.
  for (; at + 1 < bytes.size(); at += 2) {
    const std::uint32_t first = unit(at);
    if (first < 0xD800 || first > 0xDFFF) {
      append_utf8(text, first);
    } else if (first <= 0xDBFF && at + 3 < bytes.size() && unit(at + 2) >= 0xDC00 && unit(at + 2) <= 0xDFFF) {
      // Ten bits come from each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra step then skips the low half; a lone surrogate skips only itself, so the unit after
      // it is still read.
      append_utf8(text, 0x10000 + ((first - 0xD800) << 10) + (unit(at + 2) - 0xDC00));
      at += 2;
    } else {
      append_utf8(text, kReplacementPoint);
    }
  }
  if (at < bytes.size())
    append_utf8(text, kReplacementPoint);
  return text;
}

namespace {

// The only escapes quoted_name writes besides octal. Adding one changes which quoted texts
// unquoted_name accepts, since it compares against that output.
constexpr std::pair<char, char> kNameEscapes[] = {{'"', '"'}, {'\\', '\\'}, {'t', '\t'}, {'n', '\n'}, {'r', '\r'}};
// Every escape letter of C (and of git's quoted names) and the byte it stands for.
constexpr std::pair<char, char> kCEscapes[] = {{'a', '\a'}, {'b', '\b'}, {'t', '\t'}, {'n', '\n'}, {'v', '\v'},
                                               {'f', '\f'}, {'r', '\r'}, {'"', '"'},  {'\\', '\\'}};

} // namespace

std::string quoted_name(std::string_view name) {
  // A leading quote forces quoting, so a result that begins with a quote is a quoted form and not
  // a plain name. A valid name holding a newline still comes back as it is.
  if (!name.starts_with('"') && utf8_valid(name))
    return std::string(name);
  std::string quoted = "\"";
  for (std::size_t at = 0; at < name.size();) {
    const char byte = name[at];
    const auto* escape = std::find_if(std::begin(kNameEscapes), std::end(kNameEscapes),
                                      [byte](const auto& pair) { return pair.second == byte; });
    if (escape != std::end(kNameEscapes)) {
      quoted += '\\';
      quoted += escape->first;
      ++at;
    } else if (const std::size_t length = utf8_char_length(name, at); length > 0) {
      quoted.append(name.substr(at, length));
      at += length;
    } else {
      const auto value = static_cast<unsigned char>(byte);
      quoted += '\\';
      // Three digits are written each time, so a digit that follows in the name cannot be read as
      // part of the escape. Byte 0xE9 is 233 and gives 3, 5, 1.
      quoted += static_cast<char>('0' + (value >> 6));
      quoted += static_cast<char>('0' + ((value >> 3) & 7));
      quoted += static_cast<char>('0' + (value & 7));
      ++at;
    }
  }
  quoted += '"';
  return quoted;
}

std::optional<std::string> unquote_c_string(std::string_view text) {
  // The size check matters for a lone quote, which both starts and ends with one.
  if (text.size() < 2 || !text.starts_with('"') || !text.ends_with('"'))
    return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '"')
      return std::nullopt;
    if (text[at] != '\\') {
      bytes += text[at];
      continue;
    }
    // A backslash in last place would escape the closing quote, so the string is not closed.
    if (++at == text.size())
      return std::nullopt;
    const char letter = text[at];
    const auto* escape = std::find_if(std::begin(kCEscapes), std::end(kCEscapes),
                                      [letter](const auto& pair) { return pair.first == letter; });
    if (escape != std::end(kCEscapes)) {
      bytes += escape->second;
      continue;
    }
    // Three octal digits, the first at most 3: one byte.
    if (at + 2 >= text.size() || letter < '0' || letter > '3')
      return std::nullopt;
    // With the first digit at most 3 the value stays within 255, one byte.
    int value = 0;
    for (std::size_t digit = at; digit < at + 3; ++digit) {
      if (text[digit] < '0' || text[digit] > '7')
        return std::nullopt;
      value = value * 8 + (text[digit] - '0');
    }
    bytes += static_cast<char>(value);
    // Two steps here and one from the loop pass the three digits.
    at += 2;
  }
  return bytes;
}

std::optional<std::string> unquoted_name(std::string_view quoted) {
  auto unquoted = unquote_c_string(quoted);
  if (!unquoted)
    return std::nullopt;
  std::string name = std::move(*unquoted);
  // Comparing with the quoted form refuses other spellings of a name, such as "plain" in quotes it
  // does not need or \a for a byte that is written raw.
  if (name.starts_with('/') || quoted_name(name) != quoted)
    return std::nullopt;
  // Looks at whole components, so "a/.." is refused and "..b" passes. At the last one slash is the
  // size, and at moves past it to end the loop.
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t slash = std::min(name.find('/', at), name.size());
    if (std::string_view(name).substr(at, slash - at) == "..")
      return std::nullopt;
    at = slash + 1;
  }
  return name;
}

} // namespace morvane
