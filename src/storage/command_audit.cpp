/*
 * Appends one audit row per call with a single INSERT, either on a connection the caller holds or
 * on one borrowed from the pool.
 */
#include "storage/command_audit.hpp"

#include "storage/pooled.hpp"

namespace morvane::database {

Result<void> insert_remote_command_audit(Connection& connection, const RemoteCommandAudit& row) {
  // The placeholders are unnumbered, so the arguments must stay in the order of the column list;
  // an empty optional is stored as NULL.
  return connection.execute("INSERT INTO remote_command_audit (workspace_id, command, cwd, exit_code, started_at, "
                            "duration_ms) VALUES (?, ?, ?, ?, ?, ?)",
                            row.workspace_id, row.command, row.cwd, row.exit_code, row.started_at, row.duration_ms);
}

Result<void> insert_remote_command_audit(const RemoteCommandAudit& row) {
  return detail::with_pooled_connection(
      [&](Connection& connection) { return insert_remote_command_audit(connection, row); });
}

} // namespace morvane::database
