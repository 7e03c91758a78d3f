/*
 * Turns a tool's JSON result into text, trying the shared rules before the row's own formatter and
 * an array fallback, and hands the JSON back when none of them applies. The append functions write
 * into one string owned by the caller and recurse: a value goes to the array or object writer,
 * which sends nested values back. Arrays made only of objects become tables, laid out by
 * `append_table`, which in turn uses the cell and separator functions defined here. The layout
 * walks the rows twice, so the JSON must stay unchanged until the table is written.
 */
#include "tools/tool_formatter.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "tools/tool_formatter_read.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

namespace {

// Null is not counted as a scalar here, so [1, 2] prints as "1, 2" while [1, null] takes the mixed
// branch and prints one element per line.
bool is_scalar(const json& value) {
  return value.is_boolean() || value.is_number();
}

void append_value_text(std::string& out, const json& value);
void append_object_table(std::string& out, const json& objects);

void append_array_text(std::string& out, const json& array) {
  // Must come before the type tests: `all_of` holds for an empty range, so an empty array would
  // pass as a list of strings and print nothing.
  if (array.empty()) {
    out += "(empty)";
    return;
  }
  const auto all = [&](auto test) { return std::all_of(array.begin(), array.end(), test); };
  if (all([](const json& e) { return e.is_string(); })) {
    append_joined_strings(out, array, "\n");
  } else if (all(is_scalar)) {
    bool first = true;
    for (const json& element : array) {
      if (!std::exchange(first, false))
        out += ", ";
      append_json(out, element);
    }
  } else if (!all([](const json& e) { return e.is_object(); })) {
    bool first = true;
    for (const json& element : array) {
      if (!std::exchange(first, false))
        out += '\n';
      append_value_text(out, element);
    }
  } else {
    append_object_table(out, array);
  }
}

void append_object_text(std::string& out, const json& object) {
  if (object.empty()) {
    out += "(empty object)";
    return;
  }
  const auto message = as_string(member(object, "message"));
  // The size check makes sure that no other member is lost: {"message": "Saved", "path": "a"} has
  // two members but no "success", so it is written line by line. The value of "success" is not
  // looked at.
  if (message && object.size() == (member(object, "success") ? 2u : 1u)) {
    out += *message;
    return;
  }
  // A string "error" stands for the whole object; its other members are not shown.
  if (const auto error = as_string(member(object, "error"))) {
    out += "Error: ";
    out += *error;
    return;
  }
  // The object's text is out[start, end): its own trimming must not reach into what came before it.
  const std::size_t start = out.size();
  for (const auto& [name, item] : object.items()) {
    out += name;
    out += ": ";
    append_value_text(out, item);
    out += '\n';
  }
  trim_trailing_white_space(out, start);
}

void append_value_text(std::string& out, const json& value) {
  if (value.is_string())
    out += value.get_ref<const std::string&>();
  else if (value.is_array())
    append_array_text(out, value);
  else if (value.is_object())
    append_object_text(out, value);
  else
    append_json(out, value);
}

void append_object_table(std::string& out, const json& objects) {
  // Columns in order of first appearance; the names stay valid as long as `objects` does.
  std::vector<std::string_view> columns;
  std::unordered_set<std::string_view> known;
  for (const json& object : objects)
    for (const auto& item : object.items())
      if (known.insert(item.key()).second)
        columns.push_back(item.key());
  // Reached when no object has a member, as in [{}, {}], which gives "2 empty object(s)"; a table
  // would have no columns.
  if (columns.empty()) {
    fmt::format_to(std::back_inserter(out), "{} empty object(s)", objects.size());
    return;
  }
  const std::size_t start = out.size();
  // Every column is visited for every row, so a member that an object lacks leaves a blank cell,
  // while a member holding JSON null shows "NULL".
  append_table(out, columns, objects, [&](const json& object, auto visit) {
    for (std::size_t column = 0; column < columns.size(); ++column)
      visit(column, member(object, columns[column]));
    return true;
  });
  fmt::format_to(std::back_inserter(out), "\n{} row(s)", objects.size());
  trim_trailing_white_space(out, start);
}

// The rules that come before any tool's own formatter: an error text and the acknowledgements.
Formatted shortcut(const json& object) {
  if (const auto error = as_string(member(object, "error")))
    return fmt::format("Error: {}", *error);
  const json* success = member(object, "success");
  if (!success || !success->is_boolean())
    return std::nullopt;
  const bool succeeded = success->get<bool>();
  const auto message = as_string(member(object, "message"));
  if (message && object.size() == 2)
    return succeeded ? std::string(*message) : fmt::format("✗ {}", *message);
  // At most one member besides "success" is dropped here: {"success": true, "count": 3} gives "✓
  // Done", while an object with three members goes on to the tool's own formatter.
  if (!message && object.size() <= 2)
    return std::string(succeeded ? "✓ Done" : "✗ Failed");
  return std::nullopt;
}

} // namespace

json format_result_human_readable(const Rendering& rendering, json result) {
  if (rendering.keeps_json)
    return result;
  if (result.is_null())
    return "(null)";
  // Null and strings have returned by the end of this check, so a row's formatter receives neither
  // from this entry.
  if (result.is_string())
    return result;
  if (result.is_object())
    if (auto text = shortcut(result))
      return std::move(*text);
  if (rendering.formatter)
    if (auto text = rendering.formatter(result))
      return std::move(*text);
  if (result.is_array()) {
    if (result.empty())
      return "(empty)";
    // Arrays of numbers, objects or mixed elements do not become text here; like objects that no
    // rule took, they are returned as JSON.
    if (std::all_of(result.begin(), result.end(), [](const json& e) { return e.is_string(); })) {
      std::string text;
      append_array_text(text, result);
      return text;
    }
  }
  return result;
}

std::string value_to_text(const json& value) {
  std::string text;
  append_value_text(text, value);
  return text;
}

std::string render_object_table(const json& objects) {
  std::string text;
  append_object_table(text, objects);
  return text;
}

// The view points into `value` or into `scratch`, so it ends with whichever backs it; a second
// call with the same `scratch` overwrites the earlier text.
std::string_view detail::cell_view(const json& value, std::string& scratch) {
  if (value.is_string())
    return value.get_ref<const std::string&>();
  scratch.clear();
  if (value.is_null())
    scratch = "NULL";
  else
    append_json(scratch, value);
  return scratch;
}

std::string cell_text(const json& value) {
  std::string scratch;
  return std::string(cell_view(value, scratch));
}

void table_separator(std::string& text, std::span<const std::size_t> widths) {
  text += '|';
  for (std::size_t width : widths) {
    // The two extra dashes match the space on each side of a cell's text: width 4 gives six
    // dashes.
    text.append(width + 2, '-');
    text += '|';
  }
  text += '\n';
}

// A text longer than `width` is written whole, which pushes the rest of its line to the right.
void detail::append_cell(std::string& out, std::string_view text, std::size_t width) {
  out += ' ';
  append_left_aligned(out, text, width);
  out += " |";
}

std::string format_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
  std::string text;
  // The upper bounds are inclusive, so a unit starts just above its own size: 1024 gives "1024 B",
  // 1025 gives "1 KB" and 1048576 still gives "1024 KB". Halves round to even, so 2560 bytes, 2.5
  // KB, gives "2 KB".
  if (bytes <= kib) {
    fmt::format_to(std::back_inserter(text), "{} B", bytes);
  } else if (bytes <= mib) {
    append_fixed(text, static_cast<double>(bytes) / kib, 0);
    text += " KB";
  } else if (bytes <= gib) {
    append_fixed(text, static_cast<double>(bytes) / mib, 1);
    text += " MB";
  } else {
    append_fixed(text, static_cast<double>(bytes) / gib, 1);
    text += " GB";
  }
  return text;
}

Formatted format_ack(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  // The message is taken whatever "success" says, and an object with neither a string message nor
  // a true "success" is declined.
  if (const auto message = as_string(member(value, "message")))
    return std::string(*message);
  if (is_true(member(value, "success")))
    return "✓ Done";
  return std::nullopt;
}

Formatted format_named_list(const json& value, std::string_view label) {
  if (!value.is_array())
    return std::nullopt;
  if (value.empty())
    return fmt::format("No {} found.", label);
  std::string text;
  // Elements that are not strings are skipped, so a non-empty array without strings gives an empty
  // text, not the "No … found." sentence.
  append_joined_strings(text, value, "\n");
  return text;
}

std::string format_named_list(const std::vector<std::string>& names, std::string_view label) {
  if (names.empty())
    return fmt::format("No {} found.", label);
  return fmt::format("{}", fmt::join(names, "\n"));
}

Formatted string_passthrough(const json& value) {
  if (!value.is_string())
    return std::nullopt;
  return value.get<std::string>();
}

} // namespace morvane::commands::tool_formatter
