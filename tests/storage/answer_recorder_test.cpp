// The run's answer recorder: a step costs what it adds whatever the answer holds already, and a program killed
// between steps keeps every step it stored.

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/answer_steps.hpp"
#include "storage/pool.hpp"
#include "storage/sub_agent_rows.hpp"
#include "storage_test_support.hpp"

namespace database = morvane::database;
using namespace morvane::storage_test;
using json = nlohmann::json;

namespace {

void insert_running_answer(database::Connection& connection) {
  insert_chat(connection, "c");
  ASSERT_TRUE(
      connection.execute_batch("INSERT INTO messages (id, chat_id, role, timestamp, status, data) "
                               "VALUES ('ai-1', 'c', 'model', 1, 'processing', '{\"status\":\"processing\"}')"));
}

// The window's hand-out for the step that adds the answer's part `index` (a call with its thought).
database::AnswerParts step_parts(std::uint64_t index) {
  const std::string id = "call-" + std::to_string(index);
  database::AnswerParts parts;
  parts.added = step_records({{"parts", json::array({{{"id", id}, {"functionCall", {{"name", "t"}, {"args", "{}"}}}}})},
                              {"thoughts", json::array({{{"turn", index}, {"text", "why " + id}}})}});
  parts.part_count = index + 1;
  parts.thought_count = index + 1;
  return parts;
}

std::unique_ptr<database::Pool> one_connection_pool(const std::filesystem::path& file) {
  database::PoolSettings settings;
  settings.max_size = 1;
  auto pool = database::Pool::open(file, settings);
  if (!pool)
    throw std::runtime_error(pool.error().message);
  return std::move(*pool);
}

int count_statement(unsigned, void* context, void*, void*) {
  ++*static_cast<int*>(context);
  return 0;
}

// What one save did on the pool's only connection: statements run and rows written.
struct Cost {
  int statements = 0;
  std::int64_t rows = 0;
  bool operator==(const Cost&) const = default;
};

TEST(AnswerRecorder, AStepCostsTheSameAfterOneOrAThousandSteps) {
  TempFolder folder;
  {
    auto connection = open_ready_database(folder.path());
    insert_running_answer(connection);
  }
  auto pool = one_connection_pool(folder.path() / "app.db");
  int statements = 0;
  {
    auto connection = pool->get();
    ASSERT_TRUE(connection);
    sqlite3_trace_v2((*connection)->handle(), SQLITE_TRACE_STMT, count_statement, &statements);
  }
  database::AnswerRecorder recorder("ai-1", morvane::never_cancelled(), pool.get());
  const auto step = [&](std::uint64_t index) {
    std::int64_t rows_before = 0;
    {
      auto connection = pool->get();
      rows_before = sqlite3_total_changes64((*connection)->handle());
    }
    statements = 0;
    auto stored =
        recorder.step(recorder.wants_text(2) ? std::optional<std::string>("Hi") : std::nullopt, step_parts(index));
    EXPECT_TRUE(stored && *stored) << index;
    Cost cost{statements, 0};
    auto connection = pool->get();
    cost.rows = sqlite3_total_changes64((*connection)->handle()) - rows_before;
    return cost;
  };
  step(0);
  const Cost second = step(1);
  EXPECT_EQ(second.rows, 2) << "a step writes its part and its thought";
  for (std::uint64_t index = 2; index < 1000; ++index)
    step(index);
  EXPECT_EQ(step(1000), second);

  auto connection = pool->get();
  json message = load_message(**connection, "c", "ai-1");
  ASSERT_EQ(message["parts"].size(), 1001u);
  EXPECT_EQ(message["parts"][1000]["id"], "call-1000");
  EXPECT_EQ(message["thoughts"].size(), 1001u);
  EXPECT_EQ(message["text"], "Hi");
}

// The finished answer: status, marks and last step together; a later step of the same run stores nothing new
// while the message no longer processes.
TEST(AnswerRecorder, FinishedStoresTheStatusTheMarksAndTheLastStepTogether) {
  TempFolder folder;
  {
    auto connection = open_ready_database(folder.path());
    insert_running_answer(connection);
  }
  auto pool = one_connection_pool(folder.path() / "app.db");
  database::AnswerRecorder recorder("ai-1", morvane::never_cancelled(), pool.get());
  ASSERT_EQ(recorder.step(std::string("Hi"), step_parts(0)), true);
  ASSERT_TRUE(recorder.finished(std::nullopt, step_parts(1), {true, false}));
  // The status in the column the tree reads and in the data a loaded message reads, alike.
  EXPECT_EQ(run_sqlite_cli(folder.path() / "app.db",
                           "SELECT status, json_extract(data, '$.status'), json_extract(data, '$.refusal'), "
                           "json_type(data, '$.cutAtTokenLimit') IS NULL FROM messages;"),
            "complete|complete|1|1\n");
  auto connection = pool->get();
  ASSERT_TRUE(connection);
  json message = load_message(**connection, "c", "ai-1");
  ASSERT_EQ(message["parts"].size(), 2u);
  EXPECT_EQ(message["parts"][1]["id"], "call-1");
}

// An answer that ends stopped, by the user's Stop (its recorder's token already cancelled) or by a parent agent
// stopping its sub-agent, reads "aborted" in the column the tree and the restart read and in its data alike; the
// recorder stores its last step with it.
TEST(AnswerRecorder, AStoppedAnswerReadsAbortedInItsColumnAndItsData) {
  TempFolder folder;
  {
    auto connection = open_ready_database(folder.path());
    insert_running_answer(connection);
    ASSERT_TRUE(connection.execute_batch(
        "INSERT INTO messages (id, chat_id, role, timestamp, status, data) VALUES ('ai-2', 'c', 'model', 2, "
        "'processing', '{\"status\":\"processing\"}')"));
    ASSERT_TRUE(database::sub_agent_rows::mark_message_aborted(connection, "ai-2"));
  }
  auto pool = one_connection_pool(folder.path() / "app.db");
  morvane::CancellationToken token;
  database::AnswerRecorder recorder("ai-1", token, pool.get());
  ASSERT_EQ(recorder.step(std::string("Hi"), step_parts(0)), true);
  token.cancel();
  ASSERT_TRUE(recorder.stopped(std::string("Hi there"), step_parts(1)));
  EXPECT_EQ(run_sqlite_cli(folder.path() / "app.db",
                           "SELECT id, status, json_extract(data, '$.status'), text FROM messages ORDER BY id;"),
            "ai-1|aborted|aborted|Hi there\nai-2|aborted|aborted|\n");
  auto connection = pool->get();
  ASSERT_TRUE(connection);
  EXPECT_EQ(load_message(**connection, "c", "ai-1")["parts"].size(), 2u);
}

// A finished save that another writer holds off past the busy time is tried again until it is stored; stopped
// while it waits, it stores nothing. A failure that would only fail again is answered at once.
TEST(AnswerRecorder, AFinishedSaveHeldOffIsTriedAgainUntilStoredOrStopped) {
  TempFolder folder;
  {
    auto connection = open_ready_database(folder.path());
    insert_running_answer(connection);
  }
  const auto file = folder.path() / "app.db";
  auto pool = one_connection_pool(file);
  auto holder = database::Connection::open(file);
  ASSERT_TRUE(holder);
  const auto stored = [&] {
    return run_sqlite_cli(file, "SELECT status, json_extract(data, '$.status') FROM messages;");
  };

  {
    morvane::CancellationToken token;
    database::AnswerRecorder recorder("ai-1", token, pool.get());
    ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
    std::atomic<int> waits = 0;
    std::thread stopper([&] {
      while (waits == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      token.cancel();
    });
    EXPECT_THROW((void)recorder.finished(std::string("Hi"), step_parts(0), {}, [&](const morvane::Error&) { ++waits; }),
                 morvane::Cancelled);
    stopper.join();
    ASSERT_TRUE(holder->execute_batch("COMMIT"));
    EXPECT_EQ(stored(), "processing|processing\n") << "a stopped save stores nothing";
  }

  database::AnswerRecorder recorder("ai-1", morvane::never_cancelled(), pool.get());
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  std::atomic<int> waits = 0;
  std::thread releaser([&] {
    while (waits == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)holder->execute_batch("COMMIT");
  });
  auto finished = recorder.finished(std::string("Hi"), step_parts(0), {}, [&](const morvane::Error&) { ++waits; });
  releaser.join();
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_GE(waits.load(), 1);
  EXPECT_EQ(stored(), "complete|complete\n");
  auto connection = pool->get();
  ASSERT_TRUE(connection);
  json message = load_message(**connection, "c", "ai-1");
  EXPECT_EQ(message["parts"].size(), 1u);
  EXPECT_EQ(message["text"], "Hi");
}

// A finished save that cannot succeed (the database lost a table the answer is stored in) fails at once, with
// nothing stored and no status changed.
TEST(AnswerRecorder, AFinishedSaveThatCannotSucceedFailsAtOnce) {
  TempFolder folder;
  {
    auto connection = open_ready_database(folder.path());
    insert_running_answer(connection);
    ASSERT_TRUE(connection.execute_batch("DROP TABLE message_parts"));
  }
  auto pool = one_connection_pool(folder.path() / "app.db");
  database::AnswerRecorder recorder("ai-1", morvane::never_cancelled(), pool.get());
  int waits = 0;
  auto finished = recorder.finished(std::string("Hi"), step_parts(0), {}, [&](const morvane::Error&) { ++waits; });
  ASSERT_FALSE(finished);
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(run_sqlite_cli(folder.path() / "app.db", "SELECT status, json_extract(data, '$.status') FROM messages;"),
            "processing|processing\n");
}

// The child's side: a run's steps one after the other, each acknowledged by a byte on `pipe` once stored.
[[noreturn]] void store_steps_until_killed(const std::filesystem::path& file, const int pipe[2]) {
  ::close(pipe[0]);
  auto opened = database::Pool::open(file);
  if (!opened)
    ::_exit(2);
  database::AnswerRecorder recorder("ai-1", morvane::never_cancelled(), opened->get());
  for (std::uint64_t index = 0;; ++index) {
    auto step = recorder.step(std::string(index + 1, 'x'), step_parts(index));
    const char byte = 1;
    if (!step || !*step || ::write(pipe[1], &byte, 1) != 1)
      ::_exit(3);
  }
}

// A child stores steps and says so after each; killed at some point, every step it said it stored is there, in
// order, and the file is whole.
TEST(AnswerRecorder, AKillBetweenStepsKeepsTheEarlierOnes) {
  TempFolder folder;
  const auto file = folder.path() / "app.db";
  {
    auto connection = open_ready_database(folder.path());
    insert_running_answer(connection);
  } // No connection stays open across the fork.

  int stored[2];
  ASSERT_EQ(::pipe(stored), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    store_steps_until_killed(file, stored);
  ::close(stored[1]);
  std::uint64_t acknowledged = 0;
  char byte = 0;
  while (acknowledged < 20 && ::read(stored[0], &byte, 1) == 1)
    ++acknowledged;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << WEXITSTATUS(status);
  ::close(stored[0]);
  ASSERT_EQ(acknowledged, 20u);

  EXPECT_EQ(run_sqlite_cli(file, "PRAGMA integrity_check; PRAGMA foreign_key_check;"), "ok\n");
  auto connection = database::Connection::open(file);
  ASSERT_TRUE(connection);
  json message = load_message(*connection, "c", "ai-1");
  const std::size_t kept = message["parts"].size();
  EXPECT_GE(kept, acknowledged);
  for (std::size_t index = 0; index < kept; ++index)
    EXPECT_EQ(message["parts"][index]["id"], "call-" + std::to_string(index));
  EXPECT_EQ(message["thoughts"].size(), kept);
  EXPECT_EQ(message["text"], std::string(kept, 'x')) << "the text of the last step kept goes with its parts";
}

} // namespace
