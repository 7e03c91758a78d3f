#pragma once

// The workspaces' file watchers: each keeps the index of one workspace in step with its edits. Every changed path
// goes through the index queue (one run per file at a time, a bounded pool of workers, failures tried again): a
// changed text file is re-indexed, a path that is gone loses its rows (a folder's, every file's below it), and
// excluded paths are only reported. Every step is reported as a "watcher-log" event.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "semantic/debounced_watcher.hpp"
#include "semantic/embeddings.hpp"
#include "semantic/index_queue.hpp"
#include "shell/app_handle.hpp"
#include "json/record.hpp"

namespace morvane::watcher {

inline constexpr std::chrono::milliseconds kWorkspaceDebounce{2000};

// Trims white space, then drops every trailing "/" and "\".
std::string normalize_path(std::string_view path);

// The exclusion rule of the index: folders such as "node_modules" or ".git" anywhere in the path, generated files
// by suffix (".min.js", ".lock", …), and the workspace root's own ".gitignore".
bool should_ignore(const std::string& workspace_root, const std::string& relative_path);

// Drops the cached rules of the root's ".gitignore", so the next check reads the file again.
void reload_ignore_rules(const std::string& workspace_root);

// Whether the index takes `relative_path` at all: not excluded by `should_ignore`, and reached by the workspace walk
// (no hidden entry, nothing excluded by any exclusion file on the way, no link).
bool admits(const std::string& workspace_root, const std::string& relative_path);

// Starts watching a workspace unless it is watched already; emits "watcher-log" "started" for a new watcher.
Result<void> setup_watcher(const shell::AppHandle& app, const std::string& workspace_path);

// The normalised paths of the watched workspaces. Fails when the application has no watcher state.
Result<std::vector<std::string>> get_active_watchers(const shell::AppHandle& app);

// What a workspace watcher does with one delivery: a batch is handled by `handle_workspace_events` in a task; an
// error (the kernel's queue overflowed, so changes were lost) starts a rescan of the whole workspace.
void on_workspace_delivery(const shell::AppHandle& app, const std::string& workspace_root,
                           Result<DebouncedWatcher::Batch> delivery);

// Brings the index of one path of a workspace in step with the disk: a text file the walk reaches is indexed
// ("modified", then "indexed" when the run ends for good); a folder the walk reaches loses a row of its own path (a
// file it replaced); anything else (gone, not text, a link or reached through one) loses its rows and those of every
// file below it ("deleted" for each row removed).
RunEnd sync_path(const shell::AppHandle& app, const std::string& root, const std::string& full_path,
                 const std::string& relative, const CancellationToken& token, const std::function<bool()>& superseded);
// `sync_path` of the path, as the queue runs it.
IndexQueue::Run sync_run(const shell::AppHandle& app, const std::string& root, const std::string& full_path,
                         const std::string& relative);
// How an indexing of a file ended, as the queue takes it; a failure is logged.
RunEnd run_end(const std::string& relative, const embeddings::IndexResult<std::size_t>& indexed);

// Queues the changed paths of one batch, in order.
void handle_workspace_events(const shell::AppHandle& app, const std::string& workspace_root,
                             const DebouncedWatcher::Batch& batch);

// One line of the Watcher panel's log: a path, what happened to it, when (Unix milliseconds), and for a file the
// indexing of a whole workspace stored, its chunks.
struct WatcherLogLine {
  static constexpr std::string_view event_name = "watcher-log";
  std::string path;
  std::string event_type;
  std::int64_t timestamp = 0;
  std::optional<std::uint64_t> chunks;

  static constexpr std::string_view json_name = "WatcherLogLine";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("path", &WatcherLogLine::path), field("event_type", &WatcherLogLine::event_type),
                      field("timestamp", &WatcherLogLine::timestamp),
                      field("chunks", &WatcherLogLine::chunks).skip_if_absent()};
  }
};

// Sends "watcher-log" with the path, the event type and the time in Unix milliseconds; `chunks`, when given, follows
// as "chunks" (the indexing of a whole workspace reports each file with the chunks it stored, so that the Watcher
// panel can show how far it has come).
void emit_watcher_log(const shell::AppHandle& app, const std::string& path, std::string_view event_type,
                      std::optional<std::size_t> chunks = std::nullopt);

// How many files of a workspace wait in the queue for another try after a failure that may pass, and why: the index
// status the Watcher panel shows, sent as "index-status" each time it changes.
struct IndexStatus {
  static constexpr std::string_view event_name = "index-status";
  // The normalised workspace path.
  std::string workspace;
  std::uint64_t waiting = 0;
  // "3 files waiting: the embedding server does not answer"; empty when no file waits.
  std::string message;

  static constexpr std::string_view json_name = "IndexStatus";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("workspace", &IndexStatus::workspace), field("waiting", &IndexStatus::waiting),
                      field("message", &IndexStatus::message)};
  }
};

// The workspaces that have files waiting for another try. Fails when the application has no watcher state.
Result<std::vector<IndexStatus>> get_index_status(const shell::AppHandle& app);

} // namespace morvane::watcher
