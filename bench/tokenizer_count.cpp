// Token counting throughput: counts the tokens of each file given, repeating the count until at least --min-time
// seconds of this thread's CPU time have passed, and prints one line per file: "<count> tokens  <MB/s> MB/s  <file>"
// (MB = 10^6 bytes). CPU time rather than wall time, so a machine shared with other work slows the figure less.
// With --ids FOLDER it also writes each file's token ids to FOLDER/<n>.ids (n counting the files from 0; unsigned
// 32-bit, little-endian), for bench/compare-tokenizer to check against its peers.
//
// usage: bench_tokenizer [--min-time SECONDS] [--ids FOLDER] FILE...

#include <cstdint>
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
  std::string ids_folder;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--min-time" && i + 1 < argc)
      min_time = std::strtod(argv[++i], nullptr);
    else if (arg == "--ids" && i + 1 < argc)
      ids_folder = argv[++i];
    else
      files.emplace_back(arg);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: bench_tokenizer [--min-time SECONDS] [--ids FOLDER] FILE...\n");
    return 2;
  }
  for (std::size_t index = 0; index < files.size(); ++index) {
    const std::string& file = files[index];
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
    if (!ids_folder.empty()) {
      std::ofstream out(ids_folder + "/" + std::to_string(index) + ".ids", std::ios::binary);
      for (const std::uint32_t id : morvane::context_window::encode(text)) {
        const unsigned char bytes[4] = {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                                        static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24)};
        out.write(reinterpret_cast<const char*>(bytes), 4);
      }
    }
  }
  return 0;
}
