/*
 * Builds, refreshes, searches and empties a vector index of local workspace files. Indexing starts
 * with a walk whose result serves twice: `clean_up` compares the stored rows with it, and
 * `index_walked` then sends the same files one by one through the queue that the watchers share. A
 * search takes the opposite path: it embeds the query, reads chunks by distance from the database,
 * folds them into one hit per file, then filters, sorts and cuts the list. Rows are tied to a
 * workspace by its normalized root path, so each entry point that starts from a profile normalizes
 * the profile's path before it touches them.
 */
#include "semantic/semantic_index.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/random_id.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "http/client.hpp"
#include "llm/agent_event.hpp"
#include "logging/log.hpp"
#include "providers/endpoints.hpp"
#include "semantic/embeddings.hpp"
#include "semantic/settings_watcher.hpp"
#include "semantic/watcher_state.hpp"
#include "semantic/workspace_watcher.hpp"
#include "settings/settings_dir.hpp"
#include "settings/workspace_profile.hpp"
#include "settings/workspace_profiles.hpp"
#include "shell/event_text.hpp"
#include "storage/database.hpp"
#include "storage/semantic_rows.hpp"
#include "workspace/ignore.hpp"
#include "json/write.hpp"

namespace morvane::semantic {

namespace {

constexpr std::string_view kTarget = "app_lib::commands::semantic";
constexpr const char* kRemoteRefusal =
    "Semantic search is disabled for remote workspace profiles. Use search_files (grep) over SSH instead.";

using commands::semantic::WorkspaceProfile;

// Two levels of outcome: an error when the lookup itself fails, and an empty optional when it
// works but has no profile with this id. Callers must check both before they dereference.
Result<std::optional<WorkspaceProfile>> find_profile(const shell::AppHandle& app, std::int32_t id) {
  return user_settings::workspace_profiles::find_profile(user_settings::AppData{app.data_folder()}, id);
}

// Gives the bare unexpected value, which converts to a `Result` of whatever type the calling
// function returns.
tl::unexpected<Error> not_found(std::int32_t id) {
  return fail("Workspace profile {} not found", id);
}

void toast(const shell::AppHandle& app, const std::string& message) {
  app.emit(commands::response_handler::Toast{message, "warning"});
}

// Whether the local server answers with a model whose name begins with "nomic-embed-text".
bool embedding_model_ready(const CancellationToken& token) {
  auto answer = http::shared_client()->send(
      {.method = "GET", .url = providers::ollama_origin() + "/api/tags", .timeout = std::chrono::seconds(5)}, token);
  // No answer at all and a status outside 200 to 299 both count as not ready; the caller learns no
  // reason.
  if (!answer || answer->status < 200 || answer->status > 299)
    return false;
  // With exceptions turned off, a malformed body parses to a discarded value. That is not an
  // object, so the next test turns it into false.
  auto body = nlohmann::json::parse(answer->body, nullptr, false);
  if (!body.is_object() || !body.contains("models") || !body["models"].is_array())
    return false;
  for (const auto& model : body["models"])
    if (model.is_object() && model.contains("name") && model["name"].is_string() &&
        model["name"].get<std::string>().starts_with(embeddings::kModel))
      return true;
  return false;
}

// The text files the walk reaches and the exclusion rule keeps, by relative path, in the walk's order.
struct Walked {
  std::vector<std::pair<std::string, std::string>> files; // full path, relative path
  // The same relative paths as in `files`, kept as a set so that `clean_up` can look up each
  // stored path without scanning the list.
  std::unordered_set<std::string> relative;
};

Walked walk_workspace(const std::string& root, const CancellationToken& token) {
  // The root's ".gitignore" may have changed while no watcher saw it.
  watcher::reload_ignore_rules(root);
  Walked walked;
  workspace_executor::walk_files(root,
                                 [&](const std::string& path) {
                                   // Checked for each path, so that a cancellation need not wait
                                   // for the end of a large walk.
                                   token.check();
                                   // With root "/w", the path "/w/src/a.cpp" becomes "src/a.cpp";
                                   // a path that is not below the root stays whole.
                                   std::string relative =
                                       path.starts_with(root + "/") ? path.substr(root.size() + 1) : path;
                                   relative = watcher::path_text(relative);
                                   // The exclusion rule is asked first, so `is_text_file` is not
                                   // called for an excluded file.
                                   if (!watcher::should_ignore(root, relative) && embeddings::is_text_file(path)) {
                                     // The insert copies the text and must stay before the next
                                     // line, which moves it away.
                                     walked.relative.insert(relative);
                                     walked.files.emplace_back(path, std::move(relative));
                                   }
                                   return true;
                                 },
                                 {.skip_hidden = true});
  return walked;
}

// Removes the rows of stored files that are no longer text files the walk reaches (gone, excluded, hidden, links, no
// longer text, a folder in their place), then vectors left without a chunk.
Result<void> clean_up(const std::string& root, const Walked& walked, const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  auto stored = MORVANE_TRY(database::semantic_rows::files_of_workspace(*connection, root));
  // Chunks go before the file row they belong to, and orphaned vectors are removed once after the
  // loop, because it is the loop's deletions that leave vectors without a chunk.
  for (const auto& [id, path] : stored) {
    if (walked.relative.contains(path))
      continue;
    (void)embeddings::delete_chunks(*connection, static_cast<std::int32_t>(id));
    (void)database::semantic_rows::delete_file(*connection, id);
  }
  (void)database::semantic_rows::delete_orphan_vectors(*connection);
  return {};
}

struct Counts {
  // Also counts files whose run a newer change overtook, since they are left to a later run.
  std::uint32_t succeeded = 0;
  std::uint32_t failed = 0;
  std::optional<std::string> first_error;
  bool limit_reached = false;
};

// Indexes the walked text files one after the other; stops at `limit` files when one is given. Each file runs
// through the watchers' queue, so that it is never indexed beside a watcher's run of the same file; a file that
// changes meanwhile, or fails for a reason that may pass, stays queued there.
Counts index_walked(const shell::AppHandle& app, const std::string& root, const Walked& walked,
                    std::optional<std::uint32_t> limit, const CancellationToken& token) {
  Counts counts;
  auto state = app.try_state<watcher::WatcherState>();
  for (const auto& [path, relative] : walked.files) {
    token.check();
    // Tested before a file is taken, so the flag means that at least one file was left out: with a
    // limit of 20000, a walk of exactly 20000 files ends without it, and one of 20001 sets it.
    if (limit && counts.succeeded + counts.failed >= *limit) {
      counts.limit_reached = true;
      break;
    }
    // Stays empty when the run ends before `index_file` returns a result, which is why it is
    // tested before it is read below.
    std::optional<embeddings::IndexResult<std::size_t>> indexed;
    // Captures this iteration's locals by reference, so it may only run while `run_now` blocks
    // here. The run left in the queue for later is the separate one from `sync_run`; passing this
    // lambda in its place would leave dangling references.
    auto run = [&](const CancellationToken& run_token, const std::function<bool()>& superseded) {
      // Uses the token handed to the run, not the outer one, so that a newer change to this file
      // can cancel this run alone.
      indexed = embeddings::index_file(app, root, path, relative, run_token, superseded);
      return watcher::run_end(relative, *indexed);
    };
    // Without a watcher state there is no queue to take turns in: the file is indexed directly and
    // is never superseded.
    const watcher::RunEnd end =
        state ? state->indexing_tasks->run_now(root, relative, run, watcher::sync_run(app, root, path, relative), token)
              : run(token, [] { return false; });
    // Cancelled by a newer change before it ended: that change's run indexes the file.
    if (!indexed || end.kind == watcher::RunEnd::Kind::superseded) {
      ++counts.succeeded;
      continue;
    }
    if (*indexed) {
      ++counts.succeeded;
    } else {
      // A file that stays queued for another try is counted by this attempt's result; a later
      // success does not correct the count.
      ++counts.failed;
      if (!counts.first_error)
        counts.first_error = indexed->error().message();
    }
    // Reached after failures too, which are reported with a count of 0.
    watcher::emit_watcher_log(app, relative, "indexed", indexed->value_or(0));
  }
  return counts;
}

// Strips both kinds of slash from both ends: "/src/lib/" gives "src/lib", and a text of slashes
// alone gives an empty one.
std::string trim_slashes(std::string_view text) {
  const auto first = text.find_first_not_of("/\\");
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of("/\\");
  return std::string(text.substr(first, last - first + 1));
}

std::string strip_leading_slashes(std::string_view text) {
  const auto first = text.find_first_not_of("/\\");
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

// The LIKE pattern of a search path relative to the root; nullopt for no filter.
std::optional<std::string> path_pattern(const std::string& search_path, const std::string& root) {
  // Example with root "/home/u/proj": "/home/u/proj/src/" is trimmed to "home/u/proj/src", loses
  // the root's "home/u/proj", and ends as "src%". A plain "src" gives the same pattern. The prefix
  // is compared without regard to ASCII case.
  std::string path = trim_slashes(trim_ascii_space(search_path));
  const std::string root_form = strip_leading_slashes(root);
  std::string rest = path;
  if (ascii_lowercase(path).starts_with(ascii_lowercase(root_form)))
    rest = path.substr(root_form.size());
  else if (path.starts_with(root_form))
    rest = path.substr(root_form.size());
  rest = trim_slashes(rest);
  // An empty text, "." or the root itself means the whole workspace, so no filter is applied.
  if (rest.empty() || rest == ".")
    return std::nullopt;
  return rest + "%";
}

// Refuses a path with a ".." component, then an absolute one that does not begin with the root. A
// colon anywhere makes the path count as absolute, as a leading slash does.
Result<void> check_search_path(const std::string& search_path, const std::string& root) {
  const std::string path(trim_ascii_space(search_path));
  std::string_view rest(path);
  while (true) {
    const std::size_t cut = rest.find_first_of("/\\");
    // Compares whole components: "src/../x" is refused at its second one, while "a..b" passes. At
    // the last component `cut` is npos, and `substr` then takes all that is left.
    if (rest.substr(0, cut) == "..")
      return fail_text("search_path contains '..' — path traversal outside the workspace is not allowed.");
    if (cut == std::string_view::npos)
      break;
    rest.remove_prefix(cut + 1);
  }
  const bool absolute = path.starts_with('/') || path.starts_with('\\') || path.find(':') != std::string::npos;
  if (absolute && !ascii_lowercase(trim_slashes(path)).starts_with(ascii_lowercase(strip_leading_slashes(root))))
    return fail("search_path '{}' is outside the workspace boundary ({}). Use a relative path instead.", path, root);
  return {};
}

// Scores from 0.7 up are kept, those below 0.6 dropped, and those between kept at random about one
// time in ten, so the same search can answer differently from run to run.
bool keep_by_score(double score) {
  // Written as a negation so that a NaN score is dropped as well.
  if (!(score >= 0.6))
    return false;
  if (score >= 0.7)
    return true;
  return std::bernoulli_distribution(0.1)(thread_engine<std::mt19937>());
}

} // namespace

Result<void> initial_indexing(const shell::AppHandle& app, std::int32_t workspace_id, const CancellationToken& token) {
  auto profile = MORVANE_TRY(find_profile(app, workspace_id));
  if (!profile)
    return not_found(workspace_id);
  // Counts as success, so a caller cannot tell a skipped remote profile from an indexed one.
  if ((profile)->type == "remote")
    return {};
  const std::string root = watcher::normalize_path((profile)->path);

  const Walked walked = walk_workspace(root, token);
  // Comes before the check of the embedding server, so stale rows go and the watcher starts even
  // when that server is down.
  if (auto cleaned = clean_up(root, walked, token); !cleaned)
    return cleaned;
  if (auto watching = watcher::setup_watcher(app, root); !watching)
    return watching;
  app.emit(kWatcherStatusEvent, nlohmann::json(root));

  // A missing model ends in a warning and success; the watcher set up above stays in place.
  if (!embedding_model_ready(token)) {
    toast(app,
          "⚠️ Ollama is not running or nomic-embed-text model is not loaded. Semantic search indexing skipped. "
          "Start Ollama and run: ollama pull nomic-embed-text");
    logger::warn(kTarget, "[semantic] Ollama pre-flight check failed — skipping indexing for workspace {}", root);
    return {};
  }

  const Counts counts = index_walked(app, root, walked, kFileLimit, token);
  if (counts.limit_reached) {
    toast(app,
          fmt::format("⚠️ File limit reached ({} files). Indexing stopped to prevent excessive resource usage. "
                      "Use a more specific workspace path or .gitignore to exclude unnecessary files.",
                      kFileLimit));
    logger::warn(kTarget, "[semantic] File limit ({}) reached for workspace {} — stopping indexing", kFileLimit, root);
  }
  if (counts.failed == 1)
    toast(app, fmt::format("⚠️ 1 file failed to index during semantic search setup: {}",
                           counts.first_error.value_or("")));
  if (counts.failed >= 2)
    toast(app, fmt::format("⚠️ {} files failed to index during semantic search setup. First error: {}",
                           counts.failed, counts.first_error.value_or("")));
  if (counts.failed > 0)
    logger::warn(kTarget, "[semantic] Indexing completed for {}: {} succeeded, {} failed", root, counts.succeeded,
                 counts.failed);
  return {};
}

void rescan_workspace(const shell::AppHandle& app, const std::string& workspace_root, const CancellationToken& token) {
  const Walked walked = walk_workspace(workspace_root, token);
  // The function returns nothing, so a failed clean-up is only logged, and no file is indexed in
  // this rescan.
  if (auto cleaned = clean_up(workspace_root, walked, token); !cleaned) {
    logger::warn(kTarget, "[semantic] Rescan of {} failed: {}", workspace_root, cleaned.error().message);
    return;
  }
  const Counts counts = index_walked(app, workspace_root, walked, std::nullopt, token);
  if (counts.failed > 0)
    logger::warn(kTarget, "[semantic] Rescan completed for {}: {} succeeded, {} failed", workspace_root,
                 counts.succeeded, counts.failed);
}

Result<std::vector<SemanticHit>> semantic_search(const shell::AppHandle& app, const std::string& query,
                                                 std::int32_t workspace_id,
                                                 const std::optional<std::string>& workspace_path,
                                                 const std::optional<std::string>& search_path,
                                                 const CancellationToken& token) {
  auto profile = MORVANE_TRY(find_profile(app, workspace_id));
  // Tested before `workspace_path` is looked at: giving a path does not get round the refusal of a
  // remote profile. A missing profile matters only when no path is given.
  if (profile && (profile)->type == "remote")
    return fail_text(kRemoteRefusal);
  std::string root;
  if (workspace_path) {
    root = watcher::normalize_path(*workspace_path);
  } else {
    if (!profile)
      return not_found(workspace_id);
    root = watcher::normalize_path((profile)->path);
  }

  // Embedding comes before the connection is taken, so a failure here ends the search without
  // touching the database.
  auto embedding = MORVANE_TRY(embeddings::embed_text(query, true, token));
  auto connection = MORVANE_TRY(database::get_connection(token));

  std::optional<std::string> pattern;
  if (search_path) {
    pattern = path_pattern(*search_path, root);
    MORVANE_TRY(check_search_path(*search_path, root));
  }

  auto statement = MORVANE_TRY(
      database::semantic_rows::nearest_chunks(*connection, embeddings::vector_blob(embedding), root, pattern));

  // The best chunk of each file, by path. The texts are made UTF-8 here, as a JSON text of them would be, so every
  // writer of the hits writes what the command answers.
  std::map<std::string, SemanticHit> best;
  while (true) {
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      break;
    // A vector without a direction (all zeros, stored before such answers were refused) has no distance to
    // anything: it is passed over, not the search failed.
    if (statement.is_null(1))
      continue;
    auto path = MORVANE_TRY(statement.get_text(0));
    const double distance = MORVANE_TRY(statement.get_double(1));
    auto text = MORVANE_TRY(statement.get_text(2));
    const double similarity = 1.0 - distance;
    // Equals 1 minus the squared distance: a distance of 0.5 scores 0.75 and is kept, while 0.6
    // scores 0.64 and falls into the random band of `keep_by_score`.
    const double score = 1.0 - (1.0 - similarity) * (1.0 - similarity);
    // The key is the path as stored, not its UTF-8 form, so two files whose names look alike after
    // replacement stay separate hits.
    auto [found, added] = best.try_emplace(path, SemanticHit{utf8_lossy(path), score, {}});
    // `added` is needed because a new entry already holds this score but has no preview yet. On
    // equal scores the earlier chunk stays.
    if (added || score > found->second.score) {
      found->second.score = score;
      found->second.preview = utf8_lossy(utf8_prefix(text, 500));
    }
  }

  std::vector<SemanticHit> kept;
  for (auto& entry : best)
    if (keep_by_score(entry.second.score))
      kept.push_back(std::move(entry.second));
  // The map yields hits in path order and the sort is stable, so equal scores stay ordered by
  // path. The cut to five must come after it, or better hits could be lost.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (kept.size() > 5)
    kept.resize(5);
  return kept;
}

std::string hits_text(const std::vector<SemanticHit>& hits) {
  std::string text = "[";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i)
      text += ',';
    // An ordered object keeps the keys as written here; the plain `json` type would sort them by
    // name. The replace handler keeps `dump` from throwing on bytes that are not UTF-8.
    text += nlohmann::ordered_json{{"path", hits[i].path}, {"score", hits[i].score}, {"preview", hits[i].preview}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  text += ']';
  return text;
}

Result<void> clear_workspace_cache(const shell::AppHandle& app, std::int32_t workspace_id) {
  auto connection = MORVANE_TRY(database::get_connection());
  auto profile = MORVANE_TRY(find_profile(app, workspace_id));
  if (!profile)
    return not_found(workspace_id);
  // Must be normalized just as `initial_indexing` does it, or the root would not match the one the
  // rows were stored under.
  const std::string root = watcher::normalize_path((profile)->path);
  return database::semantic_rows::clear_workspace(*connection, root);
}

Result<void> nuke_semantic_data() {
  {
    // The inner scope ends this function's hold on the connection before the database is
    // initialized again. If dropping fails, that step is not reached.
    auto connection = MORVANE_TRY(database::get_connection());
    if (auto dropped = database::semantic_rows::drop_index(*connection); !dropped)
      return dropped;
  }
  return database::initialize_database();
}

} // namespace morvane::semantic
