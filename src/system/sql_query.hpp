#pragma once

// The SQL tool: one statement against an SQLite database file, answered as column names and rows, or the number of
// changed rows. It runs on the call's workspace executor: the linked SQLite on this machine, the host's `sqlite3`
// over SSH.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "system/system_tool_args.hpp"
#include "json/record.hpp"

namespace morvane::workspace_executor {
class WorkspacePrograms;
}

namespace morvane::commands::system {

struct SqlQueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  // Rows changed by a changing statement.
  std::uint64_t rows_affected = 0;
  // What was left out of an answer cut at its bytes; absent when nothing was.
  std::optional<std::string> note;

  static constexpr std::string_view json_name = "SqlQueryResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("columns", &SqlQueryResult::columns),
        field("rows", &SqlQueryResult::rows),
        field("rowsAffected", &SqlQueryResult::rows_affected),
        field("note", &SqlQueryResult::note).skip_if_absent(),
    };
  }
};

// Runs the first statement of `args.query` on the database at `args.db_path` (a relative path is taken from the
// executor's folder) through `executor.query_sqlite`, whose texts it answers, with the time limit `kSqlTimeLimit`.
// Values: NULL as null, integers, finite reals (others as null), text (cut at `kSqlValueBytes`), and a blob as
// "<blob: {n} bytes>"; the rows past `kSqlAnswerBytes` are left out and counted in "note". Throws `Cancelled` when
// `token` is cancelled, the statement interrupted.
Result<SqlQueryResult> sql_query(const SqlQueryArgs& args, workspace_executor::WorkspacePrograms& executor,
                                 const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
