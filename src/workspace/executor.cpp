#include "workspace/executor.hpp"

namespace morvane::workspace_executor {

Result<void> ExecResult::check_success(std::string_view context) const {
  if (exit_code == 0)
    return {};
  return fail("{} failed: {}", context, stderr);
}

} // namespace morvane::workspace_executor
