// The readers of this folder's records, compiled once here instead of in every command and tool that reads them.

#include "agent/run_params.hpp"
#include "json/read.hpp"

namespace morvane::json {
template Result<commands::agent::AgentWorkflowParams>
read_value<commands::agent::AgentWorkflowParams>(const nlohmann::json&);
template Result<commands::agent::workflow_launcher::LaunchWorkflowParams>
read_value<commands::agent::workflow_launcher::LaunchWorkflowParams>(const nlohmann::json&);
} // namespace morvane::json
