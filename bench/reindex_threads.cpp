// The threads of the `morvane --headless` program while a watched workspace changes en masse: a workspace of
// MORVANE_BENCH_FILES text files (default 2,000, one chunk each) is indexed, then every file is written again at once,
// as a branch switch or a formatter does. Printed: the program's threads before, their peak while the watcher
// re-indexes (sampled every 20 ms from /proc), the time from the writes to the last file's "indexed" event, and the
// machine's cores and load average. The embedding stand-in answers each request after MORVANE_BENCH_DELAY_MS
// (default 5), as a local server busy with a model does.
// Usage: bench_reindex_threads

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  if (program.ok("initial_indexing", {{"workspaceId", id}}, 600s) != nullptr) {
    std::fprintf(stderr, "indexing failed\n");
    return 1;
  }
  std::this_thread::sleep_for(3s);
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
          600s, at);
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
  std::printf("files %d\n", files);
  std::printf("cores %u\n", std::thread::hardware_concurrency());
  std::printf("threads_before %d\n", before);
  std::printf("threads_peak %d\n", peak);
  std::printf("seconds_to_last_indexed %.1f\n", std::chrono::duration<double>(settled).count());
  std::printf("load_average %s\n", load_average().c_str());
  return program.finish() == 0 ? 0 : 1;
}
