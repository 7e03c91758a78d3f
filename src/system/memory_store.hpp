#pragma once

// The memory store: short facts the model keeps across chats (conventions, preferences, decisions), each a key with
// a value, an optional category and a scope (a workspace path, or global). The bodies of the tools `save_memory`,
// `recall_memory`, `list_memory` and `delete_memory`; they use the application database only, so local and SSH
// workspaces are served alike. A failure to get a connection answers the pool's text unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "system/system_tool_args.hpp"
#include "tools/acknowledgement.hpp"
#include "json/record.hpp"

namespace morvane::database {
struct MemoryRow;
}

namespace morvane::commands::system {

// One stored memory; category and workspace path are null when unset.
struct Memory {
  std::string key;
  std::string value;
  std::optional<std::string> category;
  std::optional<std::string> workspace_path;
  std::int64_t updated_at = 0;

  static constexpr std::string_view json_name = "Memory";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("key", &Memory::key), field("value", &Memory::value), field("category", &Memory::category),
                      field("workspacePath", &Memory::workspace_path), field("updatedAt", &Memory::updated_at)};
  }
};

// What a recall found: "exact" (one memory) or "fuzzy" (any number).
struct RecalledMemories {
  std::string match_type;
  std::vector<Memory> results;

  static constexpr std::string_view json_name = "RecalledMemories";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("matchType", &RecalledMemories::match_type), field("results", &RecalledMemories::results)};
  }
};

struct MemoryList {
  std::uint64_t count = 0;
  std::vector<Memory> results;

  static constexpr std::string_view json_name = "MemoryList";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("count", &MemoryList::count), field("results", &MemoryList::results)};
  }
};

Memory map_memory_row(const database::MemoryRow& row);

// Stores or replaces one memory: "Memory saved: '{key}'". An absent or empty `workspace_path` saves a global memory,
// which replaces the global memory of that key; any other path is the scope as written. Failure: "Failed to save
// memory: {}".
Result<tool_executor::Acknowledgement> save_memory(const SaveMemoryArgs& args,
                                                   const CancellationToken& token = never_cancelled());

// The first memory whose key equals the query ignoring case ("exact"), else up to 20 memories whose key or value
// contains it, newest first ("fuzzy"). Every scope is searched whatever `workspace_path` says.
Result<RecalledMemories> recall_memory(const RecallMemoryArgs& args,
                                       const CancellationToken& token = never_cancelled());

// Newest update first, filtered by whichever of the two is given (an empty text is a filter too).
Result<MemoryList> list_memory(const std::optional<std::string>& category,
                               const std::optional<std::string>& workspace_path,
                               const CancellationToken& token = never_cancelled());

// Deletes the memory of `key` (exact case) in `workspace_path`, or the global one when that is absent or empty:
// "Memory deleted: '{key}'". Failures: "Memory '{}' not found", "Failed to delete memory: {}".
Result<tool_executor::Acknowledgement> delete_memory(const DeleteMemoryArgs& args,
                                                     const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
