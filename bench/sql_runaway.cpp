// The SQL tool's runaway statements on this machine: how long after Stop, and after the time limit, the call
// returns for statements that spend their time inside one SQLite function call (instr over a huge text, LIKE and
// GLOB with a 50,000-byte pattern, trim with a huge set), and the peak memory of the program (this process) and of
// the runner when a statement builds a value of a gigabyte. Goals: Stop ends each within 2 s; the program's peak
// stays under 300 MB.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/cancellation.hpp"
#include "workspace/local_executor.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace ws = morvane::workspace_executor;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// This process's peak resident memory so far, in MB (VmHWM).
double peak_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:"))
      return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

} // namespace

int main() {
  const auto folder = std::filesystem::temp_directory_path() / "morvane-bench-sql-runaway";
  std::filesystem::create_directories(folder);
  ws::LocalExecutor here(folder.string());
  const std::pair<const char*, const char*> statements[] = {
      {"instr", "SELECT instr(printf('%.*c', 100000000, 'a'), printf('%.*c', 1000000, 'a') || 'b')"},
      {"like", "SELECT printf('%.*c', 1000000, 'a') LIKE '%' || printf('%.*c', 49990, 'a') || 'b'"},
      {"glob", "SELECT printf('%.*c', 1000000, 'a') GLOB '*' || printf('%.*c', 49990, 'a') || 'b'"},
      {"trim", "SELECT length(trim(printf('%.*c', 10000000, 'a'), printf('%.*c', 1000000, 'b') || 'a'))"},
  };
  for (const auto& [name, statement] : statements) {
    double worst_stop = 0;
    for (int round = 0; round < 3; ++round) {
      morvane::CancellationToken token;
      auto call = std::async(std::launch::async, [&, statement = statement] {
        try {
          (void)here.query_sqlite("b.db", statement, std::chrono::hours(1), token);
          return false;
        } catch (const morvane::Cancelled&) {
          return true;
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      const auto stopped = Clock::now();
      token.cancel();
      const bool cancelled = call.get();
      worst_stop = std::max(worst_stop, seconds_since(stopped));
      if (!cancelled)
        std::printf("%s: answered before Stop\n", name);
    }
    const auto started = Clock::now();
    auto answer = here.query_sqlite("b.db", statement, std::chrono::seconds(2), morvane::never_cancelled());
    std::printf("%-6s Stop to return, worst of 3: %.3f s; 2 s limit to return: %.3f s past the limit (%s)\n", name,
                worst_stop, seconds_since(started) - 2.0, answer ? "answered" : answer.error().message.c_str());
  }
  const double before = peak_mb();
  auto big = here.query_sqlite("b.db", "SELECT length(printf('%.*c', 999999999, 'a'))", std::chrono::seconds(60),
                               morvane::never_cancelled());
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  std::printf("1 GB value: %s; the program's peak %.1f MB (%.1f MB before), the runners' peak %.1f MB\n",
              big ? "answered" : big.error().message.c_str(), peak_mb(), before,
              static_cast<double>(children.ru_maxrss) / 1024.0);
  std::filesystem::remove_all(folder);
  return 0;
}
