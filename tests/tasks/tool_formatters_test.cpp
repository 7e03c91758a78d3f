// The task list as the model reads it, reached by the tool's name through the family's rows.

#include <gtest/gtest.h>
#include <vector>

#include "support/rendering.hpp"
#include "tasks/task_record.hpp"
#include "tasks/tool_rows.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace {

using Case = morvane::test_support::RenderCase;
using morvane::commands::tasks::Task;
using morvane::commands::tool_executor::Done;
using morvane::commands::tool_executor::ToolTable;
using morvane::commands::tool_executor::ToolValue;
using morvane::test_support::repeat;

// The rows of the task family.
const ToolTable& family_tools() {
  // The family's registration function is passed as a template argument, so the table under test
  // holds the rows that function adds and a tool is found there by its name.
  return morvane::test_support::family_table<&morvane::tasks::add_tools>();
}

class Render : public ::testing::TestWithParam<Case> {};

// In the four-task row, B has a parent and is indented beneath it, its 60 é are cut to 40
// characters, C's empty description gives no line of its own, and the status "done" gets the open
// circle, unlike "completed".
TEST_P(Render, GivesTextOrTheResultUnchanged) {
  morvane::test_support::expect_rendered(family_tools(), GetParam());
}

// Task tools.
const Case task_cases[] = {
    {"tasks", "get_tasks",
     ToolValue(std::vector<Task>{
         {.id = "1", .title = "A", .status = "completed"},
         {.id = "2", .parent_id = "1", .title = "B", .description = repeat("é", 60), .status = "in_progress"},
         {.id = "3", .title = "C", .description = "", .status = "skipped"},
         {.id = "4", .title = "D", .status = "done"}}),
     "Tasks (4):\n [✓] A (1)\n   [▶] B (2)\n      " + repeat("é", 40) + "\n [⊘] C (3)\n [○] D (4)"},
    {"tasks_empty", "get_tasks", ToolValue(std::vector<Task>{}), "No tasks found."},
    {"deleted", "delete_task", ToolValue(Done{}), "✓ Done"},
};
// No name generator is given, so gtest numbers these tests by position, and moving a row changes
// which number it runs under.
INSTANTIATE_TEST_SUITE_P(Tasks, Render, ::testing::ValuesIn(task_cases));

} // namespace
