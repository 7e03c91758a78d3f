// The argument record of the sub-agent spawn, read from tool-call argument trees.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "subagents/spawn_args.hpp"
#include "support/records.hpp"

namespace {

using morvane::commands::sub_agent::read_spawn_sub_agent_args;
using morvane::test_support::tree;

// Folds both outcomes into one text: the empty string when the record was read, the error message
// otherwise. A row that expects "" therefore expects success.
std::string spawn_failure(std::string_view text) {
  auto record = read_spawn_sub_agent_args(tree(text));
  return record ? "" : record.error().message;
}

using Case = morvane::test_support::RecordCase;

class ToolArgs : public ::testing::TestWithParam<Case> {};

// The reader is called through the row's function member, so rows for another record can share
// this test.
TEST_P(ToolArgs, ReadOrFailWithTheReaderText) {
  const Case& c = GetParam();
  EXPECT_EQ(c.read(c.args), c.failure) << c.args;
}

// A missing mode and a null mode are different cases: the first takes the default, the second is
// refused as a value of the wrong type.
const Case spawn_cases[] = {
    {"spawn_without_mode", spawn_failure, R"({"title":"t","initial_instruction":"i"})", ""},
    {"spawn_mode_null", spawn_failure, R"({"title":"t","initial_instruction":"i","mode":null})",
     "Invalid spawn_sub_agent args: invalid type: null, expected a string"},
    {"spawn_without_instruction", spawn_failure, R"({"title":"t"})",
     "Invalid spawn_sub_agent args: missing field `initial_instruction`"},
};
INSTANTIATE_TEST_SUITE_P(Spawn, ToolArgs, ::testing::ValuesIn(spawn_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpawnSubAgentArgs, ModeDefaultsToSingleAndTakesAnyText) {
  // Null is accepted for parent_task_id and reads as absent, unlike for mode.
  auto defaulted = read_spawn_sub_agent_args(tree(R"({"title":"t","initial_instruction":"i","parent_task_id":null})"));
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ(defaulted->mode, "single");
  EXPECT_FALSE(defaulted->parent_task_id.has_value());

  // The mode is passed through unchanged and not compared with a list of known names.
  auto chosen = read_spawn_sub_agent_args(tree(R"({"title":"t","initial_instruction":"i","mode":"swarm"})"));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->mode, "swarm");
}

} // namespace
