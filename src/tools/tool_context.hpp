#pragma once

// Where one tool call acts, whoever made it (the agent loop, or the interface through `call_mcp_tool`).

#include <cstdint>
#include <memory>
#include <string>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "tools/tool_state.hpp"

namespace morvane::workspace_executor {
class WorkspaceExecutor;
class WorkspaceChoice;
} // namespace morvane::workspace_executor

namespace morvane::commands::tool_executor {

struct ToolContext {
  // The application-wide state objects (`ExecutorPool`, `SkillRegistry`, `McpClientState`, …), the data folder
  // and event emission. A default handle reaches no application: arms that need one fail on it.
  shell::AppHandle app;
  // The workspace root; empty when the call has no workspace.
  std::string workspace_path;
  std::int32_t workspace_profile_id = 1;
  // Empty when the caller has none.
  std::string chat_id;
  // The running tool calls by call id; only arms that register running work for abort touch it.
  std::shared_ptr<ToolState> tool_state;
  // The run's choice of executor for `workspace_path`, made once per run; null when the caller made none.
  std::shared_ptr<workspace_executor::WorkspaceChoice> workspace;

  // The executor every file, git and system arm acts through: the run's choice, or one chosen for this call alone
  // when the caller keeps none. Never null on success; fails with the routing's error.
  Result<std::shared_ptr<workspace_executor::WorkspaceExecutor>> executor(const CancellationToken& token) const;
};

} // namespace morvane::commands::tool_executor
