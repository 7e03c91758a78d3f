// Found-descriptions of failure texts and the shortest decimal form of floating point numbers.

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/utf8.hpp"
#include "json/text_reader.hpp"

namespace morvane::json::detail {

namespace {

// Characters shown as \u{...} in a described string besides the control characters: invisible format characters
// and the combining marks that would attach to the quote or the previous character.
bool escaped_in_description(std::uint32_t cp) {
  // Tab, line feed, carriage return and NUL never get here from describe_string, whose switch
  // gives them short escapes first.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
    return true;
  if (cp == 0xAD || (cp >= 0x300 && cp <= 0x36F) || cp == 0x34F)
    return true;
  // Zero-width characters, direction marks and overrides, and the line and paragraph separators:
  // printed raw, they could hide or reorder the text around them.
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F))
    return true;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xFE00 && cp <= 0xFE0F))
    return true;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp >= 0xE0000)
    return true;
  return false;
}

// Lays out the shortest digits like the common shortest-float printers: plain decimals for moderate exponents,
// otherwise d.ddde±x without a plus sign; `max_plain` is 16 for doubles and 13 for floats.
std::string layout(std::string_view scientific, int max_plain, int min_small) {
  std::string out;
  std::size_t i = 0;
  if (scientific[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::string digits;
  int exp10 = 0;
  for (; i < scientific.size(); ++i) {
    const char c = scientific[i];
    if (c >= '0' && c <= '9')
      digits.push_back(c);
    else if (c == 'e') {
      // The exponent's plus sign is skipped because from_chars does not accept one; a minus sign
      // it reads itself.
      std::from_chars(scientific.data() + i + 1 + (scientific[i + 1] == '+' ? 1 : 0),
                      scientific.data() + scientific.size(), exp10);
      break;
    }
  }
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1; // 10^(kk-1) <= v < 10^kk
  // k counts the zeros to add after the digits; when negative, the point falls inside or before
  // them. For 1.234e+03, kk is 4, length 4 and k 0, which gives "1234.0".
  const int k = kk - length;
  if (k >= 0 && kk <= max_plain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > min_small && kk <= 0) {
    // With -5 as `min_small`, 1e-05 has kk = -4 and becomes "0.00001", while 1e-06 has kk = -5 and
    // falls through to "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

} // namespace

std::string format_f64(double value) {
  // NaN and the infinities must leave before layout, which would find no digits in "inf" and print
  // "0.0".
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "inf" : "-inf";
  if (value == 0.0)
    return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  // to_chars writes no terminating NUL, so the length comes from result.ptr.
  return layout(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)), 16, -5);
}

// Kept apart from format_f64 because the shortest digits depend on the type: 0.1F gives "0.1"
// here, but widened to double it would give "0.10000000149011612".
std::string format_f32(float value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "inf" : "-inf";
  if (value == 0.0F)
    return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  return layout(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)), 13, -6);
}

// A whole value keeps its ".0", so 1.0 reads "floating point `1.0`" and cannot be taken for an
// integer.
std::string describe_float(double value) {
  return "floating point `" + format_f64(value) + "`";
}

std::string describe_number(const Number& number) {
  switch (number.kind) {
  case Number::U64:
    return "integer `" + std::to_string(number.u) + "`";
  case Number::I64:
    return "integer `" + std::to_string(number.i) + "`";
  case Number::F64:
    break;
  }
  return describe_float(number.f);
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  out.reserve(text.size() + 10);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const auto [cp, length] = utf8_decode(text, i);
    // Advanced before the switch, because its cases continue straight to the next character.
    i += length;
    switch (cp) {
    case '\t':
      out += "\\t";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '\0':
      out += "\\0";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    case '"':
      out += "\\\"";
      continue;
    default:
      break;
    }
    if (escaped_in_description(cp)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", cp);
      out += buffer;
    } else if (cp == 0xFFFD && i - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, start, i - start);
    }
  }
  out.push_back('"');
  return out;
}

} // namespace morvane::json::detail
