#include "process_support.hpp"

#include <fstream>
#include <sstream>

namespace morvane::workspace_executor::testing {

char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line))
    return 0;
  // "pid (comm) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

} // namespace morvane::workspace_executor::testing
