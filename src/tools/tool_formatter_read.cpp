#include "tools/tool_formatter_read.hpp"

#include <charconv>
#include <limits>

#include "json/writer.hpp"

namespace morvane::commands::tool_formatter::detail {

const json* member(const json& value, std::string_view key) {
  if (!value.is_object())
    return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const json* member_or(const json& value, std::string_view key, std::string_view alternate) {
  const json* own = member(value, key);
  return own ? own : member(value, alternate);
}

std::optional<std::string_view> as_string(const json* value) {
  if (!value || !value->is_string())
    return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::string_view string_or(const json* value, std::string_view fallback) {
  return as_string(value).value_or(fallback);
}

std::optional<std::string_view> first_string(const json& value, std::string_view key, std::string_view other) {
  const auto text = as_string(member(value, key));
  return text ? text : as_string(member(value, other));
}

std::optional<std::string_view> non_empty_string(const json* value) {
  auto text = as_string(value);
  if (text && text->empty())
    return std::nullopt;
  return text;
}

std::optional<std::uint64_t> as_exact_count(const json* value) {
  if (!value)
    return std::nullopt;
  if (value->is_number_unsigned())
    return value->get<std::uint64_t>();
  // Values built in code hold small integers as signed ones.
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n >= 0)
      return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::uint64_t as_count(const json* value) {
  return as_exact_count(value).value_or(0);
}

std::int64_t as_signed(const json* value) {
  if (!value)
    return 0;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(n) : 0;
  }
  if (value->is_number_integer())
    return value->get<std::int64_t>();
  return 0;
}

double as_real(const json* value) {
  return value && value->is_number() ? value->get<double>() : 0.0;
}

bool is_true(const json* value) {
  return value && value->is_boolean() && value->get<bool>();
}

bool is_false(const json* value) {
  return value && value->is_boolean() && !value->get<bool>();
}

namespace {

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence text[begin, end), or U+FFFF when the bytes are not one sequence (never
// white space, so trimming stops there).
char32_t decode(std::string_view text, std::size_t begin, std::size_t end) {
  const auto lead = static_cast<unsigned char>(text[begin]);
  const std::size_t length = end - begin;
  const std::size_t expected = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (expected != length)
    return 0xFFFF;
  if (length == 1)
    return lead;
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = begin + 1; i < end; ++i)
    code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return code;
}

} // namespace

std::string_view cut_to_bytes(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes)
    return text;
  std::size_t end = bytes;
  while (end > 0 && is_continuation(text[end]))
    --end;
  return text.substr(0, end);
}

void trim_trailing_white_space(std::string& text, std::size_t floor) {
  std::size_t end = text.size();
  while (end > floor) {
    std::size_t begin = end - 1;
    while (begin > floor && end - begin < 4 && is_continuation(text[begin]))
      --begin;
    if (!is_white_space(decode(text, begin, end)))
      break;
    end = begin;
  }
  text.resize(end);
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    count += is_continuation(c) ? 0 : 1;
  return count;
}

void append_fixed(std::string& out, double value, int decimals) {
  // std::to_chars is exact (ties to even on exactly representable halves, like printf) and ignores the locale,
  // which the window toolkit sets from the environment.
  char buffer[400];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  out.append(buffer, written.ec == std::errc() ? written.ptr : buffer);
}

void append_json(std::string& out, const json& value) {
  morvane::json::detail::Writer(out, false).value(value);
}

void append_right_aligned(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t characters = character_count(text);
  if (characters < width)
    out.append(width - characters, ' ');
  out += text;
}

void append_left_aligned(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t characters = character_count(text);
  out += text;
  if (characters < width)
    out.append(width - characters, ' ');
}

void append_joined_strings(std::string& out, const json& array, std::string_view separator) {
  bool first = true;
  for (const json& element : array) {
    if (!element.is_string())
      continue;
    if (!first)
      out += separator;
    first = false;
    out += element.get_ref<const std::string&>();
  }
}

std::string trimmed(std::string text) {
  trim_trailing_white_space(text);
  return text;
}

} // namespace morvane::commands::tool_formatter::detail
