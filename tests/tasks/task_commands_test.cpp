// The ten commands of the task list and the queue through the headless program, as the interface calls them.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/storage_test_support.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/temp_folder.hpp"

namespace {

using nlohmann::json;

// One sequence over one database: each step counts on the rows the earlier ones left, so steps
// cannot be reordered or dropped alone. Asking for the tasks of a chat that has no row yet answers
// with an empty list, not an error.
TEST(TaskCommands, EveryCommandAnswersThroughTheProgram) {
  morvane::test_support::TempFolder root{"morvane-task-commands"};
  morvane::test_support::TempFolder workspace{"morvane-task-workspace"};
  morvane::test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  EXPECT_EQ(program.ok("get_tasks", {{"chatId", "c"}}), json::array());
  // The chat row must exist before the first task, because creating a task for an unknown chat is
  // refused.
  morvane::storage_test::run_sqlite_cli(program.database(),
                                        "INSERT INTO chats (id, title, updatedAt) VALUES ('c', 't', 1);");

  // The title is there, so the missing chatId is what gets refused.
  EXPECT_EQ(program.call("create_task", {{"title", "x"}})["err"], "invalid args `chatId` for command `create_task`: "
                                                                  "command create_task missing required key chatId");
  const json parent = program.ok("create_task", {{"chatId", "c"}, {"title", "Parent"}, {"description", nullptr}});
  const json child = program.ok(
      "create_task", {{"chatId", "c"}, {"title", "Child"}, {"parentId", parent["id"]}, {"description", "d"}});
  EXPECT_EQ(child["parentId"], parent["id"]);
  // A task answers with its keys in declaration order.
  const auto texts = program.texts();
  // The raw lines are searched because a parsed nlohmann object sorts its keys and would hide the
  // order they were sent in.
  const bool ordered = std::any_of(texts.begin(), texts.end(), [](const std::string& line) {
    return line.find(R"("title":"Child","description":"d","status":"pending","orderIndex":0,"createdAt":)") !=
           std::string::npos;
  });
  EXPECT_TRUE(ordered);

  const json renamed = program.ok("update_task", {{"taskId", child["id"]}, {"title", "Renamed"}});
  EXPECT_EQ(renamed["title"], "Renamed");
  EXPECT_EQ(program.call("update_task_status", {{"taskId", child["id"]}, {"status", "skipped"}})["err"],
            "skip_reason is MANDATORY when setting status to 'skipped'. You must explain why this task is being "
            "skipped.");
  EXPECT_EQ(program.ok("update_task_status", {{"taskId", child["id"]}, {"status", "completed"}})["status"],
            "completed");
  const json listed = program.ok("get_tasks", {{"chatId", "c"}});
  // This must stop the test on failure, since the next line indexes the second entry. The root
  // comes first, its child second.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["title"], "Renamed");

  // A null clearCompleted clears nothing, which leaves the completed child for the next command to
  // count as 1.
  const json exported =
      program.ok("export_tasks_to_markdown",
                 {{"chatId", "c"}, {"workspacePath", workspace.path().string()}, {"clearCompleted", nullptr}});
  EXPECT_EQ(exported["message"], "Exported 2 tasks to task.md.");
  EXPECT_TRUE(std::filesystem::exists(workspace.path() / "task.md"));

  EXPECT_EQ(program.ok("clear_tasks_by_status", {{"chatId", "c"}, {"status", "completed,skipped"}})["cleared_count"],
            1);
  // No immune task was made, so this is a successful answer with nothing done, and it adds no
  // event to the list checked at the end.
  EXPECT_EQ(program.ok("cleanup_immune_task", {{"chatId", "c"}})["cleaned_up"], false);
  EXPECT_EQ(program.ok("delete_task", {{"taskId", parent["id"]}}), json(nullptr));
  // The same id a second time finds no row, which is an error and not a silent success.
  EXPECT_EQ(program.call("delete_task", {{"taskId", parent["id"]}})["err"], "Query returned no rows");
  // Both tasks are already gone, yet the call still announces "cleared".
  EXPECT_EQ(program.ok("clear_tasks", {{"chatId", "c"}})["deleted_count"], 0);

  // No run of the chat is open: nothing is queued for a later run to take unseen, and nothing waits to be changed.
  const json refused = program.call("queue_user_message", {{"params", {{"chatId", "c"}, {"text", "one"}}}});
  EXPECT_EQ(refused.value("err", ""), "The answer has ended, so the message was not queued: send it instead.");
  // Attachments given as a number must fail. Only the presence of an error is checked, not its
  // text.
  EXPECT_EQ(program.call("queue_user_message", {{"params", {{"chatId", "c"}, {"text", "x"}, {"attachments", 1}}}})
                .contains("err"),
            true);
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"update_queued_message", {{"chatId", "c"}, {"id", "pending-1"}, {"text", "two"}}},
           {"remove_queued_message", {{"chatId", "c"}, {"id", "pending-1"}}}})
    EXPECT_EQ(program.call(name, args).value("err", ""),
              "The answer has already taken this message (or has ended), so it can no longer be changed.")
        << name;
  EXPECT_TRUE(program.events("pending-queue-update").empty());
  std::vector<std::string> actions;
  for (const auto& event : program.events("agent-event"))
    actions.push_back(event["payload"]["action"]);
  // Creating, updating and deleting single tasks send no agent-event, so only the three bulk
  // operations appear, in call order.
  EXPECT_EQ(actions, (std::vector<std::string>{"exported", "cleared_by_status", "cleared"}));
}

} // namespace
