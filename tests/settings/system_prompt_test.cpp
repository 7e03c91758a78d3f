/*
 * Checks the system prompt text that build_system_prompt_with_workspace and
 * build_remote_workspace_prompt produce. Long texts are compared with golden files by
 * expect_golden, which fills placeholders for values that change between runs or machines, while
 * short expectations are built from a plain prompt made in the same test. The agent test also
 * needs a home folder with a skill in it, set up before the skill registry is filled and the
 * prompt built.
 */
#include <ctime>

#include <gtest/gtest.h>

#include "settings/skills.hpp"
#include "settings/system_prompt.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_app.hpp"

namespace morvane::commands::workspace_settings {
namespace {

using semantic::WorkspaceProfile;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempApp;
using test_support::write_file;

// tm_year counts from 1900, so 125 becomes "2025". Local time is used, not UTC.
std::string this_year() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::to_string(local.tm_year + 1900);
}

// A golden text of tests/fixtures/settings with its placeholders filled. With MORVANE_UPDATE_GOLDEN set, the
// actual text is written back instead (placeholders restored), for review in the diff.
void expect_golden(const std::string& name, const std::string& actual,
                   const std::vector<std::pair<std::string, std::string>>& fills) {
  const std::string path = std::string(morvane::test_support::kTestFixtures) + "/settings/" + name;
  if (std::getenv("MORVANE_UPDATE_GOLDEN")) {
    std::string text = actual;
    // Each search resumes after the inserted placeholder, so the loop ends even if a placeholder
    // contains the value it replaces.
    for (const auto& [placeholder, value] : fills)
      for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + placeholder.size()))
        text.replace(at, value.size(), placeholder);
    write_file(path, text);
    // Update mode compares nothing, so a run with the variable set cannot fail on a golden text.
    return;
  }
  std::string expected = read_file(path);
  for (const auto& [placeholder, value] : fills)
    for (auto at = expected.find(placeholder); at != std::string::npos;
         at = expected.find(placeholder, at + value.size()))
      expected.replace(at, placeholder.size(), value);
  EXPECT_EQ(actual, expected) << name;
}

WorkspaceProfile profile(std::string type, std::optional<std::string> prompt) {
  WorkspaceProfile p;
  p.path = "/srv/site";
  p.name = "Site";
  p.type = std::move(type);
  p.system_prompt = std::move(prompt);
  return p;
}

TEST(SystemPrompt, PlainRunWithoutProfile) {
  auto prompt = build_system_prompt_with_workspace(std::nullopt, false, nullptr);
  expect_golden("prompt_plain.txt", prompt, {{"{year}", this_year()}});
  EXPECT_NE(prompt.find("Remember it is " + this_year() + " this year."), std::string::npos);
}

TEST(SystemPrompt, AgentRunInARemoteWorkspaceWithSkills) {
  TempApp t;
  const auto home = t.root.path() / "home";
  // HOME points into the temporary folder, so the skill written below is found there. The guard is
  // declared after the folder and therefore restores HOME before the folder is removed.
  ScopedEnv env("HOME", home.c_str());
  write_file(home / ".agents/skills/release/SKILL.md", "---\nname: release\ndescription: Cut a release\n---\nSteps.");
  auto remote = profile("remote", "  Mind the \"prod\" database.\n");
  remote.remote_os = "linux";
  remote.remote_working_dir = "/srv/site";
  remote.remote_user = "deploy";

  skills::registry::SkillRegistry registry;
  ASSERT_TRUE(skills::list_skills(&registry, std::nullopt));
  auto prompt = build_system_prompt_with_workspace(remote, true, &registry);
  expect_golden("prompt_remote_agent.txt", prompt, {{"{year}", this_year()}, {"{home}", home.string()}});
  // rfind with position 0 can only match at the very start, so this proves the profile text comes
  // first with its leading spaces kept.
  EXPECT_EQ(prompt.rfind("  Mind the", 0), 0u);
  EXPECT_TRUE(prompt.ends_with("</available_skills>\n"));

  // No registry, or no skills: the block ends the prompt, without a catalogue.
  auto without = build_system_prompt_with_workspace(remote, true, nullptr);
  EXPECT_TRUE(without.ends_with("Re-activate a skill if its instructions were lost after context compression.\n"));
}

TEST(SystemPrompt, ProfileVariants) {
  const auto plain = build_system_prompt_with_workspace(std::nullopt, false, nullptr);
  // A prompt of nothing but white space counts as no prompt and adds no empty line.
  EXPECT_EQ(build_system_prompt_with_workspace(profile("local", " \n\t "), false, nullptr), plain);
  EXPECT_EQ(build_system_prompt_with_workspace(profile("local", "Be brief."), false, nullptr), "Be brief.\n" + plain);
  // The type is compared exactly: "Remote" is a local workspace.
  EXPECT_EQ(build_system_prompt_with_workspace(profile("Remote", std::nullopt), false, nullptr), plain);
  // Remote fields left unset fall back to "unknown", "/root" and "root", and the remote block
  // follows the plain prompt after one blank line.
  EXPECT_EQ(build_system_prompt_with_workspace(profile("remote", std::nullopt), false, nullptr),
            plain + "\n\n" + build_remote_workspace_prompt("unknown", "/root", "root"));
}

TEST(SystemPrompt, RemoteBlock) {
  auto text = build_remote_workspace_prompt("Linux", "/home/deploy/app", "deploy");
  expect_golden("prompt_remote_block.txt", text, {});
  EXPECT_NE(text.find("REMOTE WORKSPACE (via SSH)"), std::string::npos);
  EXPECT_NE(text.find("PLATFORM TIPS (Unknown OS):"), std::string::npos); // compared case-sensitively
  // The three lower-case names must each miss the fallback tips that "Linux" got above.
  for (const char* os : {"windows", "linux", "macos"})
    EXPECT_EQ(build_remote_workspace_prompt(os, "/w", "u").find("Unknown OS"), std::string::npos) << os;
}

} // namespace
} // namespace morvane::commands::workspace_settings
