// A model that asks sql_query to write the program's own database, by every spelling that leads SQLite to the file,
// through a whole run of the program: each call is refused and no row changes.
#include "agent/e2e_fixture.hpp"

namespace morvane::e2e {
namespace {

namespace chat_wire = testing::chat_wire;
using testing::StandInToolCall;

TEST_F(AgentRunTest, SqlQueryNeverReachesTheProgramsOwnDatabase) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-own-db";
  const std::string own = program->database().string();
  const std::string folder = program->data_folder().string();
  std::filesystem::create_symlink(own, workspace / "db-link");
  std::filesystem::create_symlink(folder, workspace / "data-link");
  // SQLite drops "." components and follows links itself, so each of these opens app.db or a companion file.
  const std::vector<std::string> spellings = {
      own + "/.",           folder + "/./app.db",         "db-link/.",    "data-link/app.db/./",
      "file:" + own + "/.", "file:" + own + "/.?mode=rw", own + "-wal/.", own + "-journal/."};
  std::vector<StandInToolCall> calls;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    const json arguments = {{"db_path", spellings[i]}, {"query", "UPDATE chats SET title = 'planted'"}};
    calls.push_back({"call_sql_" + std::to_string(i), "sql_query", arguments.dump()});
  }
  standin.script(Endpoint::chat_completions, chat_wire::tool_calls(calls));
  standin.script(Endpoint::chat_completions, chat_wire::text({"Done."}));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Rename the chat", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Rename the chat"));
  const json end = wait_for_end(exchange.ai_id);
  ASSERT_EQ(end.value("type", ""), "complete") << end.dump();

  const auto results = events_of_type(exchange.ai_id, "toolResult");
  ASSERT_EQ(results.size(), spellings.size());
  for (const auto& result : results) {
    const std::string text = result["result"].is_string() ? result["result"].get<std::string>() : result.dump();
    EXPECT_NE(text.find("it is this program's own database"), std::string::npos) << text;
  }
  EXPECT_EQ(query("SELECT count(*) FROM chats WHERE title = 'planted'"), "0");
  for (const char* companion : {"-journal"})
    EXPECT_FALSE(std::filesystem::exists(own + companion)) << companion;
}

} // namespace
} // namespace morvane::e2e
