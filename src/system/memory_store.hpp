#pragma once

// The memory store: short facts the model keeps across chats (conventions, preferences, decisions), each a key with
// a value, an optional category and a scope (a workspace path, or global). The bodies of the tools `save_memory`,
// `recall_memory`, `list_memory` and `delete_memory`; they use the application database only, so local and SSH
// workspaces are served alike. A failure to get a connection answers the pool's text unchanged.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "system/system_tool_args.hpp"

namespace morvane::database {
struct MemoryRow;
}

namespace morvane::commands::system {

// {"category", "key", "updatedAt", "value", "workspacePath"}; category and workspacePath are null when unset.
nlohmann::json map_memory_row(const database::MemoryRow& row);

// Stores or replaces one memory: {"message": "Memory saved: '{key}'", "success": true}. An absent or empty
// `workspace_path` saves a global memory, which replaces the global memory of that key; any other path is the
// scope as written. Failure: "Failed to save memory: {}".
Result<nlohmann::json> save_memory(const SaveMemoryArgs& args, const CancellationToken& token = never_cancelled());

// {"matchType": "exact", "results": [the first memory whose key equals the query ignoring case]}, else
// {"matchType": "fuzzy", "results": [up to 20 memories whose key or value contains it, newest first]}. Every scope
// is searched whatever `workspace_path` says.
Result<nlohmann::json> recall_memory(const RecallMemoryArgs& args, const CancellationToken& token = never_cancelled());

// {"count": n, "results": [...]}, newest update first, filtered by whichever of the two is given (an empty text is a
// filter too).
Result<nlohmann::json> list_memory(const std::optional<std::string>& category,
                                   const std::optional<std::string>& workspace_path,
                                   const CancellationToken& token = never_cancelled());

// Deletes the memory of `key` (exact case) in `workspace_path`, or the global one when that is absent or empty:
// {"message": "Memory deleted: '{key}'", "success": true}. Failures: "Memory '{}' not found", "Failed to delete
// memory: {}".
Result<nlohmann::json> delete_memory(const DeleteMemoryArgs& args, const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
