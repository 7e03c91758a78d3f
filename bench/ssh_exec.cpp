// Command latency on one pooled SSH connection, sequentially and ten at once, against OpenSSH's connection sharing
// (a ControlMaster, each command an `ssh -S <socket> host true`), both on the test sshd on 127.0.0.1; and the SQL
// tool's query there (two runs of the host's sqlite3) beside one `sqlite3 -json` command for the same rows.

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/programs.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "workspace/remote_executor.hpp"

namespace {

using morvane::never_cancelled;
using morvane::test_support::run_program;
using morvane::test_support::SshServer;
using morvane::workspace_executor::RemoteExecutor;

// Times small remote commands and SQL queries over one long-lived SSH connection per client. World
// starts the test server, points HOME at its folder, connects the executor and then puts an
// OpenSSH master in the background; world() builds it once and the benchmarks share it. The exec
// pair goes through the executor, while the ControlMaster pair starts a local ssh process per
// command that joins the master's socket. The SQL benchmarks also need bench_database(), which
// writes its file into the server's workspace. Members are built in declaration order because
// home, socket and the constructor body all read from server.
struct World {
  // Same number as max_channels below, so the ten commands that run at once fit on one connection.
  SshServer server{SshServer::Options{.max_sessions = 32}};
  morvane::test_support::ScopedEnv home{"HOME", server.home().c_str()};
  std::unique_ptr<RemoteExecutor> executor;
  std::string socket = (server.home() / "control").string();

  World() {
    RemoteExecutor::Settings settings;
    settings.host = "127.0.0.1";
    settings.port = server.port();
    settings.user = server.user();
    settings.working_dir = server.workspace().string();
    settings.max_channels = 32;
    executor = std::make_unique<RemoteExecutor>(settings);
    if (!executor->connect(never_cancelled()))
      throw std::runtime_error("no connection to the test sshd");
    // With -f, ssh goes to the background only after it has authenticated, so a zero exit code
    // means the master is up. ControlPersist=yes keeps it there with no clients until it is told
    // to exit.
    auto master = run_program(ssh({"-M", "-N", "-f", "-o", "ControlPersist=yes"}));
    if (master.exit_code != 0)
      throw std::runtime_error("no ControlMaster: " + master.err);
  }
  // Runs before the members are destroyed, so the server and the control socket still exist when
  // ssh asks the master to stop.
  ~World() { run_program(ssh({"-O", "exit"})); }

  std::vector<std::string> ssh(std::vector<std::string> extra, const std::string& command = "") const {
    std::vector<std::string> argv = {"ssh",
                                     "-S",
                                     socket,
                                     "-p",
                                     std::to_string(server.port()),
                                     "-i",
                                     server.ed25519_key().string(),
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "StrictHostKeyChecking=accept-new",
                                     "-o",
                                     "UserKnownHostsFile=" + (server.ssh_folder() / "known_hosts").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(server.user() + "@127.0.0.1");
    if (!command.empty())
      argv.push_back(command);
    return argv;
  }
};

// The first caller pays for the set-up, so the benchmarks reach this before their timed loop. If
// the constructor throws, the static stays unset and the next call tries again.
World& world() {
  // Destroyed at exit, which stops the ControlMaster and the server.
  static World instance;
  return instance;
}

void BM_PooledExec(benchmark::State& state) {
  auto& executor = *world().executor;
  for (auto _ : state) {
    auto result = executor.exec("true", std::nullopt, {}, never_cancelled());
    // An empty result means the call itself failed; a non-zero exit code means the command ran and
    // failed. The first must be tested before the second is read.
    if (!result || result->exit_code != 0)
      state.SkipWithError("exec failed");
  }
}
// Wall time is the measure because the work happens in other threads and processes, which the
// benchmark thread's CPU time would miss.
BENCHMARK(BM_PooledExec)->Unit(benchmark::kMillisecond)->UseRealTime();

// One iteration is a batch of ten commands, so the reported time is that of the whole batch,
// including the start of ten threads.
void BM_PooledExec10Parallel(benchmark::State& state) {
  auto& executor = *world().executor;
  for (auto _ : state) {
    // The futures have to be kept: one from std::async blocks in its destructor, so dropping each
    // at once would run the commands one after another.
    std::vector<std::future<bool>> running;
    for (int i = 0; i < 10; ++i)
      running.push_back(std::async(std::launch::async, [&] {
        auto result = executor.exec("true", std::nullopt, {}, never_cancelled());
        return result && result->exit_code == 0;
      }));
    for (auto& one : running)
      if (!one.get())
        state.SkipWithError("exec failed");
  }
}
BENCHMARK(BM_PooledExec10Parallel)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration includes starting a local ssh process, which passes its command to the master
// over the socket instead of making a connection of its own.
void BM_ControlMaster(benchmark::State& state) {
  const auto argv = world().ssh({}, "true");
  for (auto _ : state)
    if (run_program(argv).exit_code != 0)
      state.SkipWithError("ssh -S failed");
}
BENCHMARK(BM_ControlMaster)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ten threads share argv by reference. They only read it, and it outlives the futures, which
// are all finished within the iteration.
void BM_ControlMaster10Parallel(benchmark::State& state) {
  const auto argv = world().ssh({}, "true");
  for (auto _ : state) {
    std::vector<std::future<int>> running;
    for (int i = 0; i < 10; ++i)
      running.push_back(std::async(std::launch::async, [&] { return run_program(argv).exit_code; }));
    for (auto& one : running)
      if (one.get() != 0)
        state.SkipWithError("ssh -S failed");
  }
}
BENCHMARK(BM_ControlMaster10Parallel)->Unit(benchmark::kMillisecond)->UseRealTime();

// A database of 1,000 rows in the server's workspace, made once.
const std::string& bench_database() {
  // Made on the first call and kept for later ones. The local sqlite3 program can write the file
  // directly because the server's workspace is on this machine. The recursive part adds i + 1
  // while i < 1000, so it stops after producing 1000 and the rows run from 1 to 1000.
  static const std::string file = [] {
    const std::string path = (world().server.workspace() / "bench.db").string();
    auto made = run_program({"sqlite3", path,
                             "CREATE TABLE t (n INTEGER, label TEXT);"
                             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000) "
                             "INSERT INTO t SELECT i, 'row ' || i FROM c;"});
    if (made.exit_code != 0)
      throw std::runtime_error("no database: " + made.err);
    return path;
  }();
  return file;
}

// Must stay free of single quotes, since the command-line benchmark wraps it in them for the
// remote shell. With n running from 1 to 1000, it matches exactly 100 rows.
constexpr const char* kSqlQuery = "SELECT n, label FROM t WHERE n <= 100 ORDER BY n";

void BM_QuerySqlite100Rows(benchmark::State& state) {
  const std::string& file = bench_database();
  for (auto _ : state) {
    auto answer =
        world().executor->query_sqlite(file, kSqlQuery, morvane::workspace_executor::kSqlTimeLimit, never_cancelled());
    if (!answer || answer->statements.front().rows.size() != 100)
      state.SkipWithError(answer ? "wrong row count" : answer.error().message.c_str());
  }
}
BENCHMARK(BM_QuerySqlite100Rows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuerySqliteUpdate(benchmark::State& state) {
  const std::string& file = bench_database();
  for (auto _ : state) {
    // Assigning label to itself still counts as one changed row in SQLite, so every iteration can
    // expect 1 while the data the other queries read stays the same.
    auto answer = world().executor->query_sqlite(file, "UPDATE t SET label = label WHERE n = 1",
                                                 morvane::workspace_executor::kSqlTimeLimit, never_cancelled());
    if (!answer || answer->statements.front().rows_affected != 1)
      state.SkipWithError(answer ? "wrong change count" : answer.error().message.c_str());
  }
}
BENCHMARK(BM_QuerySqliteUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sqlite3JsonCommand100Rows(benchmark::State& state) {
  // Built before the timing starts, which also gets the database made outside the loop. The quotes
  // keep the shell from treating the `<` in the query as a redirection.
  const std::string command = "sqlite3 -json " + bench_database() + " '" + kSqlQuery + "'";
  for (auto _ : state) {
    auto result = world().executor->exec(command, std::nullopt, {}, never_cancelled());
    if (!result || result->exit_code != 0)
      state.SkipWithError("exec failed");
  }
}
BENCHMARK(BM_Sqlite3JsonCommand100Rows)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
