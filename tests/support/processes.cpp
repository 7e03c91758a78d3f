#include "support/processes.hpp"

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

} // namespace morvane::test_support
