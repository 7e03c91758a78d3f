// Application services: `get_cost_analytics` with days 0 over 100,000 model messages (each with a priced step and
// its usage) against the floor of the `sqlite3` CLI reading the same rows, and `get_app_cpu_stats` (one refresh of
// the whole process table from /proc) against `ps -o %cpu,rss` of this process and its children.

#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "run_program.hpp"
#include "storage/database.hpp"
#include "storage/message_form.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"

#include "scratch_database.hpp"
#include "system/cost_analytics.hpp"
#include "system/process_stats.hpp"

namespace {

using json = nlohmann::json;
using morvane::database::Connection;
using morvane::database::Transaction;

// Also the answer the analytics benchmark checks for: a total of calls other than this one ends
// the program.
constexpr int kMessages = 100'000;
// A fixed present, used both to date the rows and as the time handed to the analytics. The oldest
// row lies 99,999 * 60,000 = 5,999,940,000 before it, so every timestamp stays positive and passes
// the `timestamp >= 0` of the CLI's query.
constexpr std::int64_t kNow = 1'773'144'000'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_app_services: %s\n", what.c_str());
  std::exit(1);
}

struct Store : morvane::bench::ScratchDatabase {
  Connection connection;
  Store() : ScratchDatabase("morvane-bench-cost", die) {
    auto transaction = Transaction::begin(connection);
    if (!transaction || !connection.execute("INSERT INTO chats (id, title, updatedAt) VALUES ('chat', 'bench', 0)"))
      die("chat row");
    const char* models[] = {"gemini-2.5-flash", "openrouter/x/y", "grok-4", "kimi-k2"};
    for (int i = 0; i < kMessages; ++i) {
      // The price cycles through seven values and the model through four, so every model meets
      // every price and the pattern repeats after 28 messages. Message 9, for example, costs 0.001
      // * (9 % 7 + 1) = 0.003 and takes models[1].
      json timing = {
          {"cost", {{"request_cost_usd", 0.001 * (i % 7 + 1)}, {"source", "bench-billed"}}},
          {"usage", {{"total_input_tokens", 1200}, {"total_output_tokens", 300}, {"total_thought_tokens", 40}}}};
      json message = {{"id", "m" + std::to_string(i)},
                      {"role", "model"},
                      {"timestamp", kNow - std::int64_t{i} * 60'000},
                      {"model", models[i % 4]},
                      {"text", "answer"},
                      {"diagnostics", json::array({{{"step", 1}, {"timing", timing}}})}};
      if (auto saved = morvane::commands::database::internal_put_message(connection, "chat", message); !saved)
        die(saved.error().message);
    }
    // The CLI reads the file from a process of its own, which sees only committed rows, so the
    // commit has to come before any measuring.
    if (auto committed = transaction->commit(); !committed)
      die(committed.error().message);
  }
};

// The rows are written on the first call and shared by both database benchmarks. A run filtered to
// the CPU benchmarks never calls this and skips the seeding.
Store& store() {
  static Store* shared = new Store();
  return *shared;
}

// The store is fetched before the loop, which keeps the seeding out of the timed iterations.
void BM_get_cost_analytics_all(benchmark::State& state) {
  auto& connection = store().connection;
  for (auto _ : state) {
    auto result = morvane::commands::cost_analytics::compute_cost_analytics(connection, 0, kNow);
    if (!result || result->summary.total_calls != kMessages)
      die("analytics");
    benchmark::DoNotOptimize(result->summary.total_cost);
  }
}

// The floor: the CLI reading the same rows and the step timings the command puts back.
void BM_sqlite3_reads_the_rows(benchmark::State& state) {
  const std::string file = store().file.string();
  for (auto _ : state) {
    // Each iteration starts a new process, so its start and the passing of its output are part of
    // the floor.
    benchmark::DoNotOptimize(morvane::bench::run_program(
        {"sqlite3", "-readonly", file,
         "SELECT m.id, m.timestamp, m.data, m.model, d.timing_json FROM messages m LEFT JOIN "
         "diagnostic_chunks d ON d.message_id = m.id WHERE m.role = 'model' AND "
         "m.is_deleted = 0 AND m.timestamp >= 0 ORDER BY m.timestamp ASC"}));
  }
}

void BM_get_app_cpu_stats(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(morvane::commands::system::get_app_cpu_stats().process_count);
}

// ps joins its selections: `--ppid` picks the children and `-p` adds this process itself.
void BM_ps_cpu_rss(benchmark::State& state) {
  const std::string pid = std::to_string(::getpid());
  for (auto _ : state)
    benchmark::DoNotOptimize(morvane::bench::run_program({"ps", "-o", "%cpu,rss", "--ppid", pid, "-p", pid}));
}

// The count is fixed because each iteration goes through all the rows; the CPU benchmarks below
// leave it to the library.
BENCHMARK(BM_get_cost_analytics_all)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_sqlite3_reads_the_rows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_get_app_cpu_stats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ps_cpu_rss)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
