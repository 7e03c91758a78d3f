#include "storage/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "logging/log.hpp"
#include "storage/vec_extension.hpp"

namespace morvane::database {

namespace detail {

using Clock = std::chrono::steady_clock;

struct PoolEntry {
  Connection connection;
  Clock::time_point created;
  Clock::time_point last_used;
};

struct PoolShared {
  std::filesystem::path file;
  PoolSettings settings;

  mutable std::mutex mutex;
  // Signalled when a connection comes back, a new one is added, the pool closes or a waiter's token is cancelled.
  std::condition_variable changed;
  std::deque<std::unique_ptr<PoolEntry>> idle; // most recently returned at the back
  std::size_t open = 0;                        // connections that exist, idle or lent
  std::size_t opening = 0;                     // connections being opened right now
  std::optional<std::string> last_error;       // the latest failure to open or set up a connection
  bool closed = false;
};

} // namespace detail

namespace {

using detail::Clock;
using detail::PoolEntry;
using detail::PoolShared;

constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr const char* kLogTarget = "morvane::database";

Result<std::unique_ptr<PoolEntry>> make_entry(Connection connection) {
  MORVANE_TRY(set_up_pooled_connection(connection));
  auto now = Clock::now();
  return std::make_unique<PoolEntry>(PoolEntry{std::move(connection), now, now});
}

Result<std::unique_ptr<PoolEntry>> open_entry(const std::filesystem::path& file, Connection::Mode mode) {
  return make_entry(MORVANE_TRY(Connection::open(file, mode)));
}

tl::unexpected<Error> timeout_error(const PoolShared& shared) {
  if (shared.last_error)
    return fail("{}: {}", kPoolTimeoutText, *shared.last_error);
  return fail_text(kPoolTimeoutText);
}

void note_open_failure(PoolShared& shared, const Error& error) {
  shared.last_error = error.message;
  logger::warn(kLogTarget, "[DB] connection pool: failed to open a connection: {}", error.message);
}

bool expired(const PoolEntry& entry, const PoolSettings& settings, Clock::time_point now) {
  return now - entry.created >= settings.max_lifetime || now - entry.last_used >= settings.idle_timeout;
}

// Closes idle and old free connections. Replacements are opened by the checkouts that need them, so an idle
// program holds few connections.
void keep_house(PoolShared& shared) {
  std::vector<std::unique_ptr<PoolEntry>> retired; // closed after the lock is let go
  std::lock_guard lock(shared.mutex);
  auto now = Clock::now();
  for (auto it = shared.idle.begin(); it != shared.idle.end();) {
    if (expired(**it, shared.settings, now)) {
      retired.push_back(std::move(*it));
      it = shared.idle.erase(it);
      --shared.open;
    } else {
      ++it;
    }
  }
}

// Each pass arms the next one, on the runtime's timers rather than a thread of the pool's own: a thread's start is
// dear, and the program's start made this one. The timer holds the pool's state weakly, and a closed pool's next
// tick ends the chain.
void schedule_housekeeping(const std::weak_ptr<PoolShared>& weak, std::chrono::milliseconds interval) {
  (void)Runtime::global().run_after(interval, [weak, interval] {
    Runtime::global().spawn([weak, interval](const CancellationToken&) {
      auto shared = weak.lock();
      if (!shared)
        return;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->closed)
          return;
      }
      keep_house(*shared);
      schedule_housekeeping(weak, interval);
    });
  });
}

} // namespace

Result<void> set_up_pooled_connection(Connection& connection) {
  for (const char* step : {"PRAGMA foreign_keys = ON;", "PRAGMA busy_timeout = 5000;", "PRAGMA synchronous=NORMAL;",
                           "PRAGMA temp_store=MEMORY;", "PRAGMA mmap_size=268435456;"}) {
    if (auto done = connection.execute_batch(step); !done)
      return done;
  }
  return {};
}

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<PoolShared> pool, std::unique_ptr<PoolEntry> entry) noexcept
    : pool_(std::move(pool)), entry_(std::move(entry)) {}

PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  give_back();
}

Connection& PooledConnection::operator*() const noexcept {
  return entry_->connection;
}
Connection* PooledConnection::operator->() const noexcept {
  return &entry_->connection;
}

void PooledConnection::give_back() noexcept {
  if (!pool_ || !entry_)
    return;
  auto pool = std::move(pool_);
  auto entry = std::move(entry_);
  // A holder that left its transaction open must not hand it to the next one, whose every BEGIN would then fail:
  // it is rolled back here, and a connection that stays inside it is closed instead of being lent again.
  bool reusable = true;
  if (entry->connection.in_transaction()) {
    (void)entry->connection.execute_batch("ROLLBACK");
    reusable = !entry->connection.in_transaction();
    try {
      logger::warn(kLogTarget, "[DB] connection pool: a connection came back inside a transaction; {}",
                   reusable ? "it was rolled back" : "it could not be rolled back and is closed");
    } catch (...) {
    }
  }
  auto now = Clock::now();
  {
    std::lock_guard lock(pool->mutex);
    if (reusable && !pool->closed && now - entry->created < pool->settings.max_lifetime) {
      entry->last_used = now;
      pool->idle.push_back(std::move(entry));
    } else {
      // Closed below, outside the lock; the next checkout or the housekeeper opens a replacement.
      --pool->open;
    }
  }
  pool->changed.notify_one();
}

// ---- Pool ----

Pool::Pool(std::shared_ptr<PoolShared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<Pool>> Pool::open(const std::filesystem::path& file, const PoolSettings& settings,
                                         const CancellationToken& token, std::optional<Connection> first) {
  MORVANE_TRY(register_vec_extension());

  auto shared = std::make_shared<PoolShared>();
  shared->file = file;
  shared->settings = settings;

  // One connection is opened now, so that a file that cannot be opened fails start-up as before; the others are
  // opened by the checkouts that find none free, up to `max_size`.
  auto deadline = Clock::now() + settings.connection_timeout;
  while (shared->open < std::min<std::size_t>(1, settings.max_size)) {
    auto entry = first ? make_entry(*std::exchange(first, std::nullopt)) : open_entry(file, settings.mode);
    if (entry) {
      shared->idle.push_back(std::move(*entry));
      ++shared->open;
      continue;
    }
    note_open_failure(*shared, entry.error());
    auto now = Clock::now();
    if (now >= deadline)
      return timeout_error(*shared);
    token.sleep_for(std::min<Clock::duration>(kRetryPause, deadline - now));
  }

  schedule_housekeeping(shared, settings.housekeeping_interval);
  return std::unique_ptr<Pool>(new Pool(shared));
}

Pool::~Pool() {
  std::deque<std::unique_ptr<PoolEntry>> idle;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    idle.swap(shared_->idle);
    shared_->open -= idle.size();
  }
  shared_->changed.notify_all();
}

Result<PooledConnection> Pool::get(const CancellationToken& token) {
  auto& shared = *shared_;
  auto deadline = Clock::now() + shared.settings.connection_timeout;

  // Wakes this waiter when its token is cancelled. Declared before the lock so that it is dropped after the
  // lock is released: dropping it waits for a running callback, which takes the lock.
  CancelRegistration wake_on_cancel;
  if (!(token == never_cancelled())) {
    wake_on_cancel = token.on_cancel([shared = shared_] {
      { std::lock_guard lock(shared->mutex); }
      shared->changed.notify_all();
    });
  }

  std::unique_lock lock(shared.mutex);
  while (true) {
    token.check();
    if (shared.closed)
      return fail_text("the connection pool is closed");

    bool retry_soon = false;
    if (!shared.idle.empty()) {
      auto entry = std::move(shared.idle.back());
      shared.idle.pop_back();
      lock.unlock();
      auto checked = entry->connection.execute_batch("");
      if (checked) {
        entry->last_used = Clock::now();
        return PooledConnection(shared_, std::move(entry));
      }
      entry.reset();
      lock.lock();
      --shared.open;
      shared.last_error = checked.error().message;
      continue;
    }
    if (shared.open + shared.opening < shared.settings.max_size) {
      ++shared.opening;
      lock.unlock();
      auto entry = open_entry(shared.file, shared.settings.mode);
      lock.lock();
      --shared.opening;
      if (entry) {
        ++shared.open;
        lock.unlock();
        return PooledConnection(shared_, std::move(*entry));
      }
      note_open_failure(shared, entry.error());
      retry_soon = true;
    }

    auto now = Clock::now();
    if (now >= deadline)
      return timeout_error(shared);
    auto until = retry_soon ? std::min(deadline, now + kRetryPause) : deadline;
    shared.changed.wait_until(lock, until);
  }
}

Pool::Counts Pool::counts() const {
  std::lock_guard lock(shared_->mutex);
  return Counts{shared_->open, shared_->idle.size()};
}

const std::filesystem::path& Pool::file() const noexcept {
  return shared_->file;
}

} // namespace morvane::database
