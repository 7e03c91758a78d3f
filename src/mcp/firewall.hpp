#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "settings/settings_dir.hpp"

namespace morvane::commands::mcp_client::manager {
class McpClientManager;
}

namespace morvane::commands::tool_executor {

// An MCP tool call from a run: admitted only when the server is registered, enabled globally and enabled for the
// workspace profile the call runs under; then handed to the MCP client, whose answer is the call's answer. A
// refusal is logged and tells the model what to do. The profile check fails closed: when the stored server list
// cannot be read the call is refused with the store's text.
Result<nlohmann::json> call_mcp_behind_firewall(mcp_client::manager::McpClientManager& manager,
                                                const user_settings::AppData& data, const std::string& server_id,
                                                const std::string& tool_name, const nlohmann::json& args,
                                                std::int32_t workspace_profile_id,
                                                const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::tool_executor
