/*
 * Resolves the SQL runner afresh on each call; a copy beside the program counts only if this
 * process may execute it, else the compiled-in path is returned.
 */
#include "workspace/sqlite_runner.hpp"

#include <unistd.h>

#include "core/paths.hpp"

#ifndef MORVANE_SQL_RUNNER_PATH
#error "MORVANE_SQL_RUNNER_PATH must name the build's morvane-sql"
#endif

namespace morvane::workspace_executor {

std::string sql_runner_path() {
  if (auto folder = paths::program_folder()) {
    const auto beside = *folder / "morvane-sql";
    if (::access(beside.c_str(), X_OK) == 0)
      return beside.string();
  }
  return MORVANE_SQL_RUNNER_PATH;
}

} // namespace morvane::workspace_executor
