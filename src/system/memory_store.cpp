#include "system/memory_store.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/agent_memory.hpp"
#include "storage/database.hpp"

namespace morvane::commands::system {

namespace {

using nlohmann::json;

// The scope a path names: global for none and for the empty text.
std::optional<std::string> scope_of(const std::optional<std::string>& workspace_path) {
  if (!workspace_path || workspace_path->empty())
    return std::nullopt;
  return workspace_path;
}

json results_of(const std::vector<database::MemoryRow>& rows) {
  json results = json::array();
  for (const auto& row : rows)
    results.push_back(map_memory_row(row));
  return results;
}

} // namespace

json map_memory_row(const database::MemoryRow& row) {
  return json{{"key", row.key},
              {"value", row.value},
              {"category", row.category ? json(*row.category) : json(nullptr)},
              {"workspacePath", row.workspace_path ? json(*row.workspace_path) : json(nullptr)},
              {"updatedAt", row.updated_at}};
}

Result<json> save_memory(const SaveMemoryArgs& args, const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  const std::int64_t now = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)));
  if (auto saved =
          database::save_memory(*connection, args.key, args.value, args.category, scope_of(args.workspace_path), now);
      !saved)
    return fail_text(fmt::format("Failed to save memory: {}", saved.error().message));
  return json{{"success", true}, {"message", fmt::format("Memory saved: '{}'", args.key)}};
}

Result<json> recall_memory(const RecallMemoryArgs& args, const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  auto exact = MORVANE_TRY(database::recall_memory_exact(*connection, args.query));
  if (exact)
    return json{{"matchType", "exact"}, {"results", json::array({map_memory_row(*exact)})}};
  auto fuzzy = MORVANE_TRY(database::recall_memory_fuzzy(*connection, args.query));
  return json{{"matchType", "fuzzy"}, {"results", results_of(fuzzy)}};
}

Result<json> list_memory(const std::optional<std::string>& category, const std::optional<std::string>& workspace_path,
                         const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  auto rows = MORVANE_TRY(database::list_memory(*connection, category, workspace_path));
  return json{{"count", rows.size()}, {"results", results_of(rows)}};
}

Result<json> delete_memory(const DeleteMemoryArgs& args, const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  auto deleted = database::delete_memory(*connection, args.key, scope_of(args.workspace_path));
  if (!deleted)
    return fail_text(fmt::format("Failed to delete memory: {}", deleted.error().message));
  if (*deleted == 0)
    return fail_text(fmt::format("Memory '{}' not found", args.key));
  return json{{"success", true}, {"message", fmt::format("Memory deleted: '{}'", args.key)}};
}

} // namespace morvane::commands::system
