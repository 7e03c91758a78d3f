#pragma once

// The semantic index of local workspaces: indexing a whole workspace, the search over it, and emptying it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "json/record.hpp"

namespace morvane::semantic {

inline constexpr std::uint32_t kFileLimit = 20000;

// Indexes the workspace of profile `workspace_id`: drops the rows of files gone or excluded, starts its watcher,
// checks that the local server has the embedding model, then indexes every file the walk admits (at most 20000).
// A remote profile is passed over. Problems with single files end in a "toast-event" warning, not a failure.
Result<void> initial_indexing(const shell::AppHandle& app, std::int32_t workspace_id,
                              const CancellationToken& token = never_cancelled());

// Brings the index of a watched workspace back in step after its watcher lost changes: the clean-up and the walk of
// `initial_indexing` (unchanged files cost a hash), without its check, events or limit.
void rescan_workspace(const shell::AppHandle& app, const std::string& workspace_root, const CancellationToken& token);

// One file a search found, by its best chunk; its texts are UTF-8 (other bytes shown as U+FFFD).
struct SemanticHit {
  // Below the workspace's folder, "/"-separated.
  std::string path;
  double score = 0;
  // The first 500 characters of the best chunk.
  std::string preview;

  static constexpr std::string_view json_name = "SemanticHit";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("path", &SemanticHit::path), field("score", &SemanticHit::score),
                      field("preview", &SemanticHit::preview)};
  }
};

// The files of one workspace nearest in meaning to `query`: at most five, best first. The workspace is
// `workspace_path` when given, else the profile's folder; a remote profile is refused. `search_path` confines the
// search to a folder or name prefix inside the workspace.
Result<std::vector<SemanticHit>> semantic_search(const shell::AppHandle& app, const std::string& query,
                                                 std::int32_t workspace_id,
                                                 const std::optional<std::string>& workspace_path = std::nullopt,
                                                 const std::optional<std::string>& search_path = std::nullopt,
                                                 const CancellationToken& token = never_cancelled());

// The hits as the command answers them: the compact JSON text of a list of {"path", "score", "preview"}.
std::string hits_text(const std::vector<SemanticHit>& hits);

// Removes the index of one workspace profile's folder.
Result<void> clear_workspace_cache(const shell::AppHandle& app, std::int32_t workspace_id);

// Throws the index of every workspace away and creates its tables anew.
Result<void> nuke_semantic_data();

// "watcher-status-changed": the workspace folder a watcher now follows (a text).
inline constexpr std::string_view kWatcherStatusEvent = "watcher-status-changed";

} // namespace morvane::semantic
