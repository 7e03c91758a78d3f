#include "support/processes.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace morvane::test_support {

int processes_with(const std::string& marker) {
  int found = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    // A process may end between the listing and the read, which then fails: it no longer counts.
    std::string line;
    try {
      std::ifstream file(entry.path() / "cmdline", std::ios::binary);
      line.assign(std::istreambuf_iterator<char>(file), {});
    } catch (const std::ios_base::failure&) {
      continue;
    }
    if (line.find(marker) != std::string::npos)
      ++found;
  }
  return found;
}

bool processes_gone(const std::string& marker, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (processes_with(marker) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return processes_with(marker) == 0;
}

long peak_resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

int children_named(int parent, const std::string& name) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // A process may end while it is read: its file then reads as nothing.
    std::string stat(512, '\0');
    std::FILE* file = std::fopen((entry.path() / "stat").c_str(), "r");
    stat.resize(file != nullptr ? std::fread(stat.data(), 1, stat.size(), file) : 0);
    if (file != nullptr)
      std::fclose(file);
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, so it ends at the last ")".
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
      continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        stat.compare(open + 1, close - open - 1, name) == 0)
      ++count;
  }
  return count;
}

} // namespace morvane::test_support
