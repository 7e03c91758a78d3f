// The skill tools: their definitions for the model, the argument record of activation, and the rendering of the
// skill list reached by the tool's name through the family's rows.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skills/tool_args.hpp"
#include "skills/tool_definitions.hpp"
#include "skills/tool_formatters.hpp"
#include "skills/tool_rows.hpp"
#include "support/records.hpp"
#include "support/rendering.hpp"
#include "tools/tool_table.hpp"
#include "tools/tool_value.hpp"

namespace {

using Case = morvane::test_support::RenderCase;
using morvane::commands::tool_executor::ToolTable;
using morvane::commands::tool_executor::ToolValue;
using morvane::skills::SkillList;
using morvane::test_support::record_failure;
using morvane::test_support::repeat;
using morvane::test_support::unchanged;

TEST(SkillTools, DefinitionsForTheModel) {
  const auto& tools = morvane::skills::tool_definitions();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "list_skills");
  EXPECT_EQ(tools[0]["inputSchema"].dump(), R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(tools[1]["name"], "activate_skill");
  EXPECT_EQ(tools[1]["inputSchema"]["required"], nlohmann::json::array({"name"}));
}

TEST(SkillTools, ActivationWithoutNameFailsWithTheReaderText) {
  EXPECT_EQ(record_failure<morvane::skills::ActivateSkillArgs>(R"({})"), "missing field `name`");
}

// The rows of the skill family.
const ToolTable& family_tools() {
  return morvane::test_support::family_table<&morvane::skills::add_tools>();
}

class Render : public ::testing::TestWithParam<Case> {};

TEST_P(Render, GivesTextOrTheResultUnchanged) {
  morvane::test_support::expect_rendered(family_tools(), GetParam());
}

const Case skill_cases[] = {
    {"skills", "list_skills",
     ToolValue(SkillList{.skills = {{.name = "pdf", .description = "Writes PDFs"}, {.name = "x"}, {.name = "z"}},
                         .count = 5}),
     "Skills (5):\n  • pdf — Writes PDFs\n  • x\n  • z"},
    {"skills_description_cut", "list_skills",
     ToolValue(SkillList{.skills = {{.name = "a", .description = repeat("d", 150)}}, .count = 1}),
     "Skills (1):\n  • a — " + repeat("d", 100)},
    // The 100th byte is the first of a two-byte character: the cut falls before it.
    {"skills_cut_inside_a_character", "list_skills",
     ToolValue(SkillList{.skills = {{.name = "a", .description = repeat("d", 99) + "é"}}, .count = 1}),
     "Skills (1):\n  • a — " + repeat("d", 99)},
    {"skills_empty", "list_skills", ToolValue(SkillList{}), "No skills available."},
    // A value that is not the row's record is left to the shared rules.
    {"skills_missing_declines", "list_skills", R"({"count":0})", unchanged},
};
INSTANTIATE_TEST_SUITE_P(Skills, Render, ::testing::ValuesIn(skill_cases));

} // namespace
