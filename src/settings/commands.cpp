#include "rows/command_dsl.hpp"
#include "settings/command_rows.hpp"
#include "settings/credentials.hpp"
#include "settings/preferences.hpp"
#include "settings/profile_commands.hpp"
#include "settings/skills.hpp"
#include "settings/workspace_profiles.hpp"
#include "settings/workspace_settings.hpp"
#include "storage/key_value.hpp"

// The rows of settings, workspaces and skills, and the rows of chat storage that reach the settings folder: the
// key-value store routes preference keys to the preferences file and the email to the credential record, and chat
// deletion finds a sub-agent's repository through the chat's workspace profile. The profile rows that add, change
// and delete workspace profiles also reach the executor pool and the MCP server list: src/mcp adds them.
namespace morvane::settings {

namespace {

using namespace rows;
using AppData = user_settings::AppData;
using SkillInfo = commands::skills::registry::SkillInfo;
using SkillRegistry = commands::skills::registry::SkillRegistry;
using WorkspaceSettings = commands::workspace_settings::WorkspaceSettings;
using OptText = std::optional<std::string>;
namespace db = commands::database;
namespace skills = commands::skills;

db::SettingsAccess settings_access(const shell::AppHandle& app) {
  AppData data{app.data_folder()};
  namespace preferences = user_settings::preferences;
  namespace credentials = user_settings::credentials;
  return db::SettingsAccess{
      .is_preference_key = [](std::string_view key) { return preferences::is_preference_key(key); },
      .get_preference = [data](const std::string& key) -> Result<std::optional<nlohmann::json>> {
        return preferences::get_value(data, key);
      },
      .set_preference = [data](const std::string& key,
                               const nlohmann::json& value) { return preferences::set_value(data, key, value); },
      .load_all_preferences = [data] { return preferences::load_all_json(data); },
      .get_email = [data] { return credentials::get_email(data); },
      .set_email = [data](const std::string& email) { return credentials::set_email(data, email); },
  };
}

Result<void> set_db_key(shell::AppHandle app, std::string key, nlohmann::json value) {
  return db::set_db_key(app, settings_access(app), std::move(key), std::move(value));
}
Result<nlohmann::json> get_db_key(shell::AppHandle app, std::string key) {
  return db::get_db_key(app, settings_access(app), std::move(key));
}
Result<nlohmann::json> get_all_preferences(shell::AppHandle app) {
  return db::get_all_preferences(app, settings_access(app));
}

// The skill registry is optional: without it the skill commands read the skill folders afresh.
Result<std::vector<SkillInfo>> list_skills(shell::AppHandle app, OptText workspace_path) {
  return skills::list_skills(app.try_state<SkillRegistry>().get(), std::move(workspace_path));
}
Result<std::vector<SkillInfo>> reload_skills(shell::AppHandle app, OptText workspace_path) {
  return skills::reload_skills(app.try_state<SkillRegistry>().get(), std::move(workspace_path));
}
Result<std::string> activate_skill_command(shell::AppHandle app, std::string name, OptText workspace_path) {
  return skills::activate_skill_command(app.try_state<SkillRegistry>().get(), name, std::move(workspace_path));
}

} // namespace

void add_commands(std::vector<CommandEntry>& table) {
  // Settings, workspaces and skills
  table.push_back(command<&activate_skill_command>("activate_skill_command", AppParam{}, Arg<std::string>{"name"},
                                                   Opt<std::string>{"workspacePath"}));
  table.push_back(
      command<&commands::semantic::get_workspace_profiles>("get_workspace_profiles", DataFolder<AppData>{}));
  table.push_back(command<&commands::workspace_settings::get_workspace_settings>(
      "get_workspace_settings", DataFolder<AppData>{}, Opt<std::int32_t>{"workspaceProfileId"}));
  table.push_back(command<&list_skills>("list_skills", AppParam{}, Opt<std::string>{"workspacePath"}));
  table.push_back(command<&reload_skills>("reload_skills", AppParam{}, Opt<std::string>{"workspacePath"}));
  table.push_back(command<&commands::workspace_settings::set_workspace_settings>(
      "set_workspace_settings", DataFolder<AppData>{}, Opt<std::int32_t>{"workspaceProfileId"},
      Arg<WorkspaceSettings>{"settings"}));
  // Preferences
  table.push_back(command<&get_all_preferences>("get_all_preferences", AppParam{}));
  table.push_back(command<&get_db_key>("get_db_key", AppParam{}, Arg<std::string>{"key"}));
  table.push_back(
      command<&set_db_key>("set_db_key", AppParam{}, Arg<std::string>{"key"}, Arg<nlohmann::json>{"value"}));
}

} // namespace morvane::settings
