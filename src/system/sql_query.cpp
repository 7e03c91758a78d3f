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
    json operator()(double number) const { return std::isfinite(number) ? json(number) : json(nullptr); }
    json operator()(const std::string& text) const { return text; }
    json operator()(const workspace_executor::SqlBlob& blob) const {
      return fmt::format("<blob: {} bytes>", blob.bytes);
    }
  };
  return std::visit(Visit{}, value);
}

} // namespace

Result<SqlQueryResult> sql_query(const SqlQueryArgs& args, workspace_executor::WorkspacePrograms& executor,
                                 const CancellationToken& token) {
  auto answer = MORVANE_TRY(executor.query_sqlite(args.db_path, args.query, workspace_executor::kSqlTimeLimit, token));
  SqlQueryResult result;
  result.columns = std::move(answer.columns);
  result.rows.reserve(answer.rows.size());
  for (const auto& row : answer.rows) {
    std::vector<json> values;
    values.reserve(row.size());
    for (const auto& value : row)
      values.push_back(value_of(value));
    result.rows.push_back(std::move(values));
  }
  result.rows_affected = answer.rows_affected;
  result.note = std::move(answer.note);
  return result;
}

} // namespace morvane::commands::system
