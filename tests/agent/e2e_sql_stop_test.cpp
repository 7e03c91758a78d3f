// Stop while the model's SQL statement runs without end, through a whole run of the program: the statement is
// interrupted at once instead of keeping a core busy after the run has ended.
#include <thread>

#include "agent/e2e_fixture.hpp"

namespace morvane::e2e {
namespace {

namespace chat_wire = testing::chat_wire;

TEST_F(AgentRunTest, StopInterruptsAnEndlessSqlStatement) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-sql-stop";
  const auto database = workspace / "busy.db";
  test_support::sqlite3_query(database, "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1);");
  // It reads t as long as it runs, so a writer of the file waits until it ends.
  const json arguments = {{"db_path", "busy.db"},
                          {"query", "SELECT count(*) FROM t, (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                    "FROM c) SELECT x FROM c)"}};
  standin.script(Endpoint::chat_completions, chat_wire::tool_calls({{"call_sql", "sql_query", arguments.dump()}}));
  standin.script(Endpoint::chat_completions, chat_wire::text({"Done."}));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Count", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Count"));
  ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "toolCall", kRunLimit)) << program->errors();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  program->ok("abort_request", {{"messageId", exchange.ai_id}});
  const json end = wait_for_end(exchange.ai_id);
  ASSERT_TRUE(end.is_object());
  EXPECT_EQ(end["type"], "aborted");
  // The statement has let go of the file: a writer that waits up to 20 seconds gets it.
  EXPECT_EQ(test_support::sqlite3_query(database, "PRAGMA busy_timeout = 20000; INSERT INTO t VALUES (2); "
                                                  "SELECT count(*) FROM t"),
            "20000\n2");
}

} // namespace
} // namespace morvane::e2e
