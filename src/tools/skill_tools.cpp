// The skill tools. Skill folders are always read on this machine, also for an SSH workspace (its path is then
// looked up as a local folder): no executor is asked.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "settings/skills.hpp"
#include "tools/skill_tool_args.hpp"
#include "tools/tool_formatter_read.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_rows.hpp"
#include "tools/tool_table.hpp"

namespace morvane::commands::tool_formatter {

namespace {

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

} // namespace

} // namespace morvane::commands::tool_formatter

namespace morvane::tools {

// `list_skills`, read leniently (tools/lenient_args.hpp): a value of another kind is absent.
struct ListSkillsArgs {
  // A folder to scan instead of the call's workspace; empty counts as absent.
  std::optional<std::string> workspace_path;

  static constexpr std::string_view json_name = "ListSkillsArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    return std::tuple{morvane::json::field("workspace_path", &ListSkillsArgs::workspace_path)};
  }
};

namespace {

using commands::tool_executor::ToolContext;
namespace skills = commands::skills;

std::optional<std::string> folder_of(const std::string& path) {
  return path.empty() ? std::nullopt : std::optional<std::string>(path);
}

// Rescans every time: the argument's folder when it is a non-empty text, else the call's workspace.
Result<nlohmann::json> list_skills_arm(const ToolContext& context, ListSkillsArgs args, const CancellationToken&) {
  std::optional<std::string> folder = folder_of(context.workspace_path);
  if (args.workspace_path && !args.workspace_path->empty())
    folder = std::move(args.workspace_path);
  auto listed =
      MORVANE_TRY(skills::reload_skills(context.app.try_state<skills::registry::SkillRegistry>().get(), folder));
  const std::size_t count = listed.size();
  return nlohmann::json{{"skills", commands::tool_executor::to_result(listed)}, {"count", count}};
}

// Scans only when the registry holds nothing yet, so a skill added since the last scan needs a list_skills first.
Result<nlohmann::json> activate_skill_arm(const ToolContext& context, ActivateSkillArgs args,
                                          const CancellationToken&) {
  return commands::tool_executor::to_result(skills::activate_skill_command(
      context.app.try_state<skills::registry::SkillRegistry>().get(), args.name, folder_of(context.workspace_path)));
}

} // namespace

void add_tools(commands::tool_executor::ToolTable& table) {
  using commands::tool_executor::tool;
  table.add(tool<ListSkillsArgs, &list_skills_arm>("list_skills").rendered_by(commands::tool_formatter::format_skills));
  table.add(tool<ActivateSkillArgs, &activate_skill_arm>("activate_skill"));
}

} // namespace morvane::tools
