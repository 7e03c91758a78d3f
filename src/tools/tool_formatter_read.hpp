#pragma once

// The member readings and text operations that every result formatter uses. Only the formatters' own .cpp files
// include this header.
//
// Readings never fail: a member of another type counts as missing. A count is a non-negative integer that fits in
// 64 bits (a negative number, a fraction, a string all read 0); a signed reading takes integers of the signed range;
// a real reading takes any number. A flag is true or false only when the member is that JSON value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
// The number of characters (code points) of UTF-8 text.
std::size_t character_count(std::string_view text);

// `value` in fixed point with `decimals` decimals, ties to even as printf does, whatever the process locale.
void append_fixed(std::string& out, double value, int decimals);
// The compact JSON text of `value`.
void append_json(std::string& out, const json& value);
// `text` filled with spaces to `width` characters on the left (right-aligned) or on the right.
void append_right_aligned(std::string& out, std::string_view text, std::size_t width);
void append_left_aligned(std::string& out, std::string_view text, std::size_t width);

// `text` with its trailing white space removed; the common last step of formatters built line by line.
std::string trimmed(std::string text);

// An array result as a heading ("{}" stands for the number of elements) and one line per element, which `line`
// writes without its line feed; trailing white space removed. An empty array gives `empty`; anything but an array
// is declined.
template <class Line>
std::optional<std::string> array_lines(const json& value, std::string_view empty, std::string_view heading, Line line) {
  if (!value.is_array())
    return std::nullopt;
  if (value.empty())
    return std::string(empty);
  std::string text = fmt::format(fmt::runtime(heading), value.size());
  for (const json& element : value) {
    line(text, element);
    text += '\n';
  }
  return trimmed(std::move(text));
}

// The string elements of an array joined with `separator`; other elements are left out.
void append_joined_strings(std::string& out, const json& array, std::string_view separator);

// What cell_text gives, appended.
void append_cell_text(std::string& out, const json& value);

// The table layout shared by object tables and query results. Cells are kept back to back in one buffer, so a
// table of many rows costs one allocation per growth, not one per cell.
class TableBuilder {
public:
  // The column names; a column starts as wide as its name (in bytes).
  void add_column(std::string_view name);
  std::size_t column_count() const { return names_.size(); }
  // Starts a row; the cells that follow fill its columns from the left, and a row may stop short.
  void begin_row();
  // The next cell of the current row; nullptr is an empty cell.
  void add_cell(const json* value);
  // Header, separator and one line per row, each line ending in a line feed.
  void render(std::string& out) const;

private:
  std::vector<std::string> names_;
  std::vector<std::size_t> widths_;
  std::string cells_;
  std::vector<std::size_t> cell_ends_;
  // Where each row's cells begin in cell_ends_.
  std::vector<std::size_t> row_starts_;
};

} // namespace morvane::commands::tool_formatter::detail
