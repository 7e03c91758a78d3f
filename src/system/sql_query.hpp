#pragma once

// The SQL tool: a text of SQL statements against an SQLite database file, each answered as column names and rows, or
// the number of changed rows. It runs on the call's workspace executor: the linked SQLite on this machine, the host's
// `sqlite3` over SSH.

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

// One statement's answer in the answer to a text of several.
struct SqlStatementResult {
  std::string statement;
  std::vector<std::string> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  std::uint64_t rows_affected = 0;

  static constexpr std::string_view json_name = "SqlStatementResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("statement", &SqlStatementResult::statement),
        field("columns", &SqlStatementResult::columns),
        field("rows", &SqlStatementResult::rows),
        field("rowsAffected", &SqlStatementResult::rows_affected),
    };
  }
};

// A text of one statement answers its columns, rows and changed rows; a text of several answers each statement in
// "statements", in order, and in "rowsAffected" the rows they changed together.
struct SqlQueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  // Rows changed by a changing statement.
  std::uint64_t rows_affected = 0;
  // Each statement's answer, when the text held several.
  std::optional<std::vector<SqlStatementResult>> statements;
  // What was left out of an answer cut at its bytes; absent when nothing was.
  std::optional<std::string> note;

  static constexpr std::string_view json_name = "SqlQueryResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("columns", &SqlQueryResult::columns),
        field("rows", &SqlQueryResult::rows),
        field("rowsAffected", &SqlQueryResult::rows_affected),
        field("statements", &SqlQueryResult::statements).skip_if_absent(),
        field("note", &SqlQueryResult::note).skip_if_absent(),
    };
  }
};

// Runs every statement of `args.query` in order on the database at `args.db_path` (a relative path is taken from the
// executor's folder) through `executor.query_sqlite`, whose texts it answers, with the time limit `kSqlTimeLimit`.
// Values: NULL as null, integers, finite reals (others as null), text (cut at `kSqlValueBytes`), and a blob as
// "<blob: {n} bytes>"; the rows past `kSqlAnswerBytes` are left out and counted in "note". Throws `Cancelled` when
// `token` is cancelled, the statement interrupted.
Result<SqlQueryResult> sql_query(const SqlQueryArgs& args, workspace_executor::WorkspacePrograms& executor,
                                 const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
