// The readers of this folder's records, compiled once here instead of in every tool that reads them.

#include "skills/tool_args.hpp"
#include "json/read.hpp"

namespace morvane::json {
template Result<skills::ActivateSkillArgs> read_value<skills::ActivateSkillArgs>(const nlohmann::json&);
} // namespace morvane::json
