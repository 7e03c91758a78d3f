/*
 * Turns JSON into typed spawn arguments through the record's field list, putting the tool's name
 * before a failed read's text.
 */
#include "subagents/spawn_args.hpp"

#include "json/read.hpp"

namespace morvane::commands::sub_agent {

Result<SpawnSubAgentArgs> read_spawn_sub_agent_args(const nlohmann::json& args) {
  auto read = morvane::json::read_value<SpawnSubAgentArgs>(args);
  if (!read)
    return fail("Invalid spawn_sub_agent args: {}", read.error().message);
  return read;
}

} // namespace morvane::commands::sub_agent
