#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace morvane::logging_test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);

struct ChildResult {
  int exit_code = -1;  // when it exited
  int term_signal = 0; // when a signal ended it
  std::string out;
  std::string err;
};

// Runs the test helper program with `args` and exactly the environment `env` ("NAME=value" entries),
// in `dir`, without core dumps; stdout and stderr are collected in files there.
ChildResult run_child(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::filesystem::path& dir);

} // namespace morvane::logging_test
