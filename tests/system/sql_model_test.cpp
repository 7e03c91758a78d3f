// The SQL tool as a scripted model uses it in runs of the headless program: PRAGMAs that would reach the whole
// program are refused and the program's own database goes on answering; a value of 100 MB reaches the model cut,
// with a note of what was left out.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/headless_program.hpp"
#include "support/temp_folder.hpp"
#include "support/tool_user.hpp"

namespace {

namespace fs = std::filesystem;
using morvane::test_support::ToolCall;
using morvane::test_support::ToolUser;
using nlohmann::json;

ToolCall sql(const std::string& query) {
  return ToolCall{"sql_query", {{"db_path", "work.db"}, {"query", query}}};
}

class SqlThroughTheModel : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(workspace);
    morvane::test_support::sqlite3_query(workspace / "work.db",
                                         "CREATE TABLE t (n INTEGER, label TEXT); INSERT INTO t VALUES (1, 'one');");
  }

  morvane::test_support::TempFolder root{"morvane-sql-model"};
  fs::path workspace = root.path() / "workspace";
};

// Before, one PRAGMA hard_heap_limit made every later statement of the program fail "out of memory": the run ended
// "complete" with nothing saved, and the next start of a chat failed.
TEST_F(SqlThroughTheModel, PragmasThatReachTheWholeProgramAreRefused) {
  ToolUser user(root.path());
  const std::vector<std::string> refused = {
      "PRAGMA hard_heap_limit=50000", "PRAGMA soft_heap_limit=50000", "PRAGMA temp_store_directory='/nonexistent'",
      "SELECT * FROM pragma_hard_heap_limit", "SELECT * FROM pragma_soft_heap_limit"};
  std::vector<ToolCall> calls;
  for (const auto& query : refused)
    calls.push_back(sql(query));
  calls.push_back(sql("PRAGMA user_version = 3"));
  const auto answers = user.run(workspace, calls);
  ASSERT_EQ(answers.size(), calls.size());
  for (std::size_t i = 0; i < refused.size(); ++i)
    EXPECT_NE(answers[i].find("is refused: only the PRAGMAs that act on this database alone may run here"),
              std::string::npos)
        << refused[i] << ": " << answers[i];
  EXPECT_EQ(answers.back(), "Query OK, 0 row(s) affected");

  // The program's database still answers: the run's messages were stored, and a new chat runs and is stored.
  const json stored = user.program().ok("get_messages_for_chat", {{"chatId", "tool-user-1"}});
  EXPECT_GE(stored.size(), 2u) << stored.dump().substr(0, 2000);
  EXPECT_EQ(user.call(workspace, "sql_query", {{"db_path", "work.db"}, {"query", "SELECT label FROM t"}}),
            "| label |\n|-------|\n| one   |\n\n1 row(s) returned");
  EXPECT_GE(user.program().ok("get_messages_for_chat", {{"chatId", "tool-user-2"}}).size(), 2u);
}

TEST_F(SqlThroughTheModel, AValueOf100MbReachesTheModelCut) {
  morvane::test_support::sqlite3_query(workspace / "work.db",
                                       "INSERT INTO t VALUES (2, printf('%.*c', 100000000, 'x'));");
  ToolUser user(root.path());
  const std::string answer =
      user.call(workspace, "sql_query", {{"db_path", "work.db"}, {"query", "SELECT n, label FROM t ORDER BY n"}});
  EXPECT_LT(answer.size(), 110'000u);
  EXPECT_NE(answer.find(std::string(100'000, 'x') + "... [99900000 bytes left out]"), std::string::npos)
      << answer.substr(0, 300);
  EXPECT_NE(answer.find("2 row(s) returned"), std::string::npos) << answer.substr(answer.size() - 300);
}

} // namespace
