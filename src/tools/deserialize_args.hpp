#pragma once

// Typed reading of a tool call's arguments into the tool's argument record.
//
// The arguments arrive as a JSON value: an object (the usual form), a positional array (one element per field in
// declaration order), or a string holding JSON text, which is parsed and, when it does not parse, repaired first.
// Every failure becomes one sentence addressed to the model, which it sees as the tool's result:
//
//   "Invalid arguments for tool 'read_file': Missing required field: 'path'. Please provide a valid JSON object
//    with the correct field types as specified in the tool schema."
//   "Invalid arguments for tool 'read_file': arguments string is not valid JSON (EOF while parsing a string at
//    line 1 column 9). Please provide a valid JSON object with the required fields."
//
// Usage, in the branch of a tool, before anything of the tool runs:
//
//   auto args = tool_executor::deserialize_args<filesystem::ReadFileArgs>(call.arguments, "read_file");
//   if (!args) return fail_text(args.error().message);
//
// This header is light. The readers of the records in files/file_tool_args.hpp and system/system_tool_args.hpp are
// compiled once in files/records.cpp and system/records.cpp; for any other record, include "json/read.hpp" where
// deserialize_args is called.

#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
} // namespace morvane::json

namespace morvane::commands::tool_executor {

namespace detail {

// Reads one record from a value into `*record`; the failure is the reader's own text.
using RecordReader = Result<void> (*)(const nlohmann::json& value, void* record);

template <class T> Result<void> read_record(const nlohmann::json& value, void* record) {
  auto read = MORVANE_TRY(json::read_value<T>(value));
  *static_cast<T*>(record) = std::move(read);
  return {};
}

// Everything of deserialize_args but the record's own reader, compiled once for all records.
Result<void> deserialize_into(const nlohmann::json& args, std::string_view tool_name, RecordReader read, void* record);

} // namespace detail

// The record `T` read from a tool call's arguments. `tool_name` only names the tool in log lines and failures.
// Members that are not fields are skipped; a string holding the JSON text of another string is not parsed twice,
// and fails as a string.
template <json::RecordType T> Result<T> deserialize_args(const nlohmann::json& args, std::string_view tool_name) {
  T record{};
  MORVANE_TRY(detail::deserialize_into(args, tool_name, &detail::read_record<T>, &record));
  return record;
}

} // namespace morvane::commands::tool_executor
