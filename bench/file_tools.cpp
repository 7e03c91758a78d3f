// The file tools against the command-line tools users compare them with:
//   search_files for an absent text over 100,000 files against `rg -F --hidden`, on one thread (-j1) and on its
//   default threads (every core, as search_files), and beside the latter in alternating pairs by the wall clock;
//   find_files of "*.c" over the same files against `find ROOT -type f -name '*.c'`, both finding all 100,000;
//   generate_diff of 100,000 lines with 1%, 50% and 100% of them changed against `diff -u` (the same output form),
//   in alternating pairs timed by each side's CPU, and against `diff -u --minimal` (the same, shortest, diff);
//   read_file and count_lines of a 1 GB file (MORVANE_BENCH_BIG_MB changes the size) against `wc -l`.
// The fixtures are made once in a temporary folder and removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "files/filesystem.hpp"

namespace fs = std::filesystem;
namespace filesystem = morvane::commands::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "morvane-bench-files-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      std::abort();
    return fs::path(pattern);
  }();
  return folder;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == -1)
    std::abort();
}

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::string read_whole(const fs::path& path) {
  std::string text(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

double wall_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Runs a command-line peer with its output written to `out` and answers what the whole process used, from its start
// to its exit; a peer that does not exit with `exit_code` ends the benchmark. Spawned without a fork, whose
// copy-on-write pages would make the benchmark's own next writes fault.
rusage run_peer(std::vector<std::string> args, const fs::path& out, int exit_code) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (spawned != 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != exit_code)
    std::abort();
  return usage;
}

// The CPU time (user and system) of a peer's whole process.
double peer_cpu_ms(std::vector<std::string> args, const fs::path& out, int exit_code) {
  const rusage usage = run_peer(std::move(args), out, exit_code);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The wall time of a peer from its spawn to its exit.
double peer_wall_ms(std::vector<std::string> args, const fs::path& out, int exit_code) {
  const double start = wall_ms();
  run_peer(std::move(args), out, exit_code);
  return wall_ms() - start;
}

// The program and its peer side by side, once each per iteration in an order that flips each pair, each timed by
// its own CPU, or by the wall clock where both use several threads (`ours` and `peer` answer milliseconds; `clock`
// names them in the counters). The ratio is ours over the peer's, the median of the pairs.
template <typename Ours, typename Peer>
void time_pairs(benchmark::State& state, Ours ours, Peer peer, const std::string& clock = "cpu") {
  std::vector<double> ratios;
  double ours_total = 0, peer_total = 0;
  for (auto _ : state) {
    const bool ours_first = ratios.size() % 2 == 0;
    const double first = ours_first ? ours() : peer();
    const double second = ours_first ? peer() : ours();
    const double ours_ms = ours_first ? first : second, peer_ms = ours_first ? second : first;
    ratios.push_back(ours_ms / peer_ms);
    ours_total += ours_ms;
    peer_total += peer_ms;
  }
  std::sort(ratios.begin(), ratios.end());
  const auto pairs = static_cast<double>(ratios.size());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ours_" + clock + "_ms"] = ours_total / pairs;
  state.counters["peer_" + clock + "_ms"] = peer_total / pairs;
}

// 100,000 files of 20 lines each in 1,000 folders.
const fs::path& search_tree() {
  static const fs::path root = [] {
    const fs::path tree = scratch() / "tree";
    std::string text;
    for (int line = 0; line < 20; ++line)
      text += "int value_" + std::to_string(line) + " = compute(" + std::to_string(line * 7) + ");\n";
    for (int file = 0; file < 100000; ++file)
      write(tree / ("d" + std::to_string(file / 100)) / ("f" + std::to_string(file) + ".c"), text);
    return tree;
  }();
  return root;
}

void BM_SearchFilesAbsent(benchmark::State& state) {
  const std::string root = search_tree().string();
  for (auto _ : state)
    benchmark::DoNotOptimize(filesystem::search_files(root, {"absent needle text", "."}));
}
BENCHMARK(BM_SearchFilesAbsent)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RipgrepAbsent(benchmark::State& state) {
  const std::string root = search_tree().string();
  for (auto _ : state)
    run("rg -F -j1 --hidden 'absent needle text' '" + root + "'");
}
BENCHMARK(BM_RipgrepAbsent)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RipgrepAbsentDefaultThreads(benchmark::State& state) {
  const std::string root = search_tree().string();
  for (auto _ : state)
    run("rg -F --hidden 'absent needle text' '" + root + "'");
}
BENCHMARK(BM_RipgrepAbsentDefaultThreads)->Unit(benchmark::kMillisecond)->Iterations(3);

// search_files and `rg -F --hidden` on its default threads side by side over the same files, in pairs whose order
// flips each pair, each timed by the wall clock from its start to its answer: both search on every core the process
// may run on (ripgrep's time holds its process start, about a millisecond). Neither may find the text.
void BM_SearchFilesBesideRipgrep(benchmark::State& state) {
  const std::string root = search_tree().string();
  const fs::path theirs_out = scratch() / "pair-rg.out";
  bool found_nothing = true;
  const auto ours = [&] {
    const double start = wall_ms();
    const auto answer = filesystem::search_files(root, {"absent needle text", "."});
    const double took = wall_ms() - start;
    found_nothing = found_nothing && answer && *answer == "No matches found for \"absent needle text\" in .";
    return took;
  };
  time_pairs(
      state, ours,
      [&] {
        return peer_wall_ms({"rg", "-F", "--hidden", "absent needle text", root}, theirs_out, 1);
      },
      "wall");
  if (!found_nothing || !read_whole(theirs_out).empty())
    state.SkipWithError("search_files or rg found the text that no file holds");
}
BENCHMARK(BM_SearchFilesBesideRipgrep)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_FindFilesAll(benchmark::State& state) {
  const std::string root = search_tree().string();
  std::size_t found = 0;
  for (auto _ : state) {
    auto listed = filesystem::find_files(root, {{"*.c"}, "."});
    if (!listed)
      std::abort();
    found = static_cast<std::size_t>(std::count(listed->begin(), listed->end(), '\n')) + 1;
  }
  if (found != 100000)
    state.SkipWithError("find_files did not find every file");
}
BENCHMARK(BM_FindFilesAll)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FindAll(benchmark::State& state) {
  const std::string root = search_tree().string();
  for (auto _ : state)
    run("find '" + root + "' -type f -name '*.c'");
}
BENCHMARK(BM_FindAll)->Unit(benchmark::kMillisecond)->Iterations(3);

// find_files and `find` side by side as generate_diff and `diff -u` are: both list every file of the tree, in the
// same order, find_files's answer and find's output each written to a file.
void BM_FindFilesBesideFind(benchmark::State& state) {
  const std::string root = search_tree().string();
  const fs::path ours_out = scratch() / "pair-ours.list", theirs_out = scratch() / "pair-find.list";
  const auto ours = [&] {
    const double start = thread_cpu_ms();
    auto listed = filesystem::find_files(root, {{"*.c"}, "."});
    if (!listed)
      std::abort();
    std::ofstream(ours_out, std::ios::binary) << *listed << '\n';
    return thread_cpu_ms() - start;
  };
  time_pairs(state, ours, [&] {
    return peer_cpu_ms({"find", root, "-type", "f", "-name", "*.c", "-printf", "%P\\n"}, theirs_out, 0);
  });
  if (read_whole(ours_out) != read_whole(theirs_out))
    state.SkipWithError("find_files and find listed different files or in another order");
}
BENCHMARK(BM_FindFilesBesideFind)->Iterations(9)->Unit(benchmark::kMillisecond);

// Old and new texts of 100,000 lines with `percent` of the lines replaced.
std::pair<std::string, std::string> diff_texts(int percent) {
  std::mt19937 random(static_cast<unsigned>(percent));
  std::string old_text, new_text;
  for (int line = 0; line < 100000; ++line) {
    const std::string text = "line " + std::to_string(line) + " of the original text\n";
    old_text += text;
    new_text += static_cast<int>(random() % 100) < percent ? "changed " + std::to_string(random()) + "\n" : text;
  }
  return {old_text, new_text};
}

void BM_GenerateDiff(benchmark::State& state) {
  const auto [old_text, new_text] = diff_texts(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(filesystem::generate_diff(old_text, new_text, "f.txt"));
}
BENCHMARK(BM_GenerateDiff)->Arg(1)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

void gnu_diff(benchmark::State& state, const std::string& options) {
  const auto [old_text, new_text] = diff_texts(static_cast<int>(state.range(0)));
  const fs::path a = scratch() / "old.txt", b = scratch() / "new.txt";
  write(a, old_text);
  write(b, new_text);
  for (auto _ : state)
    run("diff " + options + " '" + a.string() + "' '" + b.string() + "'");
}

void BM_GnuDiffMinimal(benchmark::State& state) {
  gnu_diff(state, "-u --minimal");
}
BENCHMARK(BM_GnuDiffMinimal)->Arg(1)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

// generate_diff and `diff -u` side by side on the same files, in pairs whose order flips each pair: each side reads
// the two files and writes the diff to a file, and is timed by its own CPU. The ratio is generate_diff's over
// diff's, the median of the pairs. With 1% changed both must write the same bytes (diff's speed-up heuristics only
// part from the shortest diff when much has changed).
void BM_GenerateDiffBesideGnuDiff(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  const auto [old_text, new_text] = diff_texts(percent);
  const fs::path a = scratch() / "pair-old.txt", b = scratch() / "pair-new.txt";
  const fs::path ours_out = scratch() / "pair-ours.diff", theirs_out = scratch() / "pair-gnu.diff";
  write(a, old_text);
  write(b, new_text);
  const auto ours = [&] {
    const double start = thread_cpu_ms();
    const std::string diff = filesystem::generate_diff(read_whole(a), read_whole(b), "f.txt");
    std::ofstream(ours_out, std::ios::binary) << diff;
    return thread_cpu_ms() - start;
  };
  time_pairs(state, ours, [&] {
    return peer_cpu_ms({"diff", "-u", "--label", "a/f.txt", "--label", "b/f.txt", a.string(), b.string()}, theirs_out,
                       1);
  });
  if (percent == 1 && read_whole(ours_out) != read_whole(theirs_out))
    state.SkipWithError("generate_diff and diff -u wrote different diffs");
}
BENCHMARK(BM_GenerateDiffBesideGnuDiff)->Arg(1)->Arg(50)->Arg(100)->Iterations(15)->Unit(benchmark::kMillisecond);

const fs::path& big_file() {
  static const fs::path path = [] {
    const char* megabytes = std::getenv("MORVANE_BENCH_BIG_MB");
    const std::size_t size = (megabytes ? std::strtoull(megabytes, nullptr, 10) : 1024) << 20;
    const fs::path file = scratch() / "big.txt";
    std::ofstream out(file, std::ios::binary);
    const std::string line = "a line of an ordinary log file, about sixty-four bytes long...\n";
    for (std::size_t written = 0; written < size; written += line.size())
      out << line;
    return file;
  }();
  return path;
}

void BM_ReadFileBig(benchmark::State& state) {
  const std::string path = big_file().string();
  for (auto _ : state) {
    filesystem::invalidate_read_state(path);
    benchmark::DoNotOptimize(filesystem::read_file("/", {path, 1, 1}));
  }
}
BENCHMARK(BM_ReadFileBig)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CountLinesBig(benchmark::State& state) {
  const std::string path = big_file().string();
  for (auto _ : state)
    benchmark::DoNotOptimize(filesystem::count_lines("/", {path}));
}
BENCHMARK(BM_CountLinesBig)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_WcLinesBig(benchmark::State& state) {
  const std::string path = big_file().string();
  for (auto _ : state)
    run("wc -l '" + path + "'");
}
BENCHMARK(BM_WcLinesBig)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv) {
  // The tools run here in the benchmark's own process: with the allocator set up as the program sets up its own,
  // they reuse their heap from call to call as they do in the program instead of faulting in fresh pages each time.
  morvane::set_up_allocator();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(scratch(), ignored);
  return 0;
}
