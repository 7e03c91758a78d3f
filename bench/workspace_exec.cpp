// Per-call cost of starting programs from the core, to set beside hyperfine running the same commands
// (bench/compare-workspace-exec runs both).
//
// BM_ExecTrueThroughLoginShell  LocalExecutor::exec of `true`: the user's login shell reads its profile, runs the
//                               command; both pipes are read to their ends and the shell is reaped.
// BM_ShellCommandGitVersion     ShellCommand running `git --version` directly, its output collected.
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "workspace/local_executor.hpp"
#include "workspace/login_shell.hpp"
#include "workspace/shell_command.hpp"

namespace {

using namespace morvane;
using namespace morvane::workspace_executor;

void BM_ExecTrueThroughLoginShell(benchmark::State& state) {
  LocalExecutor executor(std::filesystem::temp_directory_path().string());
  for (auto _ : state) {
    auto result = executor.exec("true", std::nullopt, {}, never_cancelled());
    if (!result || result->exit_code != 0) {
      state.SkipWithError("exec of true failed");
      return;
    }
  }
  state.SetLabel(login_shell() + " -l -c true");
}
BENCHMARK(BM_ExecTrueThroughLoginShell)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellCommandGitVersion(benchmark::State& state) {
  for (auto _ : state) {
    auto output = ShellCommand("git").args({"--version"}).output();
    if (!output) {
      state.SkipWithError(output.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(output->size());
  }
}
BENCHMARK(BM_ShellCommandGitVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
