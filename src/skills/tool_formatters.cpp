// Result formatter of the skill list.

#include <iterator>
#include <string>

#include <fmt/format.h>

#include "skills/tool_formatters.hpp"
#include "tools/tool_formatter_read.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

Formatted format_skills(const json& value) {
  const json* skills = member(value, "skills");
  if (!skills || !skills->is_array())
    return std::nullopt;
  if (skills->empty())
    return "No skills available.";
  // The count the tool reports, which need not be the length of the list it sends.
  std::string text = fmt::format("Skills ({}):\n", as_count(member(value, "count")));
  for (const json& skill : *skills) {
    fmt::format_to(std::back_inserter(text), "  • {}", string_or(member(skill, "name"), "?"));
    if (const auto description = non_empty_string(member(skill, "description")))
      fmt::format_to(std::back_inserter(text), " — {}", cut_to_bytes(*description, 100));
    text += '\n';
  }
  return trimmed(std::move(text));
}

} // namespace morvane::commands::tool_formatter
