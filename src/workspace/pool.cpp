/*
 * Keeps one executor per profile id in a pool and a second share of each remote one in a
 * process-wide registry. A first use builds the executor, prepares it when it is remote, and only
 * then puts it in the maps. A timer chain started by the pool's constructor walks the registry and
 * asks each executor to end its session when idle; it never touches the pool itself. Both maps
 * hand out shared pointers, so an executor taken out or replaced lives on until its last user lets
 * go. Closing happens after the entry has left the maps and outside their locks.
 */
#include "workspace/pool.hpp"

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "settings/workspace_profiles.hpp"
#include "workspace/local_executor.hpp"
#include "workspace/remote_executor.hpp"

namespace morvane::workspace_executor {

namespace {

constexpr std::string_view kTarget = "app_lib::workspace_executor::pool";

// A host's start-up text on one line: each run of white space one space, at most 300 characters.
std::string startup_text_shown(std::string_view text) {
  std::string shown;
  bool space = false;
  for (const char c : trim_ascii_space(text)) {
    const bool white = c == ' ' || (c >= '\t' && c <= '\r');
    if (white && !space)
      shown += ' ';
    else if (!white)
      shown += c;
    space = white;
  }
  // Made valid UTF-8 before the length is measured, because replacing bad bytes can change the
  // size.
  shown = utf8_lossy(shown);
  // The limit counts bytes, and the ellipsis comes on top of it.
  if (shown.size() > 300)
    shown = shown.substr(0, utf8_floor(shown, 300)) + "…";
  return shown;
}

// Each tick arms the next one, so at most one pass runs at a time and a slow pass delays the next tick
// instead of piling passes up.
void schedule_reaper(CancellationToken stop, std::chrono::steady_clock::duration delay) {
  (void)Runtime::global().run_after(delay, [stop] {
    // Nothing arms another timer after this return, so a cancelled token ends the chain here.
    if (stop.cancelled())
      return;
    Runtime::global().spawn(
        [stop](const CancellationToken&) {
          pool::reap_idle(stop);
          // Armed only after the pass has returned, so the tick is the pause between passes. A
          // cancel during the pass still arms one last timer, which then stops at the check above.
          schedule_reaper(stop, pool::kReaperTick);
        },
        SpawnOptions{.token = stop.child()});
  });
}

} // namespace

// The first pass comes one tick after the pool is made: nothing can have been idle long enough before, and a pass at
// once would only take a thread from the program's start.
ExecutorPool::ExecutorPool() {
  // The chain gets the token, not `this`, so a callback that fires late cannot reach a destroyed
  // pool.
  schedule_reaper(reaper_, pool::kReaperTick);
}

ExecutorPool::~ExecutorPool() {
  reaper_.cancel();
}

Result<std::shared_ptr<WorkspaceExecutor>> ExecutorPool::get_or_connect(const user_settings::AppData& data,
                                                                        const RemoteProfile& profile,
                                                                        const CancellationToken& token) {
  if (auto cached = get_cached(profile.id))
    return cached; // no liveness test: a remote executor reconnects by itself on its next operation
  if (profile.profile_type != "remote") {
    auto local = std::make_shared<LocalExecutor>(profile.path);
    insert(profile.id, local);
    return local;
  }
  auto settings = MORVANE_TRY(remote_settings_of(profile));
  auto executor = std::make_shared<RemoteExecutor>(std::move(settings));
  // From here to the two inserts, an early return leaves both maps as they were.
  MORVANE_TRY(executor->connect(token));
  if (auto text = executor->startup_text(token); text && !text->empty())
    logger::warn(kTarget, "[ssh] the host's shell prints text at start-up: {}; it is left out of every answer",
                 startup_text_shown(*text));
  MORVANE_TRY(executor->settle_working_dir(token));
  // The operating system is optional: a failed probe is only logged, and a failure to store the
  // answer is ignored. The executor is cached either way.
  if (auto os = executor->detect_os(token)) {
    (void)user_settings::workspace_profiles::patch_profile(
        data, profile.id, [&](user_settings::workspace_profiles::WorkspaceProfile& stored) { stored.remote_os = *os; });
  } else {
    logger::warn(kTarget, "[pool] OS detection failed for profile {}: {}", profile.id, os.error().message);
  }
  // The same object goes into both maps, each under its own lock.
  remote_executors().insert(profile.id, executor);
  insert(profile.id, executor);
  return std::shared_ptr<WorkspaceExecutor>(executor);
}

std::shared_ptr<WorkspaceExecutor> ExecutorPool::get_cached(std::int32_t profile_id) const {
  std::lock_guard lock(mutex_);
  auto found = executors_.find(profile_id);
  return found == executors_.end() ? nullptr : found->second;
}

void ExecutorPool::insert(std::int32_t profile_id, std::shared_ptr<WorkspaceExecutor> executor) {
  // Declared before the lock so that it is destroyed after the unlock: if this was the last share,
  // the old executor's destructor does not run under the mutex.
  std::shared_ptr<WorkspaceExecutor> replaced;
  std::lock_guard lock(mutex_);
  auto& slot = executors_[profile_id];
  replaced = std::move(slot);
  slot = std::move(executor);
}

std::vector<std::shared_ptr<WorkspaceExecutor>> ExecutorPool::take_all() {
  std::unordered_map<std::int32_t, std::shared_ptr<WorkspaceExecutor>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(executors_);
  }
  std::vector<std::shared_ptr<WorkspaceExecutor>> out;
  out.reserve(taken.size());
  for (auto& [id, executor] : taken)
    out.push_back(std::move(executor));
  return out;
}

void ExecutorPool::invalidate(std::int32_t profile_id, const CancellationToken& token) {
  std::shared_ptr<WorkspaceExecutor> taken;
  {
    std::lock_guard lock(mutex_);
    // The entry goes before the close, so a caller arriving meanwhile finds no cached executor
    // instead of one being closed.
    if (auto found = executors_.find(profile_id); found != executors_.end()) {
      taken = std::move(found->second);
      executors_.erase(found);
    }
  }
  remote_executors().remove(profile_id);
  if (taken)
    (void)taken->close(token);
}

void RemoteExecutors::insert(std::int32_t profile_id, std::shared_ptr<WorkspaceExecutor> executor) {
  std::shared_ptr<WorkspaceExecutor> replaced;
  std::lock_guard lock(mutex_);
  auto& slot = executors_[profile_id];
  replaced = std::move(slot);
  slot = std::move(executor);
}

void RemoteExecutors::remove(std::int32_t profile_id) {
  std::shared_ptr<WorkspaceExecutor> removed; // dropped after the lock is released
  std::lock_guard lock(mutex_);
  if (auto found = executors_.find(profile_id); found != executors_.end()) {
    removed = std::move(found->second);
    executors_.erase(found);
  }
}

void RemoteExecutors::clear() {
  // Outlives the lock, as in `insert`; the shares are dropped without closing anything.
  std::unordered_map<std::int32_t, std::shared_ptr<WorkspaceExecutor>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(executors_);
}

std::vector<std::shared_ptr<WorkspaceExecutor>> RemoteExecutors::snapshot() const {
  std::vector<std::shared_ptr<WorkspaceExecutor>> out;
  std::lock_guard lock(mutex_);
  // Copied shares let the caller work through slow executors without the mutex. One removed
  // meanwhile stays alive and may still be visited.
  out.reserve(executors_.size());
  for (const auto& [id, executor] : executors_)
    out.push_back(executor);
  return out;
}

std::size_t RemoteExecutors::size() const {
  std::lock_guard lock(mutex_);
  return executors_.size();
}

RemoteExecutors& remote_executors() {
  // Never destroyed: detached tasks may still reach it while static destructors run.
  static auto* registry = new RemoteExecutors();
  return *registry;
}

namespace pool {

void close_all(ExecutorPool& pool, const CancellationToken& token) {
  auto taken = pool.take_all();
  // Emptied before the closing starts, so a reaper pass beginning now finds none of these
  // executors.
  remote_executors().clear();
  for (auto& executor : taken) {
    if (token.cancelled())
      return;
    try {
      (void)executor->close(token);
    } catch (const Cancelled&) {
      // A cancellation thrown out of a close ends the loop just as the check above does, and does
      // not reach the caller.
      return;
    }
  }
}

void reap_idle(const CancellationToken& token) {
  for (auto& executor : remote_executors().snapshot()) {
    if (token.cancelled())
      return;
    // Idle time is judged only once per pass: an executor idle for 590 seconds is left alone and
    // is next looked at after about 650. It stays in both maps after its session ends.
    executor->end_session_if_idle(kIdleLimit, token);
  }
}

} // namespace pool

} // namespace morvane::workspace_executor
