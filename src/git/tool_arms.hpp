#pragma once

// The agent's git tools: the argument reading and the shape of each answer, on the workspace's executor.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "git/git.hpp"

namespace morvane::git {

// The 25 tool names, in the catalogue's order.
std::span<const std::string_view> git_tool_names();

// Runs git tool `name` with the call's arguments (an object; anything else counts as no arguments) through the
// workspace's executor. The answer's objects have their keys in ascending order. An unknown name fails with
// "Unknown tool: {name}".
Result<nlohmann::json> run_git_tool(std::string_view name, const nlohmann::json& args, Executor& executor,
                                    const Token& token = never_cancelled());

} // namespace morvane::git
