// Tool executor: `read_file` of a 10 MB text file (about 130,000 lines) in a local workspace, read fresh and read
// again (the tool keeps the lines' codes of a file it read), called the three ways the core calls it: the body
// directly, `execute_tool` over a table holding the file arms (the name look-up, the argument reading, the executor
// choice for the workspace through its profile look-up, the blocking pool), and `execute_tool_for_agent` (the same,
// with the result rendered for the model); `cat` and `wc -l` of the same file are the anchor of reading it at all.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "files/filesystem.hpp"
#include "files/tool_rows.hpp"
#include "run_program.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_shell.hpp"
#include "storage/database.hpp"
#include "tools/execute_tool.hpp"
#include "tools/tool_table.hpp"
#include "workspace/pool.hpp"

namespace {

namespace fs = std::filesystem;
namespace tool_executor = morvane::commands::tool_executor;
using morvane::Result;
using nlohmann::json;

constexpr std::size_t kBytes = 10 * 1024 * 1024;
constexpr const char* kFile = "big.txt";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_tool_executor: %s\n", what.c_str());
  std::exit(1);
}

// A headless application (the executor pool and the data folder the profile look-up reads), a workspace folder
// holding the file, and the tool table with the file arms.
class Setting {
public:
  Setting() : shell_(std::make_shared<morvane::shell::headless::HeadlessShell>()) {
    using namespace morvane::shell;
    std::string pattern = (fs::temp_directory_path() / "morvane-bench-tools-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      die("mkdtemp failed");
    folder_ = pattern;
    workspace_ = folder_ / "workspace";
    fs::create_directories(workspace_);
    ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
    write_big_file();

    shell_->set_delivery_sink([](const std::string&, const Delivery&) {});
    std::promise<void> ready;
    app_.emplace(Builder()
                     .restart_by_exec(false)
                     .on_run_event([&](const AppHandle&, const RunEvent& event) {
                       if (event.kind == RunEventKind::ready)
                         ready.set_value();
                     })
                     .build(shell_));
    loop_ = std::thread([this] { (void)app_->run(); });
    ready.get_future().wait();
    app_->handle().manage<morvane::workspace_executor::ExecutorPool>();
    if (auto database = morvane::database::initialize_database(); !database)
      die(database.error().message);
    tool_executor::add_tools(table_);
    morvane::files::add_tools(table_);
  }
  ~Setting() {
    app_->handle().exit(0);
    loop_.join();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  tool_executor::ToolContext context() const {
    return tool_executor::ToolContext{app_->handle(), workspace_.string(), 1, "", nullptr};
  }
  const tool_executor::ToolTable& table() const { return table_; }
  std::string workspace() const { return workspace_.string(); }
  std::string file() const { return (workspace_ / kFile).string(); }

private:
  // Lines of 40 to 100 printable characters, as source text is.
  void write_big_file() const {
    std::ofstream out(workspace_ / kFile, std::ios::binary);
    std::size_t written = 0;
    for (std::size_t n = 0; written < kBytes; ++n) {
      std::string line = "line " + std::to_string(n) + ": ";
      line.append(40 + n * 7 % 60, static_cast<char>('a' + n % 26));
      line += '\n';
      out << line;
      written += line.size();
    }
    if (!out)
      die("could not write the file");
  }

  std::shared_ptr<morvane::shell::headless::HeadlessShell> shell_;
  std::optional<morvane::shell::App> app_;
  std::thread loop_;
  fs::path folder_;
  fs::path workspace_;
  tool_executor::ToolTable table_;
};

// Destroyed at exit: the application's loop ends and the folder goes with the program.
Setting& setting() {
  static Setting shared;
  return shared;
}

void count_bytes(benchmark::State& state, std::size_t answer) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["answer_MiB"] = static_cast<double>(answer) / (1 << 20);
}

// `read_file` keeps the lines' codes of a file it read until the file's modification time changes. Argument 1: a
// fresh read each time (the time moved on, untimed, before each); 0: the read of a file read before.
void time_reads(benchmark::State& state, const std::function<Result<std::string>()>& read) {
  const fs::path file = setting().file();
  const bool fresh = state.range(0) == 1;
  if (auto warm = read(); !warm)
    die(warm.error().message);
  std::size_t answer = 0;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
      state.ResumeTiming();
    }
    auto text = read();
    if (!text)
      die(text.error().message);
    answer = text->size();
  }
  count_bytes(state, answer);
}

Result<std::string> text_of(Result<json> result) {
  if (!result)
    return tl::unexpected(std::move(result.error()));
  return result->get<std::string>();
}

void BM_read_file_body(benchmark::State& state) {
  const Setting& s = setting();
  time_reads(state, [&] {
    return morvane::commands::filesystem::read_file(s.workspace(), {kFile, std::nullopt, std::nullopt});
  });
}

void BM_read_file_execute_tool(benchmark::State& state) {
  const Setting& s = setting();
  const json args = {{"path", kFile}};
  time_reads(state, [&] {
    return text_of(
        tool_executor::execute_tool(s.table(), s.context(), "read_file", args, morvane::CancellationToken()));
  });
}

void BM_read_file_execute_tool_for_agent(benchmark::State& state) {
  const Setting& s = setting();
  const json args = {{"path", kFile}};
  time_reads(state, [&] {
    return text_of(
        tool_executor::execute_tool_for_agent(s.table(), s.context(), "read_file", args, morvane::CancellationToken()));
  });
}

void BM_cat(benchmark::State& state) {
  const std::string file = setting().file();
  std::size_t answer = 0;
  for (auto _ : state)
    answer = morvane::bench::run_program({"cat", file});
  count_bytes(state, answer);
}

void BM_wc_l(benchmark::State& state) {
  const std::string file = setting().file();
  for (auto _ : state)
    benchmark::DoNotOptimize(morvane::bench::run_program({"wc", "-l", file}));
  count_bytes(state, 0);
}

// Wall time: the tool's body runs on the blocking pool, not on the calling thread, and the peers in children.
void configure(benchmark::internal::Benchmark* bench) {
  bench->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
}

BENCHMARK(BM_read_file_body)->Arg(1)->Arg(0)->Apply(configure);
BENCHMARK(BM_read_file_execute_tool)->Arg(1)->Arg(0)->Apply(configure);
BENCHMARK(BM_read_file_execute_tool_for_agent)->Arg(1)->Arg(0)->Apply(configure);
BENCHMARK(BM_cat)->Apply(configure);
BENCHMARK(BM_wc_l)->Apply(configure);

} // namespace

BENCHMARK_MAIN();
