// Developer tools: `code_metrics` over a generated tree of 10,000 source files against `find | xargs wc -l`
// counting the same files' lines, and `process_list` on a local executor (which samples CPU time over its fixed
// interval) against `ps aux`.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "run_program.hpp"
#include "system/code_metrics.hpp"
#include "system/processes.hpp"
#include "workspace/local_executor.hpp"

namespace {

namespace fs = std::filesystem;
namespace sys = morvane::commands::system;

// 10,000 files of 40 lines each in 100 folders, made once and removed at exit.
const fs::path& tree() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "morvane-bench-metrics-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::fprintf(stderr, "bench_dev_tools: mkdtemp failed\n");
      std::exit(1);
    }
    const fs::path made = pattern;
    std::string text;
    for (int line = 0; line < 40; ++line)
      text += line % 5 == 0 ? "// a comment\n" : (line % 7 == 0 ? "\n" : "int value = 1;\n");
    for (int i = 0; i < 10'000; ++i) {
      const fs::path folder = made / ("d" + std::to_string(i / 100));
      fs::create_directories(folder);
      std::ofstream(folder / ("f" + std::to_string(i) + ".c")) << text;
    }
    std::atexit([] { fs::remove_all(tree()); });
    return made;
  }();
  return root;
}

void BM_CodeMetrics(benchmark::State& state) {
  const std::string root = tree().string();
  for (auto _ : state) {
    auto metrics = sys::code_metrics(root, "");
    if (!metrics || metrics->total_files != 10'000)
      state.SkipWithError("unexpected figures");
    benchmark::DoNotOptimize(metrics);
  }
}
BENCHMARK(BM_CodeMetrics)->Unit(benchmark::kMillisecond);

void BM_FindXargsWc(benchmark::State& state) {
  const std::string root = tree().string();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        morvane::bench::run_program({"sh", "-c", "find \"$0\" -type f -name '*.c' -print0 | xargs -0 wc -l", root}));
}
BENCHMARK(BM_FindXargsWc)->Unit(benchmark::kMillisecond);

void BM_ProcessList(benchmark::State& state) {
  morvane::workspace_executor::LocalExecutor executor("");
  for (auto _ : state)
    benchmark::DoNotOptimize(sys::process_list(std::nullopt, executor));
}
BENCHMARK(BM_ProcessList)->Unit(benchmark::kMillisecond);

void BM_PsAux(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(morvane::bench::run_program({"ps", "aux"}));
}
BENCHMARK(BM_PsAux)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
