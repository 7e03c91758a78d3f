// The skill tools. Skill folders are always read on this machine, also for an SSH workspace (its path is then
// looked up as a local folder): no executor is asked.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/skills.hpp"
#include "skills/tool_args.hpp"
#include "skills/tool_definitions.hpp"
#include "skills/tool_formatters.hpp"
#include "skills/tool_rows.hpp"
#include "tools/tool_table.hpp"

namespace morvane::skills {

namespace {

using commands::skills::registry::SkillRegistry;
using commands::tool_executor::ToolContext;

std::optional<std::string> folder_of(const std::string& path) {
  return path.empty() ? std::nullopt : std::optional<std::string>(path);
}

// Rescans every time: the argument's folder when it is a non-empty text, else the call's workspace.
Result<SkillList> list_skills_arm(const ToolContext& context, ListSkillsArgs args, const CancellationToken&) {
  std::optional<std::string> folder = folder_of(context.workspace_path);
  if (args.workspace_path && !args.workspace_path->empty())
    folder = std::move(args.workspace_path);
  auto listed = MORVANE_TRY(commands::skills::reload_skills(context.app.try_state<SkillRegistry>().get(), folder));
  const std::size_t count = listed.size();
  return SkillList{std::move(listed), count};
}

// Scans only when the registry holds nothing yet, so a skill added since the last scan needs a list_skills first.
Result<std::string> activate_skill_arm(const ToolContext& context, ActivateSkillArgs args, const CancellationToken&) {
  return commands::skills::activate_skill_command(context.app.try_state<SkillRegistry>().get(), args.name,
                                                  folder_of(context.workspace_path));
}

} // namespace

const nlohmann::json& tool_definitions() {
  // A function-local static: parsed once, and the initialisation is thread-safe.
  static const nlohmann::json definitions = [] {
    nlohmann::json parsed = nlohmann::json::parse(detail::tool_definitions_text(), nullptr, /*allow_exceptions=*/false);
    return parsed.is_array() ? parsed : nlohmann::json::array();
  }();
  return definitions;
}

void add_tools(commands::tool_executor::ToolTable& table) {
  using commands::tool_executor::tool;
  table.add(tool<ListSkillsArgs, SkillList, &list_skills_arm>("list_skills")
                .rendered_by(&commands::tool_formatter::format_skills));
  table.add(tool<ActivateSkillArgs, std::string, &activate_skill_arm>("activate_skill"));
}

} // namespace morvane::skills
