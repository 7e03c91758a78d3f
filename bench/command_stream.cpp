// The local command run under a flood: a command writing short lines to standard error (1 GB by default), run
// through a local executor's streamed run into the output the command tool gathers. Prints the core's own CPU time per
// MB read (the command's processes are not counted), its peak resident memory and the rate of "cmd-output" events. The
// same command writing to /dev/null is timed beside it by bench/compare-command-stream.
//
// usage: bench_command_stream [bytes]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "system/command_stream.hpp"
#include "workspace/local_executor.hpp"

namespace sys = morvane::commands::system;

namespace {

double seconds_of(const timeval& time) {
  return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6;
}

} // namespace

int main(int argc, char** argv) {
  const unsigned long long bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000'000ULL;
  const std::string command = "yes 'a short line of output' | head -c " + std::to_string(bytes) + " >&2";

  morvane::workspace_executor::LocalExecutor here(".");
  std::size_t events = 0;
  std::size_t event_bytes = 0;
  sys::PartialOutput partial;
  sys::StreamedOutput output(
      [&](std::string text) {
        ++events;
        event_bytes += text.size();
      },
      sys::kCommandOutputCap, &partial);
  const auto began = std::chrono::steady_clock::now();
  auto result = here.run_streamed({{}, {"bash", "-c", command}}, std::nullopt, std::nullopt, output.sink(),
                                  morvane::never_cancelled());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double cpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  const double megabytes = static_cast<double>(bytes) / 1e6;
  std::printf("command        %s\n", command.c_str());
  std::printf("result         %s, %zu bytes\n", result ? "success" : "failure",
              result ? output.out.size() + output.err.size() : result.error().message.size());
  std::printf("wall           %.2f s (%.0f MB/s)\n", wall, megabytes / wall);
  std::printf("core CPU       %.2f s, %.3f ms per MB\n", cpu, cpu * 1000 / megabytes);
  std::printf("peak memory    %.1f MB resident\n", static_cast<double>(usage.ru_maxrss) / 1024);
  std::printf("events         %zu (%.1f per second), %zu bytes shown\n", events, events / wall, event_bytes);
  return result ? 0 : 1;
}
