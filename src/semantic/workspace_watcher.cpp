#include "semantic/workspace_watcher.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "logging/log.hpp"
#include "semantic/embeddings.hpp"
#include "semantic/semantic_index.hpp"
#include "semantic/settings_watcher.hpp"
#include "semantic/watcher_state.hpp"
#include "settings/workspace_profile.hpp"
#include "shell/event_text.hpp"
#include "storage/database.hpp"
#include "storage/semantic_rows.hpp"
#include "workspace/ignore.hpp"
#include "json/write.hpp"

namespace morvane::watcher {

namespace {

constexpr std::string_view kTarget = "app_lib::watcher";
using workspace_executor::IgnoreRules;

constexpr std::array<std::string_view, 20> kIgnoredNames = {
    "obj",     "Bin",      ".git",        "dist",         "venv",         "Logs",          "Temp",
    ".next",   ".venv",    "Build",       "Saved",        "target",       ".cache",        "out-tsc",
    "Library", ".angular", "__pycache__", "node_modules", "UserSettings", "MemoryCaptures"};
constexpr std::array<std::string_view, 6> kIgnoredSuffixes = {".meta",    ".DS_Store", ".min.js",
                                                              ".min.css", ".map",      ".lock"};

// The root's own ".gitignore" rules by workspace root, read once per root and again after the file changes.
struct GitignoreCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const IgnoreRules>> by_root;
};

GitignoreCache& gitignore_cache() {
  static GitignoreCache cache;
  return cache;
}

std::shared_ptr<const IgnoreRules> root_rules(const std::string& root) {
  auto& cache = gitignore_cache();
  std::lock_guard lock(cache.mutex);
  auto found = cache.by_root.find(root);
  if (found != cache.by_root.end())
    return found->second;
  std::ifstream in(root + "/.gitignore", std::ios::binary);
  std::ostringstream text;
  if (in)
    text << in.rdbuf();
  auto rules = std::make_shared<const IgnoreRules>(IgnoreRules::parse(text.str()));
  cache.by_root.emplace(root, rules);
  return rules;
}

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The workspace's relative path of a reported path; nullopt for a path outside the root.
std::optional<std::string> relative_to_root(const std::string& root, const std::string& path) {
  if (path == root)
    return ".";
  if (!path.starts_with(root))
    return std::nullopt;
  std::string_view rest(path);
  rest.remove_prefix(root.size());
  if (!rest.starts_with('/') && !rest.starts_with('\\'))
    return std::nullopt;
  rest.remove_prefix(1);
  return std::string(rest);
}

// Removes the rows of a path that is gone: a file's, or those of every file below a folder deleted, renamed or moved
// out (the watcher reports such a folder once, by its own path). Answers the paths removed.
Result<std::vector<std::string>> forget_path(const std::string& root, const std::string& relative,
                                             const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  return database::semantic_rows::delete_files_under(*connection, root, relative);
}

// Removes the rows of exactly `relative`; answers whether it had any.
Result<bool> forget_file(const std::string& root, const std::string& relative, const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  return database::semantic_rows::delete_file_at(*connection, root, relative);
}

// Why a failure that another try may mend happened, as the index status says it.
std::string retry_reason(const embeddings::IndexFailure& failure) {
  const std::string& message = failure.message();
  if (failure.source == embeddings::FailureSource::embedder)
    return failure.error.is(ErrorKind::remote) || message.starts_with("error decoding")
               ? "the embedding server fails: " + message
               : "the embedding server does not answer";
  if (message.find("locked") != std::string::npos || message.find("busy") != std::string::npos ||
      message.find("timed out waiting") != std::string::npos)
    return "the database is busy";
  return "the database fails: " + message;
}

IndexStatus status_of(const WaitingFiles& files) {
  IndexStatus status{files.workspace, files.waiting, {}};
  if (files.waiting > 0)
    status.message = fmt::format("{} waiting: {}",
                                 files.waiting == 1 ? "1 file" : fmt::format("{} files", files.waiting), files.reason);
  return status;
}

} // namespace

RunEnd run_end(const std::string& relative, const embeddings::IndexResult<std::size_t>& indexed) {
  if (indexed)
    return {};
  const auto& failure = indexed.error();
  switch (failure.source) {
  case embeddings::FailureSource::superseded:
    return {RunEnd::Kind::superseded};
  case embeddings::FailureSource::embedder:
  case embeddings::FailureSource::storage: {
    logger::warn(kTarget, "[Watcher] Indexing {} failed, kept for another try: {}", relative, failure.message());
    return {RunEnd::Kind::retry, retry_reason(failure), failure.source == embeddings::FailureSource::embedder};
  }
  case embeddings::FailureSource::file:
    break;
  }
  logger::warn(kTarget, "[Watcher] Indexing {} failed: {}", relative, failure.message());
  return {};
}

RunEnd sync_path(const shell::AppHandle& app, const std::string& root, const std::string& full_path,
                 const std::string& relative, const CancellationToken& token, const std::function<bool()>& superseded) {
  struct stat info {};
  const bool exists = ::lstat(full_path.c_str(), &info) == 0;
  const bool reached = exists && admits(root, relative);
  auto removal_failed = [&](const Error& error) -> RunEnd {
    logger::warn(kTarget, "[Watcher] Removing the index of {} failed, kept for another try: {}", relative,
                 error.message);
    return {RunEnd::Kind::retry, retry_reason({error, embeddings::FailureSource::storage})};
  };
  // A folder the walk reaches has no rows of its own, but may have taken the place of a file that had; the files
  // inside it are reported by their own paths.
  if (reached && S_ISDIR(info.st_mode)) {
    auto removed = forget_file(root, relative, token);
    if (!removed)
      return removal_failed(removed.error());
    if (*removed)
      emit_watcher_log(app, relative, "deleted");
    return {};
  }
  // Whatever is not a text file the walk reaches loses its rows, and so does everything below it: a path that is
  // gone (a file or a whole folder), a file that is no longer text, a link (or a path reached through one) in place
  // of a file or a folder.
  if (!reached || !S_ISREG(info.st_mode) || !embeddings::is_text_file(full_path)) {
    auto removed = forget_path(root, relative, token);
    if (!removed)
      return removal_failed(removed.error());
    for (const auto& path : *removed)
      emit_watcher_log(app, path, "deleted");
    return {};
  }
  emit_watcher_log(app, relative, "modified");
  auto indexed = embeddings::index_file(app, root, full_path, relative, token, superseded);
  // A file that went while it was read: its next run removes its rows.
  if (!indexed && indexed.error().source == embeddings::FailureSource::file && ::access(full_path.c_str(), F_OK) != 0)
    return {RunEnd::Kind::superseded};
  RunEnd end = run_end(relative, indexed);
  // A run kept for another try, or cancelled by a newer change, has not ended for the Watcher panel.
  if (end.kind == RunEnd::Kind::done)
    emit_watcher_log(app, relative, "indexed");
  return end;
}

IndexQueue::Run sync_run(const shell::AppHandle& app, const std::string& root, const std::string& full_path,
                         const std::string& relative) {
  return [app, root, full_path, relative](const CancellationToken& token, const std::function<bool()>& superseded) {
    return sync_path(app, root, full_path, relative, token, superseded);
  };
}

std::string normalize_path(std::string_view path) {
  return commands::semantic::normalize_path(path);
}

void reload_ignore_rules(const std::string& workspace_root) {
  auto& cache = gitignore_cache();
  std::lock_guard lock(cache.mutex);
  cache.by_root.erase(workspace_root);
}

bool should_ignore(const std::string& workspace_root, const std::string& relative_path) {
  std::string_view rest(relative_path);
  while (true) {
    const std::size_t cut = rest.find_first_of("/\\");
    const std::string_view segment = rest.substr(0, cut);
    for (std::string_view name : kIgnoredNames)
      if (segment == name)
        return true;
    if (cut == std::string_view::npos)
      break;
    rest.remove_prefix(cut + 1);
  }
  for (std::string_view suffix : kIgnoredSuffixes)
    if (relative_path.ends_with(suffix))
      return true;
  if (relative_path == ".gitignore")
    reload_ignore_rules(workspace_root);
  const auto rules = root_rules(workspace_root);
  if (rules->empty())
    return false;
  // The path itself as a file, then each folder above it, nearest first: the first verdict decides.
  std::string path = relative_path;
  std::replace(path.begin(), path.end(), '\\', '/');
  bool is_dir = false;
  while (!path.empty()) {
    if (auto verdict = rules->match(path, is_dir); verdict != IgnoreRules::Verdict::none)
      return verdict == IgnoreRules::Verdict::ignore;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
      break;
    path.resize(slash);
    is_dir = true;
  }
  return false;
}

bool admits(const std::string& workspace_root, const std::string& relative_path) {
  return !should_ignore(workspace_root, relative_path) &&
         workspace_executor::walk_admits(workspace_root, relative_path, {.skip_hidden = true});
}

void emit_watcher_log(const shell::AppHandle& app, const std::string& path, std::string_view event_type,
                      std::optional<std::size_t> chunks) {
  WatcherLogLine line{path, std::string(event_type), now_millis(), std::nullopt};
  if (chunks)
    line.chunks = *chunks;
  app.emit(line);
}

namespace {

constexpr std::chrono::seconds kMissingPoll{1};

void on_workspace_lost(const shell::AppHandle& app, const std::string& key);

// Starts a watcher of `path` under `key`, in place of one whose folder went. The watchers' lock held.
Result<void> start_watching(const shell::AppHandle& app, WatcherState& state, const std::string& key,
                            const std::string& path) {
  auto watcher = MORVANE_TRY(DebouncedWatcher::create(
      kWorkspaceDebounce,
      [app, key](Result<DebouncedWatcher::Batch> delivery) { on_workspace_delivery(app, key, std::move(delivery)); },
      [app, key] { on_workspace_lost(app, key); }));
  MORVANE_TRY(watcher->watch(path, true));
  state.watchers->by_path[key] = std::move(watcher);
  if (auto looking = state.watchers->missing.find(key); looking != state.watchers->missing.end()) {
    looking->second.cancel();
    state.watchers->missing.erase(looking);
  }
  state.indexing_tasks->listen([app](const WaitingFiles& files) { app.emit(status_of(files)); });
  emit_watcher_log(app, path, "started");
  return {};
}

void look_for_return(const shell::AppHandle& app, const std::string& key, const CancellationToken& token);

// Looks for the folder of `key` again after a while. The watchers' lock held.
void look_later(const shell::AppHandle& app, WatcherState& state, const std::string& key) {
  state.watchers->missing[key] = Runtime::global().run_after(kMissingPoll, [app, key] {
    Runtime::global().spawn([app, key](const CancellationToken& token) { look_for_return(app, key, token); });
  });
}

// A workspace folder that came back (cloned again, restored) is watched again and scanned: what changed while no
// watcher saw it comes into the index, and the watcher keeps it there from then on.
void look_for_return(const shell::AppHandle& app, const std::string& key, const CancellationToken& token) {
  auto state = app.try_state<WatcherState>();
  if (!state)
    return;
  struct stat info {};
  const bool back = ::stat(key.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  {
    std::lock_guard lock(state->watchers->mutex);
    // Stopped, or watched again by an indexing of the workspace meanwhile.
    if (!state->watchers->missing.contains(key))
      return;
    if (!back || !start_watching(app, *state, key, key)) {
      look_later(app, *state, key);
      return;
    }
  }
  logger::warn(kTarget, "[Watcher] {} is back: watching and scanning it again", key);
  app.emit(semantic::kWatcherStatusEvent, nlohmann::json(key));
  semantic::rescan_workspace(app, key, token);
}

// The watcher of `key` saw its folder go: it is dropped (a dead watcher is never listed or kept), and the folder is
// looked for until it is back.
void on_workspace_lost(const shell::AppHandle& app, const std::string& key) {
  Runtime::global().spawn([app, key](const CancellationToken&) {
    auto state = app.try_state<WatcherState>();
    if (!state)
      return;
    // Dropped outside the lock: stopping a watcher waits for its thread.
    std::unique_ptr<DebouncedWatcher> dead;
    {
      std::lock_guard lock(state->watchers->mutex);
      auto found = state->watchers->by_path.find(key);
      if (found == state->watchers->by_path.end() || found->second->alive())
        return;
      dead = std::move(found->second);
      state->watchers->by_path.erase(found);
      look_later(app, *state, key);
    }
    logger::warn(kTarget, "[Watcher] {} is gone: it is watched again once it is back", key);
    app.emit(semantic::kWatcherStatusEvent, nlohmann::json(key));
  });
}

} // namespace

Result<void> setup_watcher(const shell::AppHandle& app, const std::string& workspace_path) {
  auto state = app.try_state<WatcherState>();
  if (!state)
    return fail_text("state not registered: WatcherState");
  std::unique_ptr<DebouncedWatcher> dead;
  std::lock_guard lock(state->watchers->mutex);
  const std::string key = normalize_path(workspace_path);
  // A watcher whose folder went is replaced, not taken for a running one.
  if (auto found = state->watchers->by_path.find(key); found != state->watchers->by_path.end()) {
    if (found->second->alive())
      return {};
    dead = std::move(found->second);
    state->watchers->by_path.erase(found);
  }
  auto started = start_watching(app, *state, key, workspace_path);
  // The folder of a watcher that went is not back yet: it is looked for as its own end would have had it.
  if (!started && dead && !state->watchers->missing.contains(key))
    look_later(app, *state, key);
  return started;
}

Result<std::vector<std::string>> get_active_watchers(const shell::AppHandle& app) {
  auto state = app.try_state<WatcherState>();
  if (!state)
    return fail_text("state not registered: WatcherState");
  std::lock_guard lock(state->watchers->mutex);
  std::vector<std::string> paths;
  for (const auto& [path, watcher] : state->watchers->by_path)
    if (watcher->alive())
      paths.push_back(path);
  return paths;
}

Result<std::vector<IndexStatus>> get_index_status(const shell::AppHandle& app) {
  auto state = app.try_state<WatcherState>();
  if (!state)
    return fail_text("state not registered: WatcherState");
  std::vector<IndexStatus> statuses;
  for (const auto& files : state->indexing_tasks->waiting())
    statuses.push_back(status_of(files));
  return statuses;
}

void on_workspace_delivery(const shell::AppHandle& app, const std::string& workspace_root,
                           Result<DebouncedWatcher::Batch> delivery) {
  if (!delivery) {
    logger::warn(kTarget, "[Watcher] {} for {}: rescanning the workspace", delivery.error().message, workspace_root);
    Runtime::global().spawn([app, workspace_root](const CancellationToken& token) {
      semantic::rescan_workspace(app, workspace_root, token);
    });
    return;
  }
  Runtime::global().spawn([app, workspace_root, batch = std::move(*delivery)](const CancellationToken&) {
    handle_workspace_events(app, workspace_root, batch);
  });
}

void handle_workspace_events(const shell::AppHandle& app, const std::string& workspace_root,
                             const DebouncedWatcher::Batch& batch) {
  auto state = app.try_state<WatcherState>();
  if (!state)
    return;
  const auto& queue = state->indexing_tasks;
  for (const auto& reported : batch) {
    const auto relative = relative_to_root(workspace_root, normalize_path(path_text(reported)));
    if (!relative || *relative == ".")
      continue;
    if (should_ignore(workspace_root, *relative)) {
      emit_watcher_log(app, *relative, "ignored");
      continue;
    }
    if (!admits(workspace_root, *relative)) {
      // The walk also refuses a link, a pipe or a device for its kind alone; that is no exclusion, so such a path
      // is passed over without an event.
      struct stat info {};
      const bool exists = ::lstat(reported.c_str(), &info) == 0;
      if (!exists || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))
        emit_watcher_log(app, *relative, "ignored");
    }
    // Every other path is brought in step by its state when its run comes: a path that is no longer a text file the
    // walk reaches may still have rows (a file turned binary, a link or a folder in its place).
    queue->enqueue(workspace_root, *relative, sync_run(app, workspace_root, reported.string(), *relative));
  }
}

} // namespace morvane::watcher
