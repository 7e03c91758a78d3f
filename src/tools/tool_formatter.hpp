#pragma once

// Rendering of a successful tool result (a JSON value) as the compact text the model reads.
//
//   nlohmann::json shown = tool_formatter::format_result_human_readable(found.rendering, std::move(result));
//
// A tool's rendering is part of its row (tools/tool_table.hpp): the family that adds the row names the tool's own
// formatter, and the MCP branch names the one of MCP servers' tools. The entry tries its rules in order: results
// that must stay JSON (the task tools' records), null, strings, {"error": "..."}, acknowledgements built of
// "success" and "message", the tool's own formatter, and a fallback for arrays. What it returns is a JSON string
// whenever a rule produced text, else the result itself. Nothing here fails or keeps state: a member that is
// missing or of another type takes the formatter's default, and a formatter that cannot render a value declines
// (nullopt), after which the fallback decides.
//
// Object members are always walked in ascending byte order of their names, as the value tree keeps them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace morvane::commands::tool_formatter {

// A formatter's answer: the text, or nullopt when it declines the value.
using Formatted = std::optional<std::string>;

// A tool's own formatter: the text of a result, or nullopt when it declines the value.
using Formatter = Formatted (*)(const nlohmann::json& value);

// How one tool's results are rendered.
struct Rendering {
  // The tool's own formatter, tried after the shared rules; null: the shared rules and the fallback alone.
  Formatter formatter = nullptr;
  // The result comes back as it is, whatever it holds (a null stays null): the task tools' records, which the loop
  // and the interface read back as JSON.
  bool keeps_json = false;
};

// A tool's result rendered as `rendering` says.
nlohmann::json format_result_human_readable(const Rendering& rendering, nlohmann::json result);

// Any JSON value as text: scalars as their JSON text (a string unchanged), arrays by what they hold (strings one
// per line, scalars comma-separated, objects as a table), objects one "name: value" line per member.
std::string value_to_text(const nlohmann::json& value);

// An array of objects as a table: one column per member name (first seen first), a header, a separator, one line
// per object, then "{n} row(s)". Column widths are in bytes while the filling counts characters, so a cell with
// non-ASCII text receives more spaces than its byte length suggests; the model reads it the same either way.
std::string render_object_table(const nlohmann::json& objects);

// One table cell: null as "NULL", scalars as in value_to_text, arrays and objects as compact JSON text.
std::string cell_text(const nlohmann::json& value);

// Appends "|", then "-" repeated width + 2 times and "|" per column, then a line feed.
void table_separator(std::string& text, std::span<const std::size_t> widths);

// A byte count for people: "1024 B", "2 KB", "1.0 MB", "3.5 GB" (decimals rounded as printf does).
std::string format_bytes(std::uint64_t bytes);

// The formatters shared by several tools.
// An object's string "message", else "✓ Done" when "success" is true.
Formatted format_ack(const nlohmann::json& value);
// An array's string elements one per line, "No {label} found." when it is empty.
Formatted format_named_list(const nlohmann::json& value, std::string_view label);
// Texts one per line, "No {label} found." when there are none.
std::string format_named_list(const std::vector<std::string>& names, std::string_view label);
// A string unchanged.
Formatted string_passthrough(const nlohmann::json& value);

} // namespace morvane::commands::tool_formatter
