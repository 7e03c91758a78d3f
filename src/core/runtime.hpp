#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "core/cancellation.hpp"

namespace morvane {

// The handle of a spawned task: its abort handle and a way to wait for its end.
class TaskHandle {
public:
  TaskHandle() = default;
  const CancellationToken& token() const { return token_; }
  void abort() const { token_.cancel(); }
  bool finished() const;
  // Waits until the task body has returned (normally, by cancellation or by a fatal error).
  void wait() const;
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

  struct Done;

private:
  friend class Runtime;
  TaskHandle(CancellationToken token, std::shared_ptr<Done> done) : token_(std::move(token)), done_(std::move(done)) {}
  CancellationToken token_;
  std::shared_ptr<Done> done_;
};

struct SpawnOptions {
  // The token the task runs under; a fresh one when absent.
  std::optional<CancellationToken> token;
  // The chat the task belongs to (CURRENT_CHAT_ID inside the task); none by default.
  std::optional<std::string> chat_id;
  // Thread name for dedicated threads (15 bytes at most are kept).
  std::string name;
};

using TaskBody = std::function<void(const CancellationToken&)>;

// Runs `body` the way every task body runs: CURRENT_CHAT_ID set for the task, cancellation as a normal
// end, anything else that escapes reported to the fatal-error handler. Returns the fatal error's
// description when there was one, so a caller (a command task) can still answer with a text.
std::optional<std::string> run_guarded(const TaskBody& body, const CancellationToken& token,
                                       const std::optional<std::string>& chat_id, std::source_location started_at);

// Sets the allocator up for the program, first thing in main before any thread starts: one arena for every thread
// and freed memory kept for the next call, the idle pool handing it back to the system (see ElasticPool). Also
// takes back the allocator tunable the `morvane` launcher set for this program, so no child process inherits it.
void set_up_allocator();

// The cores this process may run on (its CPU affinity, as `nproc` counts them), at least 1. Not
// std::thread::hardware_concurrency, which counts every core of the machine: a process given two of eight cores
// (taskset, a container's cpuset) would make four times the threads it can run.
unsigned usable_cores();

// The variable the launcher sets beside GLIBC_TUNABLES when the tunables are its own.
inline constexpr const char* kLauncherTunablesMark = "MORVANE_LAUNCHER_TUNABLES";

// One runtime object owns the threads of the core:
// - a pool of workers for short non-blocking work and timers, made as the work needs them,
// - an elastic pool for command tasks and other blocking work: a job never waits for a free thread,
//   because handlers block on pooled connections, processes and confirmations that other jobs release,
// - a thread of its own for each long-running job (an agent run, an indexing pass, a connection).
class Runtime {
public:
  struct Options {
    unsigned worker_threads = 0; // at most; 0: one per core, at least 2
    std::chrono::seconds elastic_idle_timeout{10};
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, made on first use.
  static Runtime& global();

  // Short work on the worker pool. The function must not block.
  void post(std::function<void()> work);

  // Runs `work` on the worker pool after `delay` unless the returned token is cancelled first.
  CancellationToken run_after(std::chrono::steady_clock::duration delay, std::function<void()> work);

  // A command task or other blocking work on the elastic pool.
  TaskHandle spawn(TaskBody body, SpawnOptions options = {},
                   std::source_location started_at = std::source_location::current());

  // Long-running work on a thread of its own.
  TaskHandle spawn_dedicated(TaskBody body, SpawnOptions options = {},
                             std::source_location started_at = std::source_location::current());

  // Makes a thread of the elastic pool now unless one is free, so that the next `spawn` finds it instead of waiting
  // for a thread to be made (a few hundred microseconds on a virtual machine): set-up readies one for the first
  // command call.
  void keep_blocking_thread_ready();

  // Threads the elastic pool holds now (busy and idle); for tests and diagnostics.
  std::size_t elastic_threads() const;

  // Workers made so far: none before the first short work or timer, then one more whenever all are busy, up to
  // `Options::worker_threads`; for tests and diagnostics.
  std::size_t worker_threads() const;

  // Cancels nothing; stops accepting work and joins every thread after running what was queued.
  void shutdown();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace morvane
