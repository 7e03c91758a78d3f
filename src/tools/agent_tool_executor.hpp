#pragma once

// The agent run's entry to the tool executor: one tool call with the run's workspace and chat. The run receives an
// executor through this interface, so the loop does not depend on how tools are dispatched (built-in families, MCP
// servers) and tests can hand it a scripted one.

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "llm/tool_call.hpp"
#include "tools/tool_context.hpp"
#include "tools/tool_table.hpp"

namespace morvane::commands::tool_executor {

using AgentToolContext = ToolContext;
using agent::ToolCall;

// A call's answer as the model reads it.
struct ToolAnswer {
  // The result rendered for the model (a JSON string whenever its formatter made text).
  nlohmann::json value;
  // The tool answered and said in its result that it failed (an MCP server's result with "isError": true); the
  // rendered text says so in its own words.
  bool is_error = false;
  // The value the tool built, before rendering: the loop reads the record a trait names from it (the changed task).
  ToolValue result;
};

class AgentToolExecutor {
public:
  virtual ~AgentToolExecutor() = default;
  // The tool a call names, looked up once per call: the loop takes the call's traits from it and hands it back to
  // run the call.
  virtual FoundTool find_tool(std::string_view name) const = 0;
  // Runs `call` (arguments already read from the provider's text) of `tool`, found for the call's name, and answers
  // its result rendered for the model, or the error text of the failure (an unknown tool is such a failure).
  // Throws Cancelled when the run is cancelled meanwhile.
  virtual Result<ToolAnswer> execute_tool_for_agent(const AgentToolContext& context, const FoundTool& tool,
                                                    const ToolCall& call, const CancellationToken& token) = 0;
};

// The executor of an application whose tool families are not registered: every tool name is unknown to it.
class UnknownToolExecutor final : public AgentToolExecutor {
public:
  FoundTool find_tool(std::string_view) const override { return {}; }
  Result<ToolAnswer> execute_tool_for_agent(const AgentToolContext&, const FoundTool&, const ToolCall& call,
                                            const CancellationToken&) override {
    return fail_text("Unknown tool: " + call.name);
  }
};

} // namespace morvane::commands::tool_executor
