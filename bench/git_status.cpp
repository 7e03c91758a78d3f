// Git status: `git::git_status` (five git runs, the short status parsed into records) on a repository of 100,000
// tracked files with 100 modified and 100 untracked ones, against the raw `git status --porcelain -uall` alone.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "git/git.hpp"
#include "run_program.hpp"
#include "workspace/local_executor.hpp"

namespace {

namespace fs = std::filesystem;

// Must be at least 100,000: it gives kFiles / 1000 folders, and the edits below go to d0 to d99.
// With 50,000 only d0 to d49 would exist, the other 50 edits would fail silently, and status would
// list 150 files.
constexpr int kFiles = 100'000;

// The identity goes in with -c, ahead of the subcommand, so the commit needs no user
// configuration.
void git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(),
              {"git", "-C", repo.string(), "-c", "user.name=Bench", "-c", "user.email=bench@example.com"});
  morvane::bench::run_program(std::move(args));
}

// Does not create parent folders, so the caller must make them first.
void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Made once for the whole run; removed at exit.
struct Repository {
  fs::path folder;
  Repository() {
    std::string pattern = (fs::temp_directory_path() / "morvane-bench-git-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::fprintf(stderr, "bench_git: mkdtemp failed\n");
      std::exit(1);
    }
    // mkdtemp has replaced the X's in place, so pattern now holds the real name.
    folder = pattern;
    git(folder, {"init", "-q"});
    for (int d = 0; d < kFiles / 1000; ++d) {
      const fs::path dir = folder / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f)
        write(dir / ("f" + std::to_string(f) + ".txt"), "line " + std::to_string(f) + "\n");
    }
    git(folder, {"add", "-A"});
    git(folder, {"commit", "-q", "-m", "many files"});
    // Must follow the commit, or these changes would be part of it and status would list nothing.
    for (int i = 0; i < 100; ++i) {
      write(folder / ("d" + std::to_string(i)) / "f0.txt", "changed\n");
      write(folder / ("new" + std::to_string(i) + ".txt"), "new\n");
    }
  }
  ~Repository() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

const Repository& repository() {
  // Built on the first call, which both benchmarks make before their timed loops.
  static Repository repo;
  return repo;
}

void BM_GitStatus(benchmark::State& state) {
  morvane::workspace_executor::LocalExecutor repo(repository().folder.string());
  for (auto _ : state) {
    auto status = morvane::git::git_status(repo);
    // 100 modified plus 100 untracked files.
    if (!status || status->files.size() != 200)
      state.SkipWithError("unexpected file count");
    benchmark::DoNotOptimize(status);
  }
}
// Wall time, because git's work happens in child processes that this process's CPU time leaves
// out.
BENCHMARK(BM_GitStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawGitStatusPorcelain(benchmark::State& state) {
  const std::string path = repository().folder.string();
  for (auto _ : state)
    benchmark::DoNotOptimize(morvane::bench::run_program({"git", "-C", path, "status", "--porcelain", "-uall"}));
}
BENCHMARK(BM_RawGitStatusPorcelain)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
