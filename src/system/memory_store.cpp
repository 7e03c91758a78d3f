/*
 * Carries out the memory tools on the application database. Each tool function takes a connection,
 * passes the arguments on to the storage functions and turns the rows or the outcome into the
 * tool's answer. Saving and deleting bring the workspace path into one form first, so that both
 * address the same entry.
 */
#include "system/memory_store.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "storage/agent_memory.hpp"
#include "storage/database.hpp"

namespace morvane::commands::system {

namespace {

// The scope a path names: global for none and for the empty text.
std::optional<std::string> scope_of(const std::optional<std::string>& workspace_path) {
  // Without this, a memory saved with an empty path and one saved with none would have different
  // scopes.
  if (!workspace_path || workspace_path->empty())
    return std::nullopt;
  return workspace_path;
}

// Keeps the order in which the database returned the rows.
std::vector<Memory> results_of(const std::vector<database::MemoryRow>& rows) {
  std::vector<Memory> results;
  for (const auto& row : rows)
    results.push_back(map_memory_row(row));
  return results;
}

} // namespace

Memory map_memory_row(const database::MemoryRow& row) {
  return Memory{row.key, row.value, row.category, row.workspace_path, row.updated_at};
}

Result<tool_executor::Acknowledgement> save_memory(const SaveMemoryArgs& args, const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  // A clock that fails (-1) or stands before 1970 is stored as 0.
  const std::int64_t now = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)));
  if (auto saved =
          database::save_memory(*connection, args.key, args.value, args.category, scope_of(args.workspace_path), now);
      !saved)
    return fail_text(fmt::format("Failed to save memory: {}", saved.error().message));
  return tool_executor::Acknowledgement{fmt::format("Memory saved: '{}'", args.key)};
}

Result<RecalledMemories> recall_memory(const RecallMemoryArgs& args, const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  // The fuzzy search runs only when no key matches exactly.
  auto exact = MORVANE_TRY(database::recall_memory_exact(*connection, args.query));
  if (exact)
    return RecalledMemories{"exact", {map_memory_row(*exact)}};
  auto fuzzy = MORVANE_TRY(database::recall_memory_fuzzy(*connection, args.query));
  return RecalledMemories{"fuzzy", results_of(fuzzy)};
}

Result<MemoryList> list_memory(const std::optional<std::string>& category,
                               const std::optional<std::string>& workspace_path, const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  // The path goes in without `scope_of`, so an empty one stays a filter.
  auto rows = MORVANE_TRY(database::list_memory(*connection, category, workspace_path));
  return MemoryList{rows.size(), results_of(rows)};
}

Result<tool_executor::Acknowledgement> delete_memory(const DeleteMemoryArgs& args, const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  auto deleted = database::delete_memory(*connection, args.key, scope_of(args.workspace_path));
  if (!deleted)
    return fail_text(fmt::format("Failed to delete memory: {}", deleted.error().message));
  // No deleted row means that the key does not exist in this scope, though it may in another.
  if (*deleted == 0)
    return fail_text(fmt::format("Memory '{}' not found", args.key));
  return tool_executor::Acknowledgement{fmt::format("Memory deleted: '{}'", args.key)};
}

} // namespace morvane::commands::system
