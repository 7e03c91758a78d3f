/*
 * Runs indexing work per file on a limited number of workers, with at most one run of a file at a
 * time and failed files retried after growing pauses. A change enters through enqueue, wake starts
 * workers or a timer, work takes ready keys, and finish either drops the entry or queues it again;
 * run_now does the same bookkeeping on the caller's thread. The maps, the order and the counters
 * are guarded by mutex_, which is released while a run or the listener executes. The object must
 * be owned by a shared_ptr, since workers and the timer take references to it.
 */
#include "semantic/index_queue.hpp"

#include <algorithm>

#include "core/runtime.hpp"

namespace morvane::watcher {

namespace {

constexpr std::chrono::seconds kFirstPause{1};
constexpr std::chrono::seconds kLongestPause{20};

// 1 s after the first failure in a row, doubling up to 20 s.
std::chrono::steady_clock::duration pause_after(unsigned failures) {
  // Failures 1 to 5 give 1, 2, 4, 8 and 16 s; the sixth doubles to 32 and is cut to 20. The loop
  // stops once the limit is passed, so a large count cannot overflow the duration.
  auto pause = std::chrono::steady_clock::duration(kFirstPause);
  for (unsigned i = 1; i < failures && pause < kLongestPause; ++i)
    pause *= 2;
  return std::min<std::chrono::steady_clock::duration>(pause, kLongestPause);
}

// The newline keeps the two parts apart: without it, "a" with "bc" and "ab" with "c" would share a
// key. It also lets enqueue find the files below a folder as one contiguous key range.
std::string key_of(const std::string& workspace, const std::string& relative) {
  return workspace + '\n' + relative;
}

} // namespace

IndexQueue::IndexQueue(unsigned workers) : workers_(workers > 0 ? workers : std::max(2u, usable_cores())) {}

void IndexQueue::listen(std::function<void(const WaitingFiles&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

// Keeps one entry per file: a repeated change replaces the stored run but adds no second place in
// the order. A file waiting out a retry pause is still queued, so a new change does not shorten
// that pause.
void IndexQueue::enqueue(const std::string& workspace, const std::string& relative, Run run) {
  std::unique_lock lock(mutex_);
  if (stopped_)
    return;
  const std::string key = key_of(workspace, relative);
  auto [found, added] = entries_.try_emplace(key);
  Entry& entry = found->second;
  if (added) {
    entry.workspace = workspace;
    entry.relative = relative;
  }
  entry.run = std::move(run);
  // A folder's path: the runs of files below it that go on now read files that may have gone with it.
  for (auto below = entries_.lower_bound(key + '/'); below != entries_.end() && below->first.starts_with(key + '/');
       ++below)
    if (below->second.running) {
      below->second.again = true;
      below->second.token.cancel();
    }
  if (entry.running) {
    // What the run read is older than this change: it stores nothing, and the file runs again after it.
    entry.again = true;
    entry.token.cancel();
    return;
  }
  if (entry.queued)
    return;
  entry.queued = true;
  order_.push_back(key);
  wake(lock);
}

RunEnd IndexQueue::run_now(const std::string& workspace, const std::string& relative, const Run& run, const Run& again,
                           const CancellationToken& token) {
  const std::string key = key_of(workspace, relative);
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    auto found = entries_.find(key);
    if (found == entries_.end() || !found->second.running)
      break;
    // Cancelling the caller's token does not signal changed_, so the wait wakes every 100 ms to
    // check it. A throw here leaves no trace, as nothing has been booked yet.
    changed_.wait_for(lock, std::chrono::milliseconds(100));
    token.check();
  }
  if (stopped_) {
    lock.unlock();
    return run(token, [] { return false; });
  }
  auto [found, added] = entries_.try_emplace(key);
  Entry& entry = found->second;
  if (added) {
    entry.workspace = workspace;
    entry.relative = relative;
  }
  // A queued entry has its key in order_. Taking it out keeps a worker from starting the same file
  // beside this run, and any pause it was serving is skipped.
  if (entry.queued) {
    order_.erase(std::find(order_.begin(), order_.end(), key));
    entry.queued = false;
  }
  // Should this run have to be repeated, a worker does it later with `again`, unless an enqueue
  // meanwhile has put in a newer run.
  entry.run = again;
  entry.running = true;
  entry.again = false;
  // A child token lets enqueue cancel this run without cancelling the caller's own token; the
  // handler below relies on that to tell the two apart.
  entry.token = token.child();
  const CancellationToken run_token = entry.token;
  ++runs_;
  peak_runs_ = std::max(peak_runs_, runs_);
  lock.unlock();

  RunEnd end;
  try {
    end = run(run_token, [this, key] {
      std::lock_guard guard(mutex_);
      auto entry = entries_.find(key);
      return entry != entries_.end() && entry->second.again;
    });
  } catch (const Cancelled&) {
    end.kind = RunEnd::Kind::superseded;
    // The caller gave up: the run is booked as superseded, which queues the file again, and the
    // exception goes on. If only a newer change cancelled the run, the caller gets a superseded
    // result instead.
    if (token.cancelled()) {
      lock.lock();
      --runs_;
      finish(key, end);
      auto changed = changed_counts();
      lock.unlock();
      tell(changed);
      throw;
    }
  }
  lock.lock();
  --runs_;
  finish(key, end);
  wake(lock);
  auto changed = changed_counts();
  lock.unlock();
  tell(changed);
  return end;
}

void IndexQueue::work() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    const auto now = Clock::now();
    std::string key;
    if (now >= hold_until_) {
      auto ready = std::find_if(order_.begin(), order_.end(),
                                [&](const std::string& queued) { return entries_.at(queued).not_before <= now; });
      if (ready != order_.end()) {
        key = *ready;
        order_.erase(ready);
      }
    }
    // No real key is empty, since key_of puts in a newline, so an empty one means that nothing is
    // ready or that the hold after an embedder failure still lasts.
    if (key.empty())
      break;
    Entry& entry = entries_.at(key);
    entry.queued = false;
    entry.running = true;
    entry.again = false;
    entry.token = CancellationToken();
    // Copies, because enqueue may replace the entry's run as soon as the lock is released.
    const Run run = entry.run;
    const CancellationToken token = entry.token;
    ++runs_;
    peak_runs_ = std::max(peak_runs_, runs_);
    lock.unlock();

    RunEnd end;
    try {
      end = run(token, [this, key] {
        std::lock_guard guard(mutex_);
        auto entry = entries_.find(key);
        return entry != entries_.end() && entry->second.again;
      });
    } catch (const Cancelled&) {
      end.kind = RunEnd::Kind::superseded;
    }

    lock.lock();
    --runs_;
    finish(key, end);
    auto changed = changed_counts();
    lock.unlock();
    tell(changed);
    lock.lock();
  }
  // The worker counts itself out before calling wake, so that its place is free for a replacement,
  // or the timer is set for files still pausing.
  --running_workers_;
  wake(lock);
  changed_.notify_all();
}

// Called with mutex_ held. With 4 workers allowed and 3 running, one is idle, so counting stops at
// the first ready file and one worker starts. The timer is set only when nothing is ready;
// otherwise a worker calls wake again as it leaves.
void IndexQueue::wake(std::unique_lock<std::mutex>&) {
  if (stopped_)
    return;
  const auto now = Clock::now();
  std::size_t ready = 0;
  Clock::time_point earliest = Clock::time_point::max();
  const std::size_t idle = workers_ > running_workers_ ? workers_ - running_workers_ : 0;
  for (const auto& key : order_) {
    const auto at = std::max(entries_.at(key).not_before, hold_until_);
    if (at <= now) {
      if (++ready >= idle)
        break;
    } else {
      earliest = std::min(earliest, at);
    }
  }
  for (std::size_t i = 0; i < std::min(ready, idle); ++i) {
    // Counted at the spawn, not when the worker starts, so that further calls cannot exceed the
    // limit in between.
    ++running_workers_;
    Runtime::global().spawn([self = shared_from_this()](const CancellationToken&) { self->work(); });
  }
  if (ready == 0 && earliest != Clock::time_point::max() && earliest < timer_at_) {
    timer_.cancel();
    timer_at_ = earliest;
    timer_ = Runtime::global().run_after(earliest - now, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self)
        return;
      std::unique_lock lock(self->mutex_);
      // Reset first: the old time would make wake believe that an earlier timer is still pending
      // and set none.
      self->timer_at_ = Clock::time_point::max();
      self->wake(lock);
    });
  }
}

// Called with mutex_ held, after runs_ is lowered. Only a done run with no newer change drops the
// entry; a retry, a superseded run or a done one with `again` set goes to the back of the order.
// Once stopped, the entry is dropped whatever the outcome.
void IndexQueue::finish(const std::string& key, const RunEnd& end) {
  changed_.notify_all();
  auto found = entries_.find(key);
  if (found == entries_.end())
    return;
  Entry& entry = found->second;
  entry.running = false;
  if (stopped_) {
    drop(found);
    return;
  }
  const auto now = Clock::now();
  if (end.kind == RunEnd::Kind::retry) {
    // A file counts as waiting from its first failure until it is dropped, so later failures only
    // renew the reason and lengthen the pause.
    if (entry.failures++ == 0)
      ++waiting_[entry.workspace].waiting;
    waiting_[entry.workspace].reason = end.reason;
    entry.not_before = now + pause_after(entry.failures);
    // An embedder failure holds back every queued file, not just this one, as the others would
    // meet the same server.
    if (end.embedder)
      hold_until_ = now + pause_after(++embedder_failures_);
  } else if (end.kind == RunEnd::Kind::done && !entry.again) {
    if (entry.failures > 0)
      embedder_failures_ = 0;
    drop(found);
    return;
  }
  entry.again = false;
  entry.queued = true;
  order_.push_back(key);
}

// The waiting count must be lowered before the erase, which invalidates the iterator.
void IndexQueue::drop(std::map<std::string, Entry>::iterator entry) {
  if (entry->second.failures > 0) {
    auto counted = waiting_.find(entry->second.workspace);
    if (--counted->second.waiting == 0)
      waiting_.erase(counted);
  }
  entries_.erase(entry);
}

// Compares the counts with those last noted in told_ and returns the differences; a workspace with
// no waiting files left is reported once with 0. Needs mutex_ held.
std::vector<WaitingFiles> IndexQueue::changed_counts() {
  std::vector<WaitingFiles> changed;
  for (auto told = told_.begin(); told != told_.end();) {
    if (!waiting_.contains(told->first)) {
      changed.push_back({told->first, 0, {}});
      told = told_.erase(told);
    } else {
      ++told;
    }
  }
  for (const auto& [workspace, counted] : waiting_) {
    WaitingFiles now{workspace, counted.waiting, counted.reason};
    auto& told = told_[workspace];
    if (told != now) {
      told = now;
      changed.push_back(std::move(now));
    }
  }
  return changed;
}

void IndexQueue::tell(const std::vector<WaitingFiles>& changed) {
  // Two runs ending at once count their changes in one order and could tell them in the other, leaving a count that
  // is gone as the last word (the panel then says a file waits when none does). Tellings take turns, and each tells
  // the workspace's count as it is when told.
  std::lock_guard telling(telling_);
  std::function<void(const WaitingFiles&)> listener;
  std::vector<WaitingFiles> now;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
    for (const auto& counted : changed) {
      const auto told = told_.find(counted.workspace);
      now.push_back(told == told_.end() ? WaitingFiles{counted.workspace, 0, {}} : told->second);
    }
  }
  if (!listener)
    return;
  for (const auto& counted : now) {
    auto sent = sent_.find(counted.workspace);
    // A workspace never sent is skipped at 0, so a count of 0 past this point has an entry in
    // sent_ to erase.
    if (sent != sent_.end() ? sent->second == counted : counted.waiting == 0)
      continue;
    if (counted.waiting == 0)
      sent_.erase(sent);
    else
      sent_.insert_or_assign(counted.workspace, counted);
    // mutex_ is free here, so the listener may call waiting().
    listener(counted);
  }
}

std::vector<WaitingFiles> IndexQueue::waiting() const {
  std::lock_guard lock(mutex_);
  std::vector<WaitingFiles> out;
  for (const auto& [workspace, counted] : told_)
    out.push_back(counted);
  return out;
}

std::size_t IndexQueue::pending() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t IndexQueue::peak_runs() const {
  std::lock_guard lock(mutex_);
  return peak_runs_;
}

void IndexQueue::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  order_.clear();
  // Running entries stay, cancelled, until finish drops them when their runs end.
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    if (entry->second.running) {
      entry->second.token.cancel();
      ++entry;
    } else {
      auto dropped = entry++;
      drop(dropped);
    }
  }
  timer_.cancel();
  timer_at_ = Clock::time_point::max();
  changed_.notify_all();
}

// Files pausing before a retry are still in order_, so they keep the queue from being idle; false
// means the limit passed first.
bool IndexQueue::wait_idle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return running_workers_ == 0 && runs_ == 0 && order_.empty(); });
}

} // namespace morvane::watcher
