#pragma once

#include <string_view>

namespace morvane::commands::agent::orchestrator {

// The log target of a run's lines, from the request layer and the loop alike.
inline constexpr std::string_view kOrchestratorLogTarget = "app_lib::commands::agent::orchestrator";

} // namespace morvane::commands::agent::orchestrator
