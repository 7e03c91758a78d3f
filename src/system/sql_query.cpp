/*
 * Runs a text of SQL through the workspace executor and turns its answer into JSON-ready records.
 * `value_of` converts single cells, `fill` whole statements, and `sql_query` picks the flat or the
 * per-statement form.
 */
#include "system/sql_query.hpp"

#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "workspace/workspace_programs.hpp"

namespace morvane::commands::system {

namespace {

using nlohmann::json;

json value_of(const workspace_executor::SqlValue& value) {
  struct Visit {
    json operator()(std::monostate) const { return nullptr; }
    json operator()(std::int64_t number) const { return number; }
    // JSON has no NaN or infinity, so these become null.
    json operator()(double number) const { return std::isfinite(number) ? json(number) : json(nullptr); }
    json operator()(const std::string& text) const { return text; }
    json operator()(const workspace_executor::SqlBlob& blob) const {
      return fmt::format("<blob: {} bytes>", blob.bytes);
    }
  };
  return std::visit(Visit{}, value);
}

} // namespace

// A template because `SqlQueryResult` and `SqlStatementResult` share these field names without a
// common base. It moves the column names out of `answer`, which must not be read for them
// afterwards.
template <class Answer> void fill(Answer& into, workspace_executor::SqlStatementAnswer& answer) {
  into.columns = std::move(answer.columns);
  into.rows.reserve(answer.rows.size());
  for (const auto& row : answer.rows) {
    std::vector<json> values;
    values.reserve(row.size());
    for (const auto& value : row)
      values.push_back(value_of(value));
    into.rows.push_back(std::move(values));
  }
  into.rows_affected = answer.rows_affected;
}

Result<SqlQueryResult> sql_query(const SqlQueryArgs& args, workspace_executor::WorkspacePrograms& executor,
                                 const CancellationToken& token) {
  auto answer = MORVANE_TRY(executor.query_sqlite(args.db_path, args.query, workspace_executor::kSqlTimeLimit, token));
  SqlQueryResult result;
  result.note = std::move(answer.note);
  // Exactly one statement fills the top level; none at all takes the path below and answers an
  // empty `statements` list.
  if (answer.statements.size() == 1) {
    fill(result, answer.statements.front());
    return result;
  }
  result.statements.emplace();
  for (auto& statement : answer.statements) {
    SqlStatementResult one;
    one.statement = std::move(statement.statement);
    fill(one, statement);
    // Statements changing 2 and 3 rows give a total of 5.
    result.rows_affected += one.rows_affected;
    result.statements->push_back(std::move(one));
  }
  return result;
}

} // namespace morvane::commands::system
