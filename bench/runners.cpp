// Code runners: `sql_query` reading 1,000 rows of a 1,000,000-row table against `sqlite3 -json` answering the same
// query, and `execute_python` of `pass` against `python3 -c` of the same script (the import line, then `pass`) and
// of `pass` alone. Each peer is a whole command started for every iteration, as the tool starts its interpreter and
// its SQL runner (morvane-sql); the query is also run by a shell kept running.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "run_program.hpp"
#include "shell/app_handle.hpp"
#include "system/python_runner.hpp"
#include "system/sql_query.hpp"
#include "workspace/local_executor.hpp"

namespace {

namespace sys = morvane::commands::system;

constexpr const char* kQuery = "SELECT id, name, score FROM t WHERE id > 500000 ORDER BY id LIMIT 1000";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_runners: %s\n", what.c_str());
  std::exit(1);
}

// A folder holding bench.db with the table t of 1,000,000 rows, made once and removed at exit.
const std::filesystem::path& database() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-bench-sql-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      die("mkdtemp failed");
    std::filesystem::path made(pattern);
    morvane::bench::run_program({"sqlite3", (made / "bench.db").string(),
                                 "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL);"
                                 "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000000) "
                                 "INSERT INTO t SELECT i, 'name ' || i, i * 0.5 FROM c;"});
    std::atexit([] { std::filesystem::remove_all(database().parent_path()); });
    return made / "bench.db";
  }();
  return folder;
}

void BM_sql_query_1000_rows(benchmark::State& state) {
  const sys::SqlQueryArgs args{database().string(), kQuery};
  morvane::workspace_executor::LocalExecutor here("/");
  for (auto _ : state) {
    auto result = sys::sql_query(args, here);
    if (!result || result->rows.size() != 1000)
      die(result ? "wrong row count" : result.error().message);
    benchmark::DoNotOptimize(result);
  }
}

void BM_sqlite3_cli_json_1000_rows(benchmark::State& state) {
  const std::string file = database().string();
  for (auto _ : state)
    benchmark::DoNotOptimize(morvane::bench::run_program({"sqlite3", "-json", file, kQuery}));
}

// The same query by a shell already running on the database: the tool's call opens the file, but starts no process.
void BM_sqlite3_shell_warm_json_1000_rows(benchmark::State& state) {
  morvane::bench::ShellSession shell(database().string());
  for (auto _ : state)
    benchmark::DoNotOptimize(shell.run(std::string(kQuery) + ";"));
}

void BM_execute_python_pass(benchmark::State& state) {
  const morvane::shell::AppHandle nowhere; // `pass` sends no events
  const std::string folder = std::filesystem::temp_directory_path().string();
  const auto here = std::make_shared<morvane::workspace_executor::LocalExecutor>(folder);
  for (auto _ : state) {
    auto result = sys::execute_python(nowhere, sys::ExecutePythonArgs{.code = "pass"}, here);
    if (!result)
      die(result.error().message);
  }
}

void BM_python3_c_prelude_and_pass(benchmark::State& state) {
  const std::string script = std::string(sys::PYTHON_IMPORT_PRELUDE) + "\npass";
  for (auto _ : state)
    morvane::bench::run_program({"python3", "-u", "-c", script});
}

void BM_python3_c_pass(benchmark::State& state) {
  for (auto _ : state)
    morvane::bench::run_program({"python3", "-c", "pass"});
}

void configure(benchmark::internal::Benchmark* bench) {
  bench->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}

BENCHMARK(BM_sql_query_1000_rows)->Apply(configure);
BENCHMARK(BM_sqlite3_cli_json_1000_rows)->Apply(configure);
BENCHMARK(BM_sqlite3_shell_warm_json_1000_rows)->Apply(configure);
BENCHMARK(BM_execute_python_pass)->Apply(configure);
BENCHMARK(BM_python3_c_prelude_and_pass)->Apply(configure);
BENCHMARK(BM_python3_c_pass)->Apply(configure);

} // namespace

BENCHMARK_MAIN();
