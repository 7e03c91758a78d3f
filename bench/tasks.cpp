// Task list: `get_tasks` on a chat of 10,000 tasks (1,000 roots of nine children each, the four statuses, a
// description with a bar on every third) through the process's pool, alone and with the command's JSON answer,
// against the `sqlite3` CLI running the same SELECT (plain and -json); and one Markdown export of the whole list
// appended to task.md, against `get_tasks` alone.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "run_program.hpp"
#include "shell/app_handle.hpp"
#include "storage/database.hpp"
#include "tasks/task_export.hpp"
#include "tasks/task_operations.hpp"
#include "json/write.hpp"

namespace {

namespace tasks = morvane::commands::tasks;

constexpr int kTasks = 10'000;
constexpr const char* kChat = "chat";
// The list read of `get_tasks`, as the CLI runs it.
constexpr const char* kSelect =
    "SELECT id, chat_id, parent_id, title, description, status, order_index, created_at, updated_at, completed_at, "
    "is_immune, skip_reason FROM tasks WHERE chat_id = 'chat' ORDER BY COALESCE(parent_id, ''), order_index, "
    "created_at";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_tasks: %s\n", what.c_str());
  std::exit(1);
}

// A data folder of its own holding app.db with the chat's tasks, and the workspace folder of the exports.
struct Store {
  std::filesystem::path folder;
  std::filesystem::path workspace;

  Store() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-bench-tasks-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      die("mkdtemp failed");
    folder = pattern;
    workspace = folder / "workspace";
    std::filesystem::create_directories(workspace);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    if (auto ready = morvane::database::initialize_database(); !ready)
      die(ready.error().message);
    auto pooled = morvane::database::get_connection();
    if (!pooled)
      die(pooled.error().message);
    auto& connection = **pooled;
    if (auto chat = connection.execute("INSERT INTO chats (id, title, updatedAt) VALUES (?, 'bench', 0)", kChat); !chat)
      die(chat.error().message);
    // Parents come before their children, as the foreign key on parent_id needs.
    auto filled = connection.execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
        "INSERT INTO tasks (id, chat_id, parent_id, title, description, status, order_index, created_at, "
        "updated_at, completed_at, is_immune, skip_reason) "
        "SELECT printf('task_%05d', i), 'chat', CASE WHEN i % 10 = 0 THEN NULL ELSE printf('task_%05d', i - i % 10) "
        "END, 'Task number ' || i, CASE WHEN i % 3 = 0 THEN 'Step ' || i || ' | with a bar' ELSE NULL END, "
        "CASE i % 4 WHEN 0 THEN 'pending' WHEN 1 THEN 'in_progress' WHEN 2 THEN 'completed' ELSE 'skipped' END, "
        "i % 10, 1773144000000 + i, 1773144000000 + i, CASE WHEN i % 4 >= 2 THEN 1773144000000 + i END, 0, "
        "CASE WHEN i % 4 = 3 THEN 'not needed' END FROM n");
    if (!filled)
      die(filled.error().message);
    (void)connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ~Store() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::string db_file() const {
    auto path = morvane::database::get_db_path();
    if (!path)
      die(path.error().message);
    return path->string();
  }
};

// Destroyed at exit, so the folder goes with the program.
Store& store() {
  static Store shared;
  return shared;
}

std::vector<tasks::Task> list() {
  auto listed = tasks::get_tasks(kChat);
  if (!listed)
    die(listed.error().message);
  if (listed->size() != kTasks)
    die("wrong task count");
  return std::move(*listed);
}

void BM_get_tasks(benchmark::State& state) {
  (void)store();
  for (auto _ : state)
    benchmark::DoNotOptimize(list());
  state.counters["tasks_per_second"] = benchmark::Counter(kTasks, benchmark::Counter::kIsIterationInvariantRate);
}

// The command's whole answer: the list written as its JSON array.
void BM_get_tasks_command_answer(benchmark::State& state) {
  (void)store();
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = morvane::json::write_compact(list()).size();
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024;
}

void BM_sqlite3_cli_select(benchmark::State& state) {
  const std::string file = store().db_file();
  for (auto _ : state)
    benchmark::DoNotOptimize(morvane::bench::run_program({"sqlite3", "-readonly", file, kSelect}));
}

void BM_sqlite3_cli_select_json(benchmark::State& state) {
  const std::string file = store().db_file();
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = morvane::bench::run_program({"sqlite3", "-readonly", "-json", file, kSelect});
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024;
}

// The CLI's own start and open, with a query that reads nothing: the floor under the two above.
void BM_sqlite3_cli_start_only(benchmark::State& state) {
  const std::string file = store().db_file();
  for (auto _ : state)
    benchmark::DoNotOptimize(morvane::bench::run_program({"sqlite3", "-readonly", file, "SELECT 1"}));
}

// One export of the whole list: the list read, the table built in memory, one append to task.md, the event (no
// window here). The file is removed between runs, untimed, so each run appends to an empty folder.
void BM_export_tasks_to_markdown(benchmark::State& state) {
  const Store& shared = store();
  const morvane::shell::AppHandle no_window;
  const std::filesystem::path file = shared.workspace / "task.md";
  for (auto _ : state) {
    auto exported = tasks::export_tasks_to_markdown(no_window, kChat, shared.workspace.string(), false);
    if (!exported)
      die(exported.error().message);
    state.PauseTiming();
    if ((*exported)["exported_count"] != kTasks)
      die("wrong export count");
    state.counters["file_KiB"] = static_cast<double>(std::filesystem::file_size(file)) / 1024;
    std::filesystem::remove(file);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_get_tasks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_tasks_command_answer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite3_cli_select)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite3_cli_select_json)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite3_cli_start_only)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_export_tasks_to_markdown)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
