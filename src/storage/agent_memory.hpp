#pragma once

// The rows of `agent_memory`: short notes the model keeps across chats, each a key with a value, an optional
// category and a scope (a workspace path, or NULL for global). Every function works on the caller's connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace morvane::database {

struct MemoryRow {
  std::string key;
  std::string value;
  std::optional<std::string> category;
  std::optional<std::string> workspace_path;
  // Unix seconds.
  std::int64_t updated_at = 0;
};

// Reads one row of the columns key, value, category, workspace_path, updated_at; a column of another kind fails
// with the checked reader's text.
Result<MemoryRow> read_memory_row(const Statement& statement);

// Stores the memory, replacing the one of the same key and scope; both time stamps become `now`. A global row
// (no scope) is replaced by key inside one transaction: the table's uniqueness never matches two NULL scopes, so
// without that a key would gather one global row per save.
Result<void> save_memory(Connection& connection, std::string_view key, std::string_view value,
                         const std::optional<std::string>& category, const std::optional<std::string>& scope,
                         std::int64_t now);

// The first row whose key equals `query` ignoring ASCII case, of any scope.
Result<std::optional<MemoryRow>> recall_memory_exact(Connection& connection, std::string_view query);
// At most 20 rows whose key or value contains `query` (a LIKE pattern: "%" and "_" keep their meaning), newest
// update first. Rows that cannot be read are left out.
Result<std::vector<MemoryRow>> recall_memory_fuzzy(Connection& connection, std::string_view query);
// Every row, filtered by whichever of category and workspace path is given, newest update first. Rows that cannot
// be read are left out.
Result<std::vector<MemoryRow>> list_memory(Connection& connection, const std::optional<std::string>& category,
                                           const std::optional<std::string>& workspace_path);
// Deletes the rows of `key` (exact case) in that scope, the global ones when `scope` is none; answers how many.
Result<std::int64_t> delete_memory(Connection& connection, std::string_view key,
                                   const std::optional<std::string>& scope);

} // namespace morvane::database
