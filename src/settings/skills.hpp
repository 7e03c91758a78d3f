#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "json/record.hpp"

// Agent skills: folders holding a "SKILL.md" (a short header with name and description, then instructions),
// discovered in fixed folders of the workspace and of the home folder. The core never runs a skill; activating one
// hands its text and the paths of its files to the model.

namespace morvane::commands::skills {

namespace parse {

struct Frontmatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

struct ParsedSkill {
  std::string name;
  std::string description;
  std::string body;
};

// The header (between the opening and the closing "---" lines) and the trimmed body; nullopt without either line.
std::optional<std::pair<std::string, std::string>> split_frontmatter(std::string_view text);

// The name and description of a header: top-level "key: value" lines, quoted values unquoted, " #" comments cut,
// and ">", "|", ">-", "|-" blocks of indented lines joined with line feeds.
Frontmatter parse_frontmatter(std::string_view header);

// A valid skill has a non-blank description; a blank or missing name takes the folder's name.
std::optional<ParsedSkill> parse_skill_md(std::string_view text, std::string_view folder_name);

// The trimmed body, or the whole text trimmed when there is no header.
std::string skill_body(std::string_view text);

} // namespace parse

namespace registry {

struct SkillInfo {
  std::string name;
  std::string description;
  // The skill's "SKILL.md".
  std::string location;
  // The skill's folder.
  std::string base_dir;
  // "project.agents", "project.claude", "project.github", "user.agents", "user.claude", "user.copilot", "user.codex".
  std::string source;

  static constexpr std::string_view json_name = "SkillInfo";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("name", &SkillInfo::name), field("description", &SkillInfo::description),
                      field("location", &SkillInfo::location), field("base_dir", &SkillInfo::base_dir),
                      field("source", &SkillInfo::source)};
  }
  friend bool operator==(const SkillInfo&, const SkillInfo&) = default;
};

// The discovered skills by name. Not guarded: SkillRegistry holds it behind its mutex.
class SkillSet {
public:
  // Forgets every skill and scans the sources anew: the workspace's ".agents/skills", ".claude/skills",
  // ".github/skills" (for a non-blank path), then the home folder's ".agents/skills", ".claude/skills",
  // ".copilot/skills", ".codex/skills" ($HOME, else $USERPROFILE). Of two skills of one name the one found first
  // wins. Problems are logged, never reported.
  void reload(std::optional<std::string_view> workspace_path);
  // In name order.
  std::vector<SkillInfo> list() const;
  const SkillInfo* find(std::string_view name) const;
  bool empty() const { return entries_.empty(); }

private:
  struct Entry {
    SkillInfo info;
    int precedence = 0;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// The application-wide registry. Each caller runs its whole step (reload and list, or reload-if-empty and
// activation) under the mutex, so no one sees a reload half done.
class SkillRegistry {
public:
  template <class F> auto locked(F&& step) {
    std::lock_guard guard(mutex_);
    return step(skills_);
  }

private:
  std::mutex mutex_;
  SkillSet skills_;
};

// "&" "<" ">" and the double quote as entities; apostrophes stay.
std::string escape_xml(std::string_view text);

// The activation text: the skill's body, its folder and up to 80 files of its "scripts", "references" and "assets".
// Errors: "Unknown skill: '{}'. Call list_skills to see available skills.", "Failed to read {}: {}".
Result<std::string> activate_skill_content(const SkillSet& skills, std::string_view name);

// The <available_skills> catalogue for the system prompt; the empty text for no skills.
std::string format_skills_catalog_xml(std::vector<SkillInfo> skills);

} // namespace registry

// Command handlers. A null registry (set-up did not register one) fails with "SkillRegistry state not initialized".
Result<std::vector<registry::SkillInfo>> list_skills(registry::SkillRegistry* skills,
                                                     std::optional<std::string> workspace_path);
Result<std::vector<registry::SkillInfo>> reload_skills(registry::SkillRegistry* skills,
                                                       std::optional<std::string> workspace_path);
// Reloads first only when the registry is empty.
Result<std::string> activate_skill_command(registry::SkillRegistry* skills, const std::string& name,
                                           std::optional<std::string> workspace_path);

} // namespace morvane::commands::skills
