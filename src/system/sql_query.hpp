#pragma once

// The SQL tool: one statement against an SQLite database file, answered as column names and rows, or the number of
// changed rows. One body opens the file on this machine with the linked SQLite; the other runs the host's `sqlite3`
// in JSON mode through an SSH workspace's executor.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "system/system_tool_args.hpp"
#include "json/record.hpp"

namespace morvane::database {
class Statement;
}

namespace morvane::workspace_executor {
class WorkspaceExecutor;
}

namespace morvane::commands::system {

struct SqlQueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  // Rows changed by a changing statement; always 0 on an SSH workspace.
  std::uint64_t rows_affected = 0;

  static constexpr std::string_view json_name = "SqlQueryResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("columns", &SqlQueryResult::columns),
        field("rows", &SqlQueryResult::rows),
        field("rowsAffected", &SqlQueryResult::rows_affected),
    };
  }
};

// Rows a local query answers at most.
inline constexpr std::size_t kSqlRowLimit = 1000;

// The current row's first `column_count` values: NULL as null, integers, finite reals (others as null), text (bytes
// that are not UTF-8 as U+FFFD), and a blob as "<blob: {n} bytes>".
Result<std::vector<nlohmann::json>> record_to_json(const database::Statement& row, int column_count);

// Runs the first statement of `args.query` on the database at `args.db_path` (created when missing; a relative
// path is taken from `workspace_path`, the call's workspace folder; "file:" names are used as given), on a
// connection of its own that never loads extensions. A statement beginning with "select" answers its columns and
// at most 1,000 rows; any other answers the rows it changed. One that yields rows without having changed anything
// (WITH ... SELECT, a reporting PRAGMA) is refused; one that changed data and returns rows (... RETURNING) runs to
// its end and answers its columns, rows and changed rows.
Result<SqlQueryResult> sql_query(const SqlQueryArgs& args, const std::string& workspace_path);

// Runs `sqlite3 -json` on the host with the path and the query as one shell word each. A path beginning with "-"
// gets "./" in front and the query one leading space, so neither is read as an option or a dot-command. Columns
// come in ascending name order. Throws `Cancelled` when `token` is cancelled.
Result<SqlQueryResult> sql_query_remote(const SqlQueryArgs& args, workspace_executor::WorkspaceExecutor& executor,
                                        const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
