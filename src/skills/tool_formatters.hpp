#pragma once

// The skill list as list_skills answers it, and its rendering, named by the tool's row.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "settings/skills.hpp"
#include "json/record.hpp"

namespace morvane::skills {

// The skills found by a rescan, in name order, and how many they are.
struct SkillList {
  std::vector<commands::skills::registry::SkillInfo> skills;
  std::uint64_t count = 0;

  static constexpr std::string_view json_name = "SkillList";
  static auto json_fields() {
    return std::tuple{morvane::json::field("skills", &SkillList::skills),
                      morvane::json::field("count", &SkillList::count)};
  }
};

} // namespace morvane::skills

namespace morvane::commands::tool_formatter {

std::string format_skills(const morvane::skills::SkillList& list);

} // namespace morvane::commands::tool_formatter
