// The task list as the model reads it, reached by the tool's name through the family's rows.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/rendering.hpp"
#include "tasks/tool_rows.hpp"
#include "tools/tool_table.hpp"

namespace {

using Case = morvane::test_support::RenderCase;
using morvane::commands::tool_executor::ToolTable;
using morvane::test_support::parsed;
using morvane::test_support::render;
using morvane::test_support::repeat;
using morvane::test_support::unchanged;
using nlohmann::json;

// The rows of the task family.
const ToolTable& family_tools() {
  return morvane::test_support::family_table<&morvane::tasks::add_tools>();
}

class Render : public ::testing::TestWithParam<Case> {};

TEST_P(Render, GivesTextOrTheResultUnchanged) {
  morvane::test_support::expect_rendered(family_tools(), GetParam());
}

// Task tools.
const Case task_cases[] = {
    {"tasks", "get_tasks",
     R"([{"id":"1","status":"completed","title":"A"},{"id":"2","parentId":"1","status":"in_progress","title":"B",)"
     R"("description":")" +
         repeat("é", 60) + R"("},{"id":"3","status":"skipped","title":"C"},{"status":"done"}])",
     "Tasks (4):\n [✓] A (1)\n   [▶] B (2)\n      " + repeat("é", 40) + "\n [⊘] C (3)\n [○] ? (?)"},
    {"tasks_empty", "get_tasks", "[]", "No tasks found."},
};
INSTANTIATE_TEST_SUITE_P(Tasks, Render, ::testing::ValuesIn(task_cases));

} // namespace
