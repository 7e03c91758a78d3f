// The threads of the `morvane --headless` program while a watched workspace changes en masse: a workspace of
// MORVANE_BENCH_FILES text files (default 2,000, one chunk each) is indexed, then every file is written again at once,
// as a branch switch or a formatter does. Printed: the program's threads before, their peak while the watcher
// re-indexes (sampled every 20 ms from /proc), the time from the writes to the last file's "indexed" event, and the
// machine's cores and load average; beside them the first indexing's time, and the program's CPU time in each of the
// two. The embedding stand-in answers each request of the rewrite after MORVANE_BENCH_DELAY_MS (default 5), as a
// local server busy with a model does; with 0 both runs meet the same server, and the rewrite's time can be set
// against the first indexing's (MORVANE_BENCH_FILES=20000 MORVANE_BENCH_DELAY_MS=0).
// Usage: bench_reindex_threads

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "providers/standins.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/headless_program.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

int threads_of(pid_t pid) {
  int count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid), error);
       !error && it != fs::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

// The CPU time the process has used so far, user and system.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which is in parentheses and may hold spaces: utime and stime are the 12th
  // and 13th of them.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12)
      ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

} // namespace

int main() {
  const int files = env_int("MORVANE_BENCH_FILES", 2000);
  morvane::test_support::TempFolder temp{"morvane-bench-reindex"};
  const fs::path folder = temp.path() / "work";
  auto write_all = [&](const std::string& version) {
    for (int i = 0; i < files; ++i)
      morvane::test_support::write_file(folder / fmt::format("d{}/f{}.txt", i % 20, i),
                                        fmt::format("{} file {} of the mass change\n", version, i));
  };
  write_all("first");

  morvane::providers::testing::OllamaStandIn ollama;
  ollama.tags = {"nomic-embed-text:latest"};
  morvane::test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, temp.path(),
                                                 {{"MORVANE_BASE_URL_OLLAMA", ollama.origin()}});
  const json id =
      program.ok("add_workspace_profile", {{"path", folder.string()}, {"name", "B"}, {"profileType", "local"}});
  const double cpu_at_start = cpu_seconds(program.pid());
  const auto first_start = Clock::now();
  if (program.ok("initial_indexing", {{"workspaceId", id}}, 3600s) != nullptr) {
    std::fprintf(stderr, "indexing failed\n");
    return 1;
  }
  const double first_seconds = std::chrono::duration<double>(Clock::now() - first_start).count();
  const double first_cpu = cpu_seconds(program.pid()) - cpu_at_start;
  std::this_thread::sleep_for(3s);
  const double cpu_before_rewrite = cpu_seconds(program.pid());
  const int before = threads_of(program.pid());
  ollama.embedding_delay_ms = env_int("MORVANE_BENCH_DELAY_MS", 5);

  const std::size_t from = program.line_count();
  const auto start = Clock::now();
  write_all("second");
  std::atomic<bool> done{false};
  Clock::duration settled{};
  std::thread counter([&] {
    std::size_t at = from;
    for (int indexed = 0; indexed < files;) {
      auto found = program.wait_for_text(
          [](std::string_view line) {
            return line.find("\"watcher-log\"") != std::string_view::npos &&
                   line.find("\"event_type\":\"indexed\"") != std::string_view::npos;
          },
          3600s, at);
      if (!found)
        break;
      at = *found + 1;
      ++indexed;
    }
    settled = Clock::now() - start;
    done = true;
  });
  int peak = before;
  while (!done) {
    peak = std::max(peak, threads_of(program.pid()));
    std::this_thread::sleep_for(20ms);
  }
  counter.join();
  const double rewrite_cpu = cpu_seconds(program.pid()) - cpu_before_rewrite;
  const double rewrite_seconds = std::chrono::duration<double>(settled).count();
  std::printf("files %d\n", files);
  std::printf("seconds_first_indexing %.1f\n", first_seconds);
  std::printf("cpu_seconds_first_indexing %.1f\n", first_cpu);
  std::printf("cpu_seconds_rewrite %.1f\n", rewrite_cpu);
  std::printf("rewrite_over_first %.2f\n", rewrite_seconds / first_seconds);
  std::printf("cores %u\n", std::thread::hardware_concurrency());
  std::printf("threads_before %d\n", before);
  std::printf("threads_peak %d\n", peak);
  std::printf("seconds_to_last_indexed %.1f\n", std::chrono::duration<double>(settled).count());
  std::printf("load_average %s\n", load_average().c_str());
  return program.finish() == 0 ? 0 : 1;
}
