/*
 * Covers skills from file to prompt text: parsing the header of a SKILL.md, finding skill folders
 * below a workspace and the home folder, and formatting one activated skill or the whole
 * catalogue. The registry tests first point HOME at a temporary folder and write the skills, then
 * call the commands, because the registry reads the folders when it is asked to list, reload or
 * activate. When two skills share a name, the one from the workspace is kept and the other is
 * logged as shadowed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/skills.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "json/write.hpp"

namespace morvane::commands::skills {
namespace {

using registry::SkillInfo;
using registry::SkillRegistry;
using registry::SkillSet;
using test_support::CapturedLog;
using test_support::ScopedEnv;
using test_support::TempFolder;
using test_support::write_file;

TEST(SkillFile, HeaderForms) {
  struct Case {
    const char* what;
    std::string text;
    // Also decides the kind of check: without a name the parser must return nothing, and the
    // description and body of the case are not looked at.
    std::optional<std::string> name; // nullopt: no skill
    std::string description;
    std::string body;
  };
  // The header must start on the very first line and be closed; blanks after the dashes and a
  // byte-order mark are tolerated. Block values keep their line breaks even in the folded ">"
  // form, so this is narrower than full YAML. A "#" starts a comment only after a blank, which
  // leaves "C#8 rules" whole. Only a missing or blank description makes a file no skill; a missing
  // name does not.
  const std::vector<Case> cases = {
      {"plain", "---\nname: pdf\ndescription: Reads PDFs\n---\n\n# Body\n\n", "pdf", "Reads PDFs", "# Body"},
      {"opening line with a trailing blank", "--- \nname: a\ndescription: d\n---\nB", "a", "d", "B"},
      {"blank line before the header", "\n---\nname: a\ndescription: d\n---\nB", std::nullopt, "", ""},
      {"no closing line", "---\nname: a\ndescription: d\n", std::nullopt, "", ""},
      {"folded block", "---\ndescription: >\n  first line\n  second line\nname: n\n---\n", "n",
       "first line\nsecond line", ""},
      {"block with an empty line", "---\ndescription: |-\n  one\n\n  two\n---\n", "folder", "one\n\ntwo", ""},
      {"quoted with a colon", "---\ndescription: 'Use: carefully'\n---\n", "folder", "Use: carefully", ""},
      {"comment after a blank", "---\ndescription: Does it # not this\n---\n", "folder", "Does it", ""},
      {"hash without a blank", "---\ndescription: C#8 rules\n---\n", "folder", "C#8 rules", ""},
      {"empty name", "---\nname:\ndescription: d\n---\n", "folder", "d", ""},
      {"nested keys skipped", "---\nmeta:\n  description: nested\ndescription: top\n---\n", "folder", "top", ""},
      {"later key wins", "---\ndescription: one\ndescription: two\n---\n", "folder", "two", ""},
      {"blank description", "---\nname: a\ndescription: '  '\n---\n", std::nullopt, "", ""},
      {"carriage returns and a byte-order mark", "\xEF\xBB\xBF---\r\nname: a\r\ndescription: d\r\n---\r\nB\r\n", "a",
       "d", "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second argument is the name used when the header has none or an empty one, which is why
    // several cases expect "folder".
    auto skill = parse::parse_skill_md(c.text, "folder");
    if (!c.name) {
      EXPECT_FALSE(skill);
      continue;
    }
    ASSERT_TRUE(skill);
    EXPECT_EQ(skill->name, *c.name);
    EXPECT_EQ(skill->description, c.description);
    EXPECT_EQ(skill->body, c.body);
  }
  // Text without a header is all body, trimmed at both ends.
  EXPECT_EQ(parse::skill_body("  no header at all \n"), "no header at all");
}

// A home folder and a workspace folder with skills in them.
struct SkillFolders {
  // Must stay the first member: home and workspace are built from its path, and members are
  // initialised in declaration order.
  TempFolder root;
  std::filesystem::path home = root.path() / "home";
  std::filesystem::path workspace = root.path() / "work" / "project";

  // The folder and the header's name are passed separately, since the registry goes by the name in
  // the header. The source is the folder that holds the skill folders, such as
  // home/.agents/skills.
  void skill(const std::filesystem::path& source, const std::string& folder, const std::string& name,
             const std::string& description = "Does things") {
    write_file(source / folder / "SKILL.md",
               "---\nname: " + name + "\ndescription: " + description + "\n---\nInstructions for " + name + ".\n");
  }
};

TEST(SkillRegistry, ProjectSkillsShadowUserSkills) {
  SkillFolders f;
  ScopedEnv home("HOME", f.home.c_str());
  auto& log = CapturedLog::instance();
  log.clear();
  f.skill(f.workspace / ".claude/skills", "deploy", "deploy", "project deploy");
  f.skill(f.home / ".agents/skills", "deploy", "deploy", "user deploy");
  f.skill(f.home / ".codex/skills", "lint", "lint");
  // Skipped for the leading dot of its folder, although its SKILL.md is valid.
  f.skill(f.home / ".codex/skills", ".hidden", "hidden");
  // Has no description, so it is left out of the list and reported in the log.
  write_file(f.home / ".codex/skills/broken/SKILL.md", "---\nname: broken\n---\n");

  SkillRegistry registry;
  // The workspace path is trimmed before use; with the blanks kept, the project's skills would not
  // be found.
  auto listed = list_skills(&registry, "  " + f.workspace.string() + "  ");
  ASSERT_TRUE(listed);
  // Of the five files written, "deploy" from the project and "lint" remain: the user's "deploy" is
  // shadowed, one folder is hidden and one header is incomplete.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0],
            (SkillInfo{"deploy", "project deploy", (f.workspace / ".claude/skills/deploy/SKILL.md").string(),
                       (f.workspace / ".claude/skills/deploy").string(), "project.claude"}));
  EXPECT_EQ((*listed)[1].source, "user.codex");
  EXPECT_TRUE(log.contains("[Skills] Shadowed 'deploy' from user.agents"));
  EXPECT_TRUE(log.contains("— keeping project.claude"));
  EXPECT_TRUE(log.contains("[Skills] Skipping " + (f.home / ".codex/skills/broken/SKILL.md").string() +
                           " — missing/invalid description"));

  // Without a workspace only the user's skills count; a reload forgets what is gone.
  listed = reload_skills(&registry, std::nullopt);
  // Still two, but "deploy" is now the user's own, because the project's entry from the previous
  // scan was dropped.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].description, "user deploy");

  // The home folder as the workspace: the project entry of each skill wins over its user twin.
  log.clear();
  // Both searches now reach the same folders, so each skill is found twice.
  listed = list_skills(&registry, f.home.string());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].source, "project.agents");
  EXPECT_TRUE(log.contains("[Skills] Shadowed 'deploy' from user.agents"));

  // A null registry gives an error result rather than a crash.
  EXPECT_EQ(list_skills(nullptr, std::nullopt).error().message, "SkillRegistry state not initialized");
}

TEST(SkillRegistry, ActivationTextAndCatalogue) {
  SkillFolders f;
  ScopedEnv home("HOME", f.home.c_str());
  // The folder and the skill name both contain characters that XML reserves, so the output shows
  // where escaping applies.
  const auto base = f.home / ".agents/skills/a&b";
  write_file(base / "SKILL.md", "---\nname: <a&b>\ndescription: Use \"it\" & 'that'\n---\nBody keeps <tags> & all.\n");
  write_file(base / "references/z.md", "z");
  write_file(base / "references/a.md", "a");
  write_file(base / "scripts/run.sh", "r");
  // Only files directly inside a resource folder are listed, so nested/deep.sh must not appear in
  // the text below.
  std::filesystem::create_directories(base / "scripts/nested");
  write_file(base / "scripts/nested/deep.sh", "d");
  f.skill(f.home / ".agents/skills", "zeta", "zeta");

  SkillRegistry registry;
  // The first activation on an empty registry scans the folders.
  auto text = activate_skill_command(&registry, "<a&b>", std::nullopt);
  ASSERT_TRUE(text) << text.error().message;
  // The name is escaped because it sits in an attribute, while the body goes out exactly as
  // written, tags and ampersand included. The paths in the resource list are relative to the skill
  // directory named above them.
  EXPECT_EQ(*text, "<skill_content name=\"&lt;a&amp;b&gt;\">\n"
                   "Body keeps <tags> & all.\n"
                   "\n"
                   "Skill directory: " +
                       base.string() +
                       "\n"
                       "Relative paths in this skill are relative to the skill directory.\n"
                       "<skill_resources>\n"
                       "  <file>references/a.md</file>\n"
                       "  <file>references/z.md</file>\n"
                       "  <file>scripts/run.sh</file>\n"
                       "</skill_resources>\n"
                       "</skill_content>");
  EXPECT_EQ(activate_skill_command(&registry, "nope", std::nullopt).error().message,
            "Unknown skill: 'nope'. Call list_skills to see available skills.");

  // The text is built inside the callback, so the set is used only while the registry has it
  // locked. The caller gets a finished string.
  auto catalogue = registry.locked([](SkillSet& set) { return registry::format_skills_catalog_xml(set.list()); });
  // Here the description is escaped too, double quotes included, but apostrophes stay as they are.
  EXPECT_EQ(catalogue, "<available_skills>\n"
                       "  <skill>\n"
                       "    <name>&lt;a&amp;b&gt;</name>\n"
                       "    <description>Use &quot;it&quot; &amp; 'that'</description>\n"
                       "    <location>" +
                           registry::escape_xml((base / "SKILL.md").string()) +
                           "</location>\n"
                           "  </skill>\n"
                           "  <skill>\n"
                           "    <name>zeta</name>\n"
                           "    <description>Does things</description>\n"
                           "    <location>" +
                           (f.home / ".agents/skills/zeta/SKILL.md").string() +
                           "</location>\n"
                           "  </skill>\n"
                           "</available_skills>");
  // With no skills there is no empty element either, just an empty string.
  EXPECT_EQ(registry::format_skills_catalog_xml({}), "");
}

TEST(SkillRegistry, ResourceListStopsAtEightyInTheOrderFound) {
  SkillFolders f;
  ScopedEnv home("HOME", f.home.c_str());
  const auto base = f.home / ".agents/skills/big";
  f.skill(f.home / ".agents/skills", "big", "big");
  for (int i = 0; i < 100; ++i)
    write_file(base / "scripts" / ("s" + std::to_string(i) + ".py"), "");
  // The 100 scripts use up the limit of 80 before this folder gets its turn, so the logo must not
  // be listed.
  write_file(base / "assets/logo.png", "");
  SkillRegistry registry;
  auto text = activate_skill_command(&registry, "big", std::nullopt);
  ASSERT_TRUE(text);
  std::vector<std::string> listed;
  for (std::size_t at = text->find("<file>"); at != std::string::npos; at = text->find("<file>", at + 1))
    listed.push_back(text->substr(at + 6, text->find("</file>", at) - at - 6));
  ASSERT_EQ(listed.size(), 80u);
  for (const auto& file : listed)
    EXPECT_EQ(file.rfind("scripts/", 0), 0u) << file;
  // The order is the folder listing's, not sorted (the listing is a hash order on ext4 and tmpfs alike).
  std::vector<std::string> found;
  // Walks the same, unchanged folder again to learn the order the registry met, since that order
  // cannot be written down in advance.
  for (const auto& entry : std::filesystem::directory_iterator(base / "scripts"))
    found.push_back("scripts/" + entry.path().filename().string());
  // Cuts the 100 names to the first 80, so the comparison shows that the list is the start of the
  // listing and not some other choice.
  found.resize(80);
  EXPECT_EQ(listed, found);
}

TEST(SkillInfo, WrittenInDeclarationOrder) {
  // One letter per field makes two swapped fields visible. The order of the keys follows the
  // initialiser, and base_dir keeps its underscore.
  EXPECT_EQ(json::write_compact(SkillInfo{"n", "d", "l", "b", "s"}),
            R"({"name":"n","description":"d","location":"l","base_dir":"b","source":"s"})");
}

} // namespace
} // namespace morvane::commands::skills
