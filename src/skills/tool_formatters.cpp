// Rendering of the skill list.

#include <iterator>
#include <string>

#include <fmt/format.h>

#include "skills/tool_formatters.hpp"
#include "tools/tool_formatter_read.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

std::string format_skills(const morvane::skills::SkillList& list) {
  if (list.skills.empty())
    return "No skills available.";
  // The count the record carries, which the rendering takes as it is rather than counting the list again.
  std::string text = fmt::format("Skills ({}):\n", list.count);
  for (const skills::registry::SkillInfo& skill : list.skills) {
    fmt::format_to(std::back_inserter(text), "  • {}", skill.name);
    if (!skill.description.empty())
      fmt::format_to(std::back_inserter(text), " — {}", cut_to_bytes(skill.description, 100));
    text += '\n';
  }
  return trimmed(std::move(text));
}

} // namespace morvane::commands::tool_formatter
