#pragma once

// The renderings of the sub-agent tools whose results have a shape of their own, named by the tools' rows.

#include <string>
#include <vector>

#include "subagents/records.hpp"
#include "tools/tool_formatter.hpp"

namespace morvane::commands::tool_formatter {

std::string format_sub_agent_spawn(const sub_agent::SpawnedSubAgent& spawned);
std::string format_sub_agent_list(const std::vector<sub_agent::SubAgentStatus>& agents);
std::string format_sub_agent_wait(const sub_agent::WaitedSubAgent& waited);
// The answer's text; "✗ {message}" without an answer; declined for an empty text, whose record the model reads.
Formatted format_sub_agent_result(const sub_agent::SubAgentResult& result);
std::string format_sub_agent_status(const sub_agent::SubAgentCheck& check);
std::string format_group_post(const sub_agent::GroupPost& post);

} // namespace morvane::commands::tool_formatter
