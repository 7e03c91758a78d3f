#pragma once

// The audit of commands run on remote workspaces: one row of `remote_command_audit` per started run.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace morvane::database {

struct RemoteCommandAudit {
  // The workspace profile's id, 0 when none was found.
  std::int64_t workspace_id = 0;
  // The command as the caller sent it, before any rewriting.
  std::string command;
  std::optional<std::string> cwd;
  // None after a time-out, a cancellation, a failure of the run or an executor error.
  std::optional<std::int64_t> exit_code;
  // Unix seconds.
  std::int64_t started_at = 0;
  std::optional<std::int64_t> duration_ms;
};

Result<void> insert_remote_command_audit(Connection& connection, const RemoteCommandAudit& row);
// The same on a connection from the process pool.
Result<void> insert_remote_command_audit(const RemoteCommandAudit& row);

} // namespace morvane::database
