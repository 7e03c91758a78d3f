#pragma once

// The built-in tool catalogue: the fixed list of tools offered to a model besides the tools of MCP servers.
//
// Each entry is a JSON object with exactly the members "name", "description" and "inputSchema" (in that order in
// the text). The argument names of the schemas are the keys the tools' argument readers accept, so a schema change
// goes together with a change of the reader.
//
// The agent loop's tool-list assembly and the MCP tool listing both read it; neither modifies it.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace morvane::commands::agent {

// The catalogue as one JSON text (a UTF-8 array of 97 tool objects), carried inside the program.
std::string_view builtin_tool_catalogue_text();

// The catalogue parsed into a JSON array, once, on first use (safe to call from several threads). Should the text
// ever fail to parse, the catalogue is the empty array: a missing catalogue must not stop a run.
const nlohmann::json& builtin_tool_catalogue();

// Converts one tool definition of the catalogue shape {"name", "description", "inputSchema"} to the function shape
// {"type": "function", "name", "description", "parameters"} that a run's tool list holds. "description" is copied,
// or null when missing; "parameters" is "inputSchema", else an existing "parameters", else null. Anything that is
// not an object with a string "name" yields nothing and is to be dropped from the list.
std::optional<nlohmann::json> to_function_shape(const nlohmann::json& tool);

} // namespace morvane::commands::agent
