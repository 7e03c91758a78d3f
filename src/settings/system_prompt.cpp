/*
 * Assembles the system prompt text from fixed blocks in prompt_texts, the workspace profile and
 * the skills registry. build_system_prompt_with_workspace appends the parts in a fixed order to
 * one string, and calls build_remote_workspace_prompt for a profile of type "remote". Agent runs
 * get extra instructions and the skills catalogue, which is read under the registry's lock.
 */
#include "settings/system_prompt.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/text.hpp"
#include "settings/prompt_texts.hpp"
#include "settings/skills.hpp"

namespace morvane::commands::workspace_settings {

namespace {
// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool blank(const std::string& text) {
  return trim_ascii_space(text).empty();
}

int current_year() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}
} // namespace

std::string build_remote_workspace_prompt(const std::string& os, const std::string& working_dir,
                                          const std::string& user) {
  std::string block(prompt_texts::kRemoteWorkspace);
  replace_all(block, "{os}", os);
  replace_all(block, "{working_dir}", working_dir);
  std::string_view tips = prompt_texts::kTipsUnknown;
  if (os == "windows")
    tips = prompt_texts::kTipsWindows;
  else if (os == "linux")
    tips = prompt_texts::kTipsLinux;
  else if (os == "macos")
    tips = prompt_texts::kTipsMacos;
  // The template is a named constant rather than a literal, hence fmt::runtime. The user name is
  // an argument, so braces in it stay plain text.
  return block + "\n\n" + std::string(tips) + "\n\n" +
         fmt::format(fmt::runtime(prompt_texts::kDestructiveWarnings), user);
}

std::string build_system_prompt_with_workspace(const std::optional<semantic::WorkspaceProfile>& profile, bool agent,
                                               skills::registry::SkillRegistry* skills) {
  std::string prompt;
  // Puts a line feed between parts but none before the first, so a missing or blank profile prompt
  // leaves no empty line at the top.
  auto add = [&](std::string_view part) {
    if (!prompt.empty())
      prompt += '\n';
    prompt += part;
  };
  if (profile && profile->system_prompt && !blank(*profile->system_prompt))
    add(*profile->system_prompt);
  add(prompt_texts::time_rule(current_year()));
  if (agent) {
    add(prompt_texts::kPlanningInstructions);
    add(prompt_texts::kSubAgentAwareness);
    add(prompt_texts::kTokenEfficiency);
  }
  add(prompt_texts::kPythonProcedure);

  if (profile && profile->type == "remote")
    prompt += "\n\n" + build_remote_workspace_prompt(profile->remote_os.value_or("unknown"),
                                                     profile->remote_working_dir.value_or("/root"),
                                                     profile->remote_user.value_or("root"));
  if (agent) {
    prompt += prompt_texts::kSkillsBlock;
    if (skills) {
      // The catalogue is built as a string of its own inside the lock, so nothing refers to the
      // set afterwards.
      auto catalogue = skills->locked(
          [](skills::registry::SkillSet& set) { return skills::registry::format_skills_catalog_xml(set.list()); });
      if (!catalogue.empty())
        prompt += "\n" + catalogue + "\n";
    }
  }
  return prompt;
}

} // namespace morvane::commands::workspace_settings
