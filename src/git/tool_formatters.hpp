#pragma once

// The formatters of the git tools whose results have a shape of their own, named by the tools' rows (tools.cpp).
// Each gives a text, or declines (nullopt) a value that is not of the kind it renders, so that the fallback applies.

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_formatter.hpp"

namespace morvane::commands::tool_formatter {

Formatted format_git_status(const nlohmann::json& value);
Formatted format_git_log(const nlohmann::json& value);
Formatted format_git_branches(const nlohmann::json& value);
Formatted format_git_commit(const nlohmann::json& value);
Formatted format_git_stashes(const nlohmann::json& value);
Formatted format_git_remotes(const nlohmann::json& value);
// git_tag_list: the tag names, "No tags found." for none.
Formatted format_tags(const nlohmann::json& value);

} // namespace morvane::commands::tool_formatter
