#pragma once

// The skill tools as the model is offered them: each a JSON object with "name", "description" and "inputSchema",
// read from this folder's tools.json. They are not in the built-in catalogue: the agent loop adds them after the MCP
// servers' tools, in agent mode only.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace morvane::skills {

// The definitions as a JSON array, parsed once on first use (safe to call from several threads).
const nlohmann::json& tool_definitions();

namespace detail {
// The text of tools.json, carried in the program.
std::string_view tool_definitions_text();
} // namespace detail

} // namespace morvane::skills
