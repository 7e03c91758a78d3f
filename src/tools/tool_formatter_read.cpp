/*
 * Reads JSON members without failing and does the text work shared by the formatters. The typed
 * readers accept the pointer that `member` returns, null included, so lookup and reading chain
 * without a check in between. String readings are views into the JSON value, which must outlive
 * them. The append functions add to the caller's string, and padding counts characters, not bytes.
 */
#include "tools/tool_formatter_read.hpp"

#include <charconv>
#include <limits>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "json/writer.hpp"

namespace morvane::commands::tool_formatter::detail {

// A member that holds JSON null is found and gives a non-null pointer; only an absent one gives
// nullptr.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object())
    return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// Presence alone decides: a `key` of the wrong type still hides `alternate`, whereas
// `first_string` moves on to the other member when the first is not a string.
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
  // Tested before the signed case because `is_number_integer` is also true for unsigned values,
  // and reading one above the signed range as `int64_t` would turn it negative.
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
    // A value of 2^63 or more reads as 0 instead of wrapping to a negative number.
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

// Not the opposite of `is_true`: both return false for a missing member or one that is not a
// boolean.
bool is_false(const json* value) {
  return value && value->is_boolean() && !value->get<bool>();
}

std::string_view cut_to_bytes(std::string_view text, std::size_t bytes) {
  return text.substr(0, utf8_floor(text, bytes));
}

void trim_trailing_white_space(std::string& text, std::size_t floor) {
  std::size_t end = text.size();
  while (end > floor) {
    std::size_t begin = end - 1;
    // Steps back over continuation bytes to the start of the last character, at most four bytes in
    // all. The three-byte space U+3000 is thus tested and removed as a whole, never cut in the
    // middle.
    while (begin > floor && end - begin < 4 && utf8_continuation(text[begin]))
      --begin;
    if (unicode_space_at(text, begin) != end - begin)
      break;
    end = begin;
  }
  text.resize(end);
}

void append_fixed(std::string& out, double value, int decimals) {
  // std::to_chars is exact (ties to even on exactly representable halves, like printf) and ignores the locale,
  // which the window toolkit sets from the environment.
  char buffer[400];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // On a conversion error both ends of the range are `buffer`, so nothing is appended.
  out.append(buffer, written.ec == std::errc() ? written.ptr : buffer);
}

void append_json(std::string& out, const json& value) {
  morvane::json::detail::Writer(out, false).value(value);
}

void append_right_aligned(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t characters = utf8_count(text);
  if (characters < width)
    out.append(width - characters, ' ');
  out += text;
}

void append_left_aligned(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t characters = utf8_count(text);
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
    // Set only after a string was found, so skipped elements leave no stray separator: ["a", 1,
    // "b"] joined with ", " gives "a, b".
    first = false;
    out += element.get_ref<const std::string&>();
  }
}

std::string trimmed(std::string text) {
  trim_trailing_white_space(text);
  return text;
}

} // namespace morvane::commands::tool_formatter::detail
