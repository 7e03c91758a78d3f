// The readers of this folder's records, compiled once here instead of in every command and tool that reads them.

#include "tools/skill_tool_args.hpp"
#include "json/read.hpp"

namespace morvane::json {
template Result<tools::ActivateSkillArgs> read_value<tools::ActivateSkillArgs>(const nlohmann::json&);
} // namespace morvane::json
