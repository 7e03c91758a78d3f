// The autopilot's immune task is made together with its adoption of the chat's root tasks, or not at all: a task
// made alone would never adopt them, since a made task is not made again.

#include <gtest/gtest.h>

#include "storage/run_rows.hpp"
#include "storage_test_support.hpp"

namespace run_rows = morvane::database::run_rows;
using namespace morvane::storage_test;

namespace {

TEST(CreateImmuneTask, IsMadeWithTheRootTasksUnderItOrNotAtAll) {
  TempFolder folder;
  auto connection = open_ready_database(folder.path());
  insert_chat(connection, "c");
  ASSERT_TRUE(connection.execute_batch(
      "INSERT INTO tasks (id, chat_id, parent_id, title) VALUES ('t1', 'c', NULL, 'one'), ('t2', 'c', NULL, 'two'), "
      "('t3', 'c', 't1', 'three');"
      "CREATE TRIGGER refuse BEFORE UPDATE OF parent_id ON tasks BEGIN SELECT RAISE(ABORT, 'adoption refused'); END;"));
  const auto create = [&] { return run_rows::create_immune_task(connection, "immune_c", "c", "Long", "d", 7); };
  const auto count = [&](std::string_view sql) { return query_int(connection, sql, "immune_c"); };

  auto refused = create();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "adoption refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE id = ?1"), 0);
  EXPECT_FALSE(connection.in_transaction());

  ASSERT_TRUE(connection.execute_batch("DROP TRIGGER refuse;"));
  auto made = create();
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, std::optional<std::int64_t>(2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE parent_id = ?1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE id = ?1 AND is_immune = 1 AND status = 'in_progress'"), 1);

  // Made once: a later run finds it and moves nothing.
  auto again = create();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, std::nullopt);
}

} // namespace
