#pragma once

// The tool calls of one answer: executed one after another through the run's tool executor, each reported to the
// interface and added to the window as a tool turn before the next one starts.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/run_context.hpp"
#include "llm/tool_call.hpp"

namespace morvane::commands::agent::orchestrator {

// The arguments an assistant turn carries in place of a call's arguments that are beyond repair.
inline constexpr std::string_view kIrreparableArguments =
    R"({"error":"malformed arguments - original was not valid JSON and could not be repaired"})";

// The arguments of an answer's tool call as the executor receives them: a JSON text is parsed, a broken one
// repaired; a text beyond repair stays the raw text, which the tool's argument reading then reports.
nlohmann::json call_arguments(const nlohmann::json& raw);

// The arguments text an assistant turn carries for a call: valid JSON text as sent, broken text repaired, text
// beyond repair replaced by a placeholder object; other values as their JSON text, missing ones as "".
std::string window_arguments(const nlohmann::json& raw, const std::string& tool_name);

// The calls of an answer in the window's form: {"id", "type": "function", "function": {"name", "arguments"}}.
nlohmann::json window_tool_calls(const std::vector<ToolCall>& calls);

// Executes `calls` (their arguments read by `call_arguments`) in order. Never fails: a failing tool's error becomes
// its result.
void execute_tool_calls(RunServices& services, const RunPlan& plan, const RunHandles& handles, RunState& run,
                        const std::vector<ToolCall>& calls);

} // namespace morvane::commands::agent::orchestrator
