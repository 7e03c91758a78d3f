#include "core/runtime.hpp"

#include <sched.h>

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/fatal.hpp"
#include "core/task_local.hpp"

namespace morvane {

namespace asio = boost::asio;

struct TaskHandle::Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;

  void mark() {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    cv.notify_all();
  }
};

bool TaskHandle::finished() const {
  if (!done_)
    return true;
  std::lock_guard lock(done_->mutex);
  return done_->finished;
}

void TaskHandle::wait() const {
  if (!done_)
    return;
  std::unique_lock lock(done_->mutex);
  done_->cv.wait(lock, [&] { return done_->finished; });
}

bool TaskHandle::wait_for(std::chrono::steady_clock::duration timeout) const {
  if (!done_)
    return true;
  std::unique_lock lock(done_->mutex);
  return done_->cv.wait_for(lock, timeout, [&] { return done_->finished; });
}

std::optional<std::string> run_guarded(const TaskBody& body, const CancellationToken& token,
                                       const std::optional<std::string>& chat_id, std::source_location started_at) {
  ChatIdSlot::Scope scope(chat_id);
  try {
    body(token);
    return std::nullopt;
  } catch (const Cancelled&) {
    return std::nullopt;
  } catch (...) {
    std::string description = describe_escape(std::current_exception(), started_at);
    report_fatal(description);
    return description;
  }
}

namespace {

void name_this_thread(const std::string& name) {
  if (name.empty())
    return;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

constexpr std::chrono::seconds kTrimAfter{5};

// The largest block the allocator will take from its heap instead of mapping it by itself (its ceiling).
constexpr int kLargestHeapBlock = 32 << 20;

// A task is finished for its waiters only once what its body holds (an application handle, a connection) is let go:
// a waiter that then drops its own share ends those objects on its own thread, never on this one after the waiter
// has gone on, perhaps while the process is ending.
void release_then_mark(TaskBody& body, TaskHandle::Done& done) {
  body = nullptr;
  done.mark();
}

// Threads are made on demand and linger while idle, so bursts of blocking jobs never queue behind each
// other and a quiet process keeps few threads.
class ElasticPool {
public:
  explicit ElasticPool(std::chrono::seconds idle_timeout) : idle_timeout_(idle_timeout) {}

  ~ElasticPool() { shutdown(); }

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopping_)
      return;
    jobs_.push_back(std::move(job));
    // A thread that is idle, or made and not yet at its first job, takes it.
    if (threads_ - running_ >= jobs_.size()) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    ++threads_;
    threads_list_.emplace_back([this] { worker(); });
  }

  // Makes a thread now unless one is free for the next job.
  void keep_one_ready() {
    std::lock_guard lock(mutex_);
    if (stopping_ || threads_ - running_ > jobs_.size())
      return;
    ++threads_;
    threads_list_.emplace_back([this] { worker(); });
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  void shutdown() {
    std::vector<std::thread> to_join;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // Workers finish the queue first; threads made while draining are joined by the next round.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        to_join.swap(threads_list_);
      }
      if (to_join.empty())
        break;
      for (auto& thread : to_join) {
        if (thread.joinable())
          thread.join();
      }
      to_join.clear();
    }
  }

private:
  void worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty()) {
        if (stopping_) {
          --threads_;
          return;
        }
        ++idle_;
        const auto now = std::chrono::steady_clock::now();
        const auto leave_at = now + idle_timeout_;
        if (worked_ && idle_ == threads_) {
          // The last thread to go idle hands the memory the jobs freed back to the system once the pool has stayed
          // idle a moment. The allocator keeps freed memory for reuse, per thread's arena, and a command that
          // loaded a whole chat would otherwise leave hundreds of megabytes resident. Calls in quick succession
          // do not pay for taking it back (page faults, which are dear).
          bool woke =
              wake_.wait_until(lock, std::min(now + kTrimAfter, leave_at), [&] { return !jobs_.empty() || stopping_; });
          if (!woke && idle_ == threads_) {
            worked_ = false;
            lock.unlock();
            ::malloc_trim(0);
            lock.lock();
          }
          if (!jobs_.empty() || stopping_) {
            --idle_;
            continue;
          }
        }
        bool woke = wake_.wait_until(lock, leave_at, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woke) {
          // Idle too long: leave. The std::thread object stays in the list and is joined at shutdown;
          // detaching it here would let it outlive the pool.
          --threads_;
          finished_ids_.push_back(std::this_thread::get_id());
          reap_locked();
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lock.unlock();
      job();
      lock.lock();
      --running_;
      worked_ = true;
    }
  }

  // Joins threads that left on idle, except the caller itself.
  void reap_locked() {
    auto self = std::this_thread::get_id();
    for (auto it = threads_list_.begin(); it != threads_list_.end();) {
      bool finished = false;
      for (auto id : finished_ids_)
        finished = finished || (id == it->get_id() && id != self);
      if (finished) {
        finished_ids_.erase(std::find(finished_ids_.begin(), finished_ids_.end(), it->get_id()));
        it->detach(); // it has returned from worker() already or is about to; nothing of ours it touches
        it = threads_list_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::chrono::seconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_list_;
  std::vector<std::thread::id> finished_ids_;
  std::size_t threads_ = 0;
  std::size_t running_ = 0; // threads running a job
  std::size_t idle_ = 0;
  bool stopping_ = false;
  // A job has run since the last trim.
  bool worked_ = false;
};

} // namespace

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void set_up_allocator() {
  // Left to itself the allocator gives memory back as soon as a large block is freed: a block past its (moving)
  // threshold is unmapped, a heap whose free top passes twice that is cut, and a thread's own arena is cut
  // without malloc_trim ever reaching it. A command that loads a chat then takes every page again, one fault
  // each, on every call, and each command thread holds an arena of its own. One arena, kept whole until the
  // pool has been idle a moment (malloc_trim then gives it back), makes the next call reuse those pages.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  // Larger blocks (a 100,000-message chat's answer) come from the heap too: mapped, each call took all of their
  // pages again in page faults, and freed they went back at once instead of waiting for the trim.
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  // The launcher's tunable was read when this program started; the user's own environment is what children get.
  if (std::getenv(kLauncherTunablesMark)) {
    ::unsetenv("GLIBC_TUNABLES");
    ::unsetenv(kLauncherTunablesMark);
  }
}

// The workers are made as work needs them, not with the runtime: a process that starts and answers one call, as a
// script's headless call does, would otherwise make a thread per core before its first answer and use one or two.
// Whenever a handler starts and every worker is busy, one more is made (up to the limit), so a handler that becomes
// ready meanwhile still finds an idle worker, as in a pool made whole at once.
struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  unsigned limit;
  ElasticPool elastic;
  std::mutex workers_mutex;
  std::vector<std::thread> workers; // guarded by workers_mutex
  bool joining = false;             // guarded by workers_mutex; once set no worker is added
  std::atomic<unsigned> made{0};    // workers.size(), readable without the lock
  std::atomic<unsigned> busy{0};    // workers running a handler now
  std::atomic<bool> stopped{false};

  explicit Impl(const Options& options)
      : limit(options.worker_threads != 0 ? options.worker_threads : std::max(2u, usable_cores())),
        elastic(options.elastic_idle_timeout) {}

  // Makes a worker when none is idle and the limit allows one.
  void add_worker_if_none_idle() {
    if (busy.load() < made.load() || made.load() >= limit)
      return;
    std::lock_guard lock(workers_mutex);
    if (joining || busy.load() < workers.size() || workers.size() >= limit)
      return;
    workers.emplace_back([this] {
      name_this_thread("morvane-worker");
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
          report_fatal(describe_escape(std::current_exception(), std::source_location::current()));
        }
      }
    });
    made.store(static_cast<unsigned>(workers.size()));
  }

  // `work` as a handler that counts itself busy while it runs.
  template <typename Work> auto counted(Work work) {
    return [this, work = std::move(work)]() mutable {
      ++busy;
      struct Idle {
        std::atomic<unsigned>& busy;
        ~Idle() { --busy; }
      } idle{busy};
      add_worker_if_none_idle();
      work();
    };
  }

  template <typename Work> void post(Work work) {
    add_worker_if_none_idle();
    asio::post(io, counted(std::move(work)));
  }

  void join_workers() {
    {
      std::lock_guard lock(workers_mutex);
      joining = true;
    }
    // No worker is added once `joining` is set, so the list no longer changes.
    for (auto& worker : workers) {
      if (worker.joinable())
        worker.join();
    }
  }
};

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() {
  shutdown();
}

Runtime& Runtime::global() {
  // Never destroyed: detached dedicated threads may still use it while static destructors run.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::post(std::function<void()> work) {
  impl_->post(std::move(work));
}

CancellationToken Runtime::run_after(std::chrono::steady_clock::duration delay, std::function<void()> work) {
  CancellationToken token;
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  auto registration = std::make_shared<CancelRegistration>();
  *registration = token.on_cancel([this, timer] { impl_->post([timer] { timer->cancel(); }); });
  // A waiting timer needs a worker to run the reactor.
  impl_->add_worker_if_none_idle();
  timer->async_wait(
      [impl = impl_.get(), timer, registration, token, work = std::move(work)](const boost::system::error_code& error) {
        if (error || token.cancelled())
          return;
        impl->counted(work)();
      });
  return token;
}

TaskHandle Runtime::spawn(TaskBody body, SpawnOptions options, std::source_location started_at) {
  CancellationToken token = options.token.value_or(CancellationToken());
  auto done = std::make_shared<TaskHandle::Done>();
  impl_->elastic.submit([body = std::move(body), token, done, chat = std::move(options.chat_id), started_at]() mutable {
    run_guarded(body, token, chat, started_at);
    release_then_mark(body, *done);
  });
  return TaskHandle(token, done);
}

TaskHandle Runtime::spawn_dedicated(TaskBody body, SpawnOptions options, std::source_location started_at) {
  CancellationToken token = options.token.value_or(CancellationToken());
  auto done = std::make_shared<TaskHandle::Done>();
  std::thread thread([body = std::move(body), token, done, chat = std::move(options.chat_id),
                      name = std::move(options.name), started_at]() mutable {
    name_this_thread(name);
    run_guarded(body, token, chat, started_at);
    release_then_mark(body, *done);
  });
  // Long jobs may outlive any orderly shutdown (a connection waiting on a peer); they are detached and
  // watched through their handle.
  thread.detach();
  return TaskHandle(token, done);
}

void Runtime::keep_blocking_thread_ready() {
  impl_->elastic.keep_one_ready();
}

std::size_t Runtime::elastic_threads() const {
  return impl_->elastic.threads();
}

std::size_t Runtime::worker_threads() const {
  return impl_->made.load();
}

void Runtime::shutdown() {
  if (impl_->stopped.exchange(true))
    return;
  impl_->elastic.shutdown();
  impl_->guard.reset();
  impl_->join_workers();
}

} // namespace morvane
