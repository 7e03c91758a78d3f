#pragma once

// The member readings and text operations that every result formatter uses. Only the formatters' own .cpp files
// include this header.
//
// Readings never fail: a member of another type counts as missing. A count is a non-negative integer that fits in
// 64 bits (a negative number, a fraction, a string all read 0); a signed reading takes integers of the signed range;
// a real reading takes any number. A flag is true or false only when the member is that JSON value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace morvane::commands::tool_formatter {
void table_separator(std::string& text, std::span<const std::size_t> widths);
} // namespace morvane::commands::tool_formatter

namespace morvane::commands::tool_formatter::detail {

using nlohmann::json;

// The member `key` of an object, or nullptr (also when `value` is not an object).
const json* member(const json& value, std::string_view key);
// The member `key`, or when the object has no such member, the member `alternate`: the spelling of the tool
// that produces the result, read when the formatter's own is absent.
const json* member_or(const json& value, std::string_view key, std::string_view alternate);

std::optional<std::string_view> as_string(const json* value);
std::string_view string_or(const json* value, std::string_view fallback);
std::uint64_t as_count(const json* value);
// A count that is shown only when the member really is one.
std::optional<std::uint64_t> as_exact_count(const json* value);
std::int64_t as_signed(const json* value);
double as_real(const json* value);
bool is_true(const json* value);
bool is_false(const json* value);

// The first of the members `key` and `other` that is a string.
std::optional<std::string_view> first_string(const json& value, std::string_view key, std::string_view other);
// A string member that is present and not empty.
std::optional<std::string_view> non_empty_string(const json* value);

// The longest prefix of at most `bytes` bytes that ends on a character boundary.
std::string_view cut_to_bytes(std::string_view text, std::size_t bytes);
// Drops every Unicode White_Space character at the end of `text`, never shortening it below `floor` bytes.
void trim_trailing_white_space(std::string& text, std::size_t floor = 0);

// `value` in fixed point with `decimals` decimals, ties to even as printf does, whatever the process locale.
void append_fixed(std::string& out, double value, int decimals);
// The compact JSON text of `value`.
void append_json(std::string& out, const json& value);
// `text` filled with spaces to `width` characters on the left (right-aligned) or on the right.
void append_right_aligned(std::string& out, std::string_view text, std::size_t width);
void append_left_aligned(std::string& out, std::string_view text, std::size_t width);

// `text` with its trailing white space removed; the common last step of formatters built line by line.
std::string trimmed(std::string text);

// A list as a heading ("{}" stands for the number of items) and one line per item, which `line` writes without its
// line feed; trailing white space removed. An empty list gives `empty`.
template <class Items, class Line>
std::string list_lines(const Items& items, std::string_view empty, std::string_view heading, Line line) {
  if (std::empty(items))
    return std::string(empty);
  std::string text = fmt::format(fmt::runtime(heading), std::size(items));
  for (const auto& item : items) {
    line(text, item);
    text += '\n';
  }
  return trimmed(std::move(text));
}

// The same for an array result; anything but an array is declined.
template <class Line>
std::optional<std::string> array_lines(const json& value, std::string_view empty, std::string_view heading, Line line) {
  if (!value.is_array())
    return std::nullopt;
  return list_lines(value, empty, heading, line);
}

// The string elements of an array joined with `separator`; other elements are left out.
void append_joined_strings(std::string& out, const json& array, std::string_view separator);

// The text of a table cell as cell_text gives it: a string is viewed in place, any other value is written
// into `scratch`, so laying out a table allocates nothing per cell.
std::string_view cell_view(const json& value, std::string& scratch);

// One cell: a space, the text filled with spaces to `width` characters, " |".
void append_cell(std::string& out, std::string_view text, std::size_t width);

// A table of one column per name and one line per row that gives one: a header line, the separator line, then for
// each row "|" and its cells. `cells(row, visit)` calls visit(column, cell) for the row's cells from the left
// (a null cell is empty; a row may stop short of the last column) and returns whether the row gives a line. Widths
// are the byte lengths of the widest name or cell of each column, a cell counting at most `kTableCellWidth`: a
// longer one is written whole without filling, so that one long value does not pad every other line of its column
// to its length (1,000 rows beside a value of 100 KB would make 100 MB). The rows are walked twice, widths first,
// so no cell text is kept.
inline constexpr std::size_t kTableCellWidth = 120;
template <class Rows, class Cells>
void append_table(std::string& out, const std::vector<std::string_view>& names, const Rows& rows, Cells cells) {
  // A cell takes its column's width plus the bytes its characters take beyond one each: the filling counts
  // characters. Knowing the size ahead keeps a long table from being copied again and again as it grows.
  std::vector<std::size_t> widths;
  std::size_t multi_byte = 0;
  std::size_t beyond = 0;
  for (std::string_view name : names) {
    widths.push_back(name.size());
    multi_byte += name.size() - utf8_count(name);
  }
  std::string scratch;
  for (const auto& row : rows)
    cells(row, [&](std::size_t column, const json* cell) {
      if (!cell)
        return;
      const std::string_view text = cell_view(*cell, scratch);
      widths[column] = std::max(widths[column], std::min(text.size(), kTableCellWidth));
      beyond += text.size() - std::min(text.size(), kTableCellWidth);
      multi_byte += text.size() - utf8_count(text);
    });
  std::size_t line = 2;
  for (std::size_t width : widths)
    line += width + 3;
  // Room for the line that callers add below the table ("{n} row(s) returned").
  constexpr std::size_t footer = 64;
  out.reserve(out.size() + (rows.size() + 2) * line + beyond + multi_byte + footer);
  out += '|';
  for (std::size_t column = 0; column < names.size(); ++column)
    append_cell(out, names[column], widths[column]);
  out += '\n';
  table_separator(out, widths);
  for (const auto& row : rows) {
    const std::size_t start = out.size();
    out += '|';
    const bool has_line = cells(row, [&](std::size_t column, const json* cell) {
      append_cell(out, cell ? cell_view(*cell, scratch) : std::string_view(), widths[column]);
    });
    if (has_line)
      out += '\n';
    else
      out.resize(start);
  }
}

} // namespace morvane::commands::tool_formatter::detail
