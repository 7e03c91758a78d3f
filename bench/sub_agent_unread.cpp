// The agent loop's group step on a group of 100,000 messages: the unread lookup of a chat (its groups, its read
// mark, the messages after it) through the core, against the same three statements run by the `sqlite3` CLI, and
// the CLI's start alone. Two marks: the newest 100 messages unread (the usual iteration), and everything unread
// (a chat that never read its group).
//
// Quick by default (a few iterations each); MORVANE_BENCH_FULL=1 repeats each ten times with statistics. The query
// plans of the statements are printed first.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "run_program.hpp"
#include "storage/database.hpp"
#include "storage/group_chats.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"

#include "scratch_database.hpp"

namespace {

using morvane::database::Connection;
using morvane::database::Transaction;

constexpr int kMessages = 100'000;
constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr const char* kGroup = "group_1";
// "recent": has read all but the newest 100; "fresh": has read nothing.
constexpr const char* kRecent = "chat_recent";
constexpr const char* kFresh = "chat_fresh";

bool full_run() {
  const char* full = std::getenv("MORVANE_BENCH_FULL");
  return full && std::string(full) == "1";
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sub_agents: %s\n", what.c_str());
  std::exit(1);
}

struct Group : morvane::bench::ScratchDatabase {

  Group() : ScratchDatabase("morvane-bench-group", die) { fill(); }

  void run(const std::string& sql) {
    if (auto ran = connection.execute(sql); !ran)
      die(ran.error().message);
  }

  // A parent, four other children and the two measured chats in one group; the messages come from all of them.
  void fill() {
    auto transaction = Transaction::begin(connection);
    if (!transaction)
      die(transaction.error().message);
    const char* members[] = {"chat_parent", "chat_a", "chat_b", "chat_c", "chat_d", kRecent, kFresh};
    for (const char* id : members)
      if (!connection.execute("INSERT INTO chats (id, title, updatedAt) VALUES (?1, ?1, 0)", id))
        die("chat row");
    run("INSERT INTO group_chats (id, name, parent_chat_id, created_at) VALUES ('group_1', 'Sub-Agents', "
        "'chat_parent', 0)");
    for (const char* id : members)
      if (!connection.execute("INSERT INTO group_chat_members (group_id, chat_id, joined_at) VALUES (?1, ?2, 0)",
                              kGroup, id))
        die("member row");
    for (int i = 0; i < kMessages; ++i) {
      if (!connection.execute("INSERT INTO group_chat_messages (id, group_id, sender_chat_id, sender_name, message, "
                              "timestamp, is_system) VALUES (?1, ?2, ?3, ?3, ?4, ?5, 0)",
                              "gmsg_" + std::to_string(i), kGroup, std::string(members[i % 7]),
                              "progress note " + std::to_string(i) + ": files changed, tests run", kStart + i))
        die("message row");
    }
    if (!connection.execute("INSERT INTO group_chat_read_state (group_id, chat_id, last_read_timestamp) VALUES "
                            "(?1, ?2, ?3)",
                            kGroup, kRecent, kStart + kMessages - 101))
      die("read mark");
    if (auto committed = transaction->commit(); !committed)
      die(committed.error().message);
  }
};

Group& group() {
  static Group made;
  return made;
}

void unread(benchmark::State& state, const char* chat) {
  std::size_t found = 0;
  for (auto _ : state) {
    auto messages = morvane::commands::sub_agent::get_unread_group_messages_internal(group().connection, chat);
    if (!messages)
      die(messages.error().message);
    found = messages->size();
    benchmark::DoNotOptimize(messages);
  }
  state.counters["messages"] = static_cast<double>(found);
}
void BM_core_unread_newest_100(benchmark::State& state) {
  unread(state, kRecent);
}
void BM_core_unread_all(benchmark::State& state) {
  unread(state, kFresh);
}

// The same three statements in one CLI run, the mark read by a subquery as the core reads it by itself.
std::string cli_sql(const char* chat) {
  const std::string id = chat;
  return "SELECT group_id FROM group_chat_members WHERE chat_id = '" + id +
         "';"
         "SELECT last_read_timestamp FROM group_chat_read_state WHERE group_id = 'group_1' AND chat_id = '" +
         id +
         "';"
         "SELECT id, group_id, sender_chat_id, sender_name, message, timestamp, is_system FROM group_chat_messages "
         "WHERE group_id = 'group_1' AND sender_chat_id != '" +
         id +
         "' AND timestamp > COALESCE((SELECT last_read_timestamp FROM group_chat_read_state WHERE group_id = "
         "'group_1' AND chat_id = '" +
         id + "'), 0) ORDER BY timestamp ASC;";
}
void cli(benchmark::State& state, const char* chat) {
  const std::string file = group().file.string();
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = morvane::bench::run_program({"sqlite3", "-readonly", file, cli_sql(chat)});
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
void BM_sqlite3_cli_unread_newest_100(benchmark::State& state) {
  cli(state, kRecent);
}
void BM_sqlite3_cli_unread_all(benchmark::State& state) {
  cli(state, kFresh);
}
void BM_sqlite3_cli_start_only(benchmark::State& state) {
  const std::string file = group().file.string();
  for (auto _ : state)
    morvane::bench::run_program({"sqlite3", "-readonly", file, "SELECT 1"});
}

void configure(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
  if (full_run())
    benchmark->Repetitions(10)->ReportAggregatesOnly(true);
  else
    benchmark->Iterations(5);
}

BENCHMARK(BM_core_unread_newest_100)->Apply(configure);
BENCHMARK(BM_sqlite3_cli_unread_newest_100)->Apply(configure);
BENCHMARK(BM_core_unread_all)->Apply(configure);
BENCHMARK(BM_sqlite3_cli_unread_all)->Apply(configure);
BENCHMARK(BM_sqlite3_cli_start_only)->Apply(configure);

void print_query_plans() {
  for (const std::string& sql : {std::string("SELECT group_id FROM group_chat_members WHERE chat_id = 'chat_recent'"),
                                 std::string("SELECT last_read_timestamp FROM group_chat_read_state WHERE group_id = "
                                             "'group_1' AND chat_id = 'chat_recent'"),
                                 std::string("SELECT id FROM group_chat_messages WHERE group_id = 'group_1' AND "
                                             "sender_chat_id != 'chat_recent' AND timestamp > 5 ORDER BY timestamp "
                                             "ASC")}) {
    auto plan = group().connection.prepare("EXPLAIN QUERY PLAN " + sql);
    if (!plan)
      die(plan.error().message);
    std::fprintf(stderr, "%s\n", sql.c_str());
    while (plan->step().value_or(false))
      std::fprintf(stderr, "    %s\n", plan->text(3).c_str());
  }
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  print_query_plans();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
