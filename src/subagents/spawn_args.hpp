#pragma once

// The arguments of a sub-agent spawn. Unlike the other tool records it is read with a failure wording of its own,
// the same for the tools `sub_agent_spawn` and `spawn_sub_agent` and the command of the same name.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::sub_agent {

struct SpawnSubAgentArgs {
  std::string title;
  std::string initial_instruction;
  std::optional<std::string> parent_task_id;
  // Any text; the catalogue offers "single", "autopilot" and "plan". Absent -> "single"; null is refused.
  std::string mode = "single";

  static constexpr std::string_view json_name = "SpawnSubAgentArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("title", &SpawnSubAgentArgs::title),
        field("initial_instruction", &SpawnSubAgentArgs::initial_instruction),
        field("parent_task_id", &SpawnSubAgentArgs::parent_task_id),
        field("mode", &SpawnSubAgentArgs::mode).defaulted(),
    };
  }
};

// Reads the spawn arguments; a failure reads "Invalid spawn_sub_agent args: {reader's text}". The values are not
// checked here (trimmed emptiness and length limits are the spawn's).
Result<SpawnSubAgentArgs> read_spawn_sub_agent_args(const nlohmann::json& args);

} // namespace morvane::commands::sub_agent
