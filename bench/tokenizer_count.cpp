// Token counting throughput: counts the tokens of each file given, repeating the count until at least --min-time
// seconds of this thread's CPU time have passed, and prints one line per file: "<count> tokens  <MB/s> MB/s  <file>"
// (MB = 10^6 bytes). CPU time rather than wall time, so a machine shared with other work slows the figure less.
//
// usage: bench_tokenizer [--min-time SECONDS] FILE...

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "llm/tokenizer.hpp"

namespace {

double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
  double min_time = 0.5;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--min-time" && i + 1 < argc)
      min_time = std::strtod(argv[++i], nullptr);
    else
      files.emplace_back(arg);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: bench_tokenizer [--min-time SECONDS] FILE...\n");
    return 2;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t count = 0, passes = 0;
    const double start = thread_seconds();
    double elapsed = 0;
    do {
      count = morvane::context_window::count_tokens(text);
      ++passes;
      elapsed = thread_seconds() - start;
    } while (elapsed < min_time);
    const double mbps = double(text.size()) * double(passes) / elapsed / 1e6;
    std::printf("%zu tokens  %.2f MB/s  %s\n", count, mbps, file.c_str());
  }
  return 0;
}
